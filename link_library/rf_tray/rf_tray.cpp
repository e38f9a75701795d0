#include "rf_tray/rf_tray.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvel/clock/clock.h"
#include "corvel/devices/hid.h"
#include "device/sui.h"
#include "exports/export_guard.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

using corvel::devices::IoStatus;

constexpr int32_t kTrayCmdNotWritten = 49;
constexpr int32_t kTraySlotUnopenable = 51;
constexpr size_t kTraySlots = kTraySlotCount;

// Whether a listed HID interface is an RF tray: the tray maker's vendor in
// its path, and the tray's product.
bool IsTray(const SUID& record) {
  char vendor[16];
  std::snprintf(vendor, sizeof vendor, "vid_%04x", unsigned{kTrayVendorId});
  return record.path.View().find(vendor) != std::string_view::npos && record.pid == kTrayProductId;
}

}  // namespace

int32_t PollRfTrays(SUI& sui, char* list, int32_t budgetMs) {
  if (!list) return rc::MissingArgument;
  const std::shared_ptr<corvel::devices::HidSide> hid = sui.HidSide();
  if (!hid) return rc::MissingArgument;
  RfTrayArea& area = sui.TrayArea();
  std::lock_guard areaLock(area.lock);

  // The trays are listed afresh by each poll.
  if (!sui.WithTrayTable([](PtrArray<SUID>& trays) {
        for (size_t i = 0; i < trays.Count(); ++i) {
          if (trays.At(i)->type == SUID_TYPE_RF_TRAY) trays.At(i)->Blank();
        }
      })) {
    return rc::MissingArgument;
  }
  const auto budget = std::chrono::milliseconds(budgetMs <= 0 ? kDefaultTrayBudgetMs : budgetMs);
  area.caps = {};
  area.descriptorStart.fill(0);
  std::string items;
  int trayNumber = 1;
  bool found = false;

  corvel::clock::Clock& clock = corvel::clock::current();
  const auto start = clock.now();
  size_t index = 0;
  while (clock.now() - start < budget) {
    std::optional<corvel::devices::InterfaceInfo> info;
    try {
      info = hid->hidAt(index);
    } catch (...) {
      info.reset();
    }
    ++index;
    if (!info) {
      // The end of the HID interfaces: with a tray found the poll is done;
      // else it looks again a little later, within its budget.
      if (found) break;
      index = 0;
      clock.sleepFor(kTrayRescanPause);
      continue;
    }
    SUID record;
    record.path.AssignBytes(info->path);
    record.path.ToLower();
    for (size_t i = 0; i < record.properties.size(); ++i) {
      record.properties[i].AssignBytes(info->properties[i]);
    }
    record.ParseDevicePath();
    if (!IsTray(record)) continue;

    uint32_t error = 0;
    std::unique_ptr<corvel::devices::HidHandle> handle = hid->openHid(record.path.View(), &error);
    if (!handle) return rc::OpenFailed;
    const std::vector<uint8_t> descriptor = handle->reportDescriptor();
    handle.reset();
    const std::optional<corvel::devices::HidCaps> caps =
        corvel::devices::parseReportDescriptor(descriptor);
    if (descriptor.empty() || !caps) return rc::MissingArgument;
    area.descriptorStart.fill(0);
    std::copy_n(descriptor.begin(), std::min(descriptor.size(), kTrayDescriptorKept),
                area.descriptorStart.begin());
    area.caps = *caps;
    record.type = SUID_TYPE_RF_TRAY;
    record.classGuid = std::string(corvel::devices::classes::Hid);

    sui.WithTrayTable([&](PtrArray<SUID>& trays) {
      for (size_t j = 0; j < trays.Count(); ++j) {
        SUID* slot = trays.At(j);
        // A tray the system lists twice is placed once.
        if (!slot->IsEmpty() && slot->SamePath(record)) return;
        if (!slot->IsEmpty()) continue;
        record.index = static_cast<int32_t>(j);
        slot->CopySuid(record);
        char item[40];
        std::snprintf(item, sizeof item, "%s_%d=%zu|", "PHONE_TRAY", trayNumber, j);
        items += item;
        ++trayNumber;
        found = true;
        return;
      }
    });
  }
  if (!found) {
    CopyText(list, kTrayListSize, "NO_DEVICES");
    return rc::TrayPollTimeout;
  }
  CopyText(list, kTrayListSize, items);
  return rc::Ok;
}

int32_t SendRfTray(SUI& sui, const uint8_t* bytes, int32_t count, uint32_t slot) {
  // Whatever fails, the reply area holds no stale reply afterwards.
  RfTrayArea& area = sui.TrayArea();
  std::lock_guard areaLock(area.lock);
  area.reply.fill(0);
  if (!bytes || count <= 0) return rc::MissingArgument;
  // The slot's path, copied under the table lock: a poll may rewrite the
  // table while the command runs.
  SUID tray;
  bool haveTable = sui.WithTrayTable([&](PtrArray<SUID>& trays) {
    if (const SUID* s = trays.At(slot)) tray.CopySuid(*s);
  });
  if (!haveTable) return rc::MissingArgument;
  if (slot >= kTraySlots) return kTrayCmdNotWritten;
  // A slot that no poll filled holds no path, so there is nothing to open:
  // the same answer as for a tray that was pulled out.
  if (tray.type != SUID_TYPE_RF_TRAY) return kTraySlotUnopenable;
  const std::shared_ptr<corvel::devices::HidSide> hid = sui.HidSide();
  if (!hid) return kTraySlotUnopenable;

  std::unique_ptr<corvel::devices::HidHandle> writer = hid->openHid(tray.path.View());
  if (!writer) return kTraySlotUnopenable;
  // The reply is read on a handle of its own, open before the command
  // goes, so that the reply to it is not missed.
  std::unique_ptr<corvel::devices::HidHandle> reader = hid->openHid(tray.path.View());
  if (!reader) return rc::OpenFailed;

  // A whole input report of this tray is read, however long its
  // descriptor makes it; the reply area takes its first 16 bytes.
  size_t reportLength = area.caps.inputReportByteLength;
  if (auto caps = corvel::devices::parseReportDescriptor(reader->reportDescriptor())) {
    reportLength = caps->inputReportByteLength;
  }
  std::vector<uint8_t> report(std::max<size_t>(reportLength, kTrayReplySize), 0);

  const auto written = writer->write({bytes, static_cast<size_t>(count)}, kTrayReplyWait);
  if (written.status != IoStatus::Ok) return kTrayCmdNotWritten;
  const auto read = reader->read(report, kTrayReplyWait);
  if (read.status == IoStatus::TimedOut) reader->cancel();
  if (read.status != IoStatus::Ok) return rc::CtlResultFailed;
  std::copy_n(report.begin(), std::min({read.bytesReturned, report.size(), kTrayReplySize}),
              area.reply.begin());
  return rc::Ok;
}

void CopyRfTrayReply(SUI& sui, uint8_t* into16) {
  if (!into16) return;
  RfTrayArea& area = sui.TrayArea();
  std::lock_guard areaLock(area.lock);
  std::memcpy(into16, area.reply.data(), kTrayReplySize);
}

// ----- the link's entries -----

int32_t SendRfTrayCmd(LinkInstance& link, const uint8_t* bytes, int32_t count, int32_t seqId) {
  const std::shared_ptr<SUI> sui = link.Sui();
  if (!sui) return rc::MissingArgument;
  return SendRfTray(*sui, bytes, count, static_cast<uint32_t>(seqId));
}

int32_t PollForRfTray(LinkInstance& link, char* data, int32_t budgetMs) {
  const std::shared_ptr<SUI> sui = link.Sui();
  if (!sui) return rc::NoDeviceLayer;
  return PollRfTrays(*sui, data, budgetMs);
}

void CopyTrayReply(LinkInstance& link, uint8_t* into16) {
  if (!into16) return;
  std::memset(into16, 0, kTrayReplySize);
  if (const std::shared_ptr<SUI> sui = link.Sui()) CopyRfTrayReply(*sui, into16);
}

}  // namespace zenlo
