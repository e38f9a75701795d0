// Configuration switches and USB modem slots. A phone may first show itself
// as a USB modem, a mass-storage device, an MTP device, or a composite
// device without the interfaces we need; these operations move it to the
// configuration that carries its test-command and datalog interfaces, or
// register its modem as a serial slot (type 255) when it already offers a
// test-command interface, is a USB LAN phone, or the start asked for that.
// After a switch the phone leaves and comes back; the arrival handling then
// classifies its new interfaces.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "device/modem_port.h"
#include "device/sui.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

using corvel::devices::IoStatus;
using std::chrono::milliseconds;

constexpr milliseconds kScsiSwitchTimeout{5000};
constexpr milliseconds kMtpSwitchTimeout{25000};
constexpr milliseconds kCompositeSwitchTimeout{5000};
// The modem's answer to "AT+MODE=8" is read for at most this long; it is
// discarded anyway, and a modem that stays silent must not hold us up.
constexpr milliseconds kModeReplyWait{1000};
constexpr size_t kModeReplyLimit = 4096;
constexpr milliseconds kRetryPause{250};
constexpr int32_t kRetryAttempts = 32;

constexpr int32_t kSwitchModem = 1;
constexpr int32_t kSwitchMassStorage = 4;
constexpr int32_t kSwitchComposite = 8;
constexpr int32_t kSwitchMtp = 15;

constexpr int32_t kCodeBadPath = 16;
constexpr int32_t kCodeBadConfig = 25;
constexpr int32_t kCodeSlotUnopenable = 27;
constexpr int32_t kCodeModemUnopenable = 6;
constexpr int32_t kCodeCompositeIncomplete = 7;
constexpr int32_t kCodeModeNotWritten = 19;
constexpr int32_t kCodeHasTestInterface = 31;
constexpr int32_t kCodeMassStorageFailed = 38;

constexpr const char* kMassStorageVendor = "ven_quorvane";

bool PathHasVendor(std::string_view path) {
  return path.find("vid_" + PhoneVendorId()) != std::string_view::npos;
}

void Broadcast(const char* name) {
  try {
    corvel::messages::broadcast(corvel::messages::registerMessage(name), 0, 0);
  } catch (...) {
    // A listener that fails must not stop the device layer.
  }
}

// The instance id without its last three characters (the interface part);
// empty when the id is that short.
std::string_view DeviceIdOf(const SUID& record) {
  const std::string_view id = record.instanceId.View();
  return id.size() > 3 ? id.substr(0, id.size() - 3) : std::string_view();
}

bool HasReplyEnd(const std::vector<uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find("OK") != std::string_view::npos || text.find("ERROR") != std::string_view::npos;
}

// The 44-byte SCSI_PASS_THROUGH record of the mass-storage switch, with no
// data buffer and no sense buffer.
std::array<uint8_t, 44> MassStorageSwitchRequest() {
  std::array<uint8_t, 44> r{};
  r[0] = 44;  // Length (16-bit)
  // ScsiStatus 0, PathId 0, TargetId 0, Lun 0
  r[6] = 13;  // CdbLength
  r[7] = 0;   // SenseInfoLength
  r[8] = 1;   // DataIn
  // DataTransferLength (at 12) 0; TimeOutValue (at 16) 5 s;
  // DataBufferOffset (at 20, 4 bytes as the record's 44 bytes have it) 0;
  // SenseInfoOffset (at 24) 0.
  r[16] = 5;
  // Cdb (at 28, 16 bytes): D6 00 00 00 00 00 00 00 00 00 08 00 00.
  r[28] = 0xD6;
  r[38] = 0x08;
  return r;
}

}  // namespace

std::unique_ptr<SUI::Backend::Subscription> SUI::SubscribeEvents(Backend::Listener listener) {
  if (!backend_ || shuttingDown_.load()) return nullptr;
  try {
    return backend_->subscribe(std::move(listener));
  } catch (...) {
    return nullptr;
  }
}

void SUI::RecountTypes() {
  TableChange lock(*this);
  typeCounts_.fill(0);
  for (size_t i = 0; i < table_.Count(); ++i) {
    const SUID* slot = table_.At(i);
    if (!slot->IsEmpty()) CountLocked(slot->type, +1);
  }
}

bool SUI::MatchesLanDevice(const SUID& record, const SUID* other) {
  const std::string_view device = DeviceIdOf(record);
  // An id too short to name a device matches nothing, not even another
  // short one.
  if (device.empty()) return false;
  if (other) return device == DeviceIdOf(*other);
  bool found = false;
  ScanSlots([&](size_t, const SUID& slot) {
    found = !slot.IsEmpty() && slot.IsNetworkClass() && DeviceIdOf(slot) == device;
    return found;
  });
  return found;
}

bool SUI::HasTestCmdSibling(const SUID& record) {
  const std::string_view device = DeviceIdOf(record);
  if (device.empty()) return false;
  bool found = false;
  ScanSlots([&](size_t, const SUID& slot) {
    found = slot.type == SUID_TYPE_TEST_CMD &&
            slot.instanceId.View().find(device) != std::string_view::npos;
    return found;
  });
  return found;
}

int32_t SUI::AddModemDevice(int32_t n) {
  TextBuf path;
  Properties properties;
  if (const int32_t r = GetInterfacePath(kModemClass, n, &path, &properties); r != rc::Ok) {
    return r;
  }
  if (!PathHasVendor(path.View())) return kCodeBadPath;
  Broadcast(WM_ZENLO_MDMDEVICE_ARRIVAL);

  SUID record;
  record.path = path;
  record.properties = properties;
  auto registered = [&] {
    for (size_t i = 0; i < table_.Count(); ++i) {
      const SUID* slot = table_.At(i);
      if (slot->type == SUID_TYPE_MODEM && slot->SamePath(record)) return true;
    }
    return false;
  };
  // A modem already in the table keeps its slot (and its port); the callers
  // go on to the next one.
  {
    TableChange lock(*this);
    if (registered()) return rc::IrrelevantEvent;
  }

  // The modem is counted only once its port is open, set up and stored.
  const auto terminal = ModemTerminalOf(record);
  std::shared_ptr<ModemPort> port = terminal ? OpenModemPort(*terminal) : nullptr;
  if (!port || shuttingDown_.load()) return kCodeBadPath;
  if (!SetupModemPort(port.get())) return kCodeBadPath;

  record.ParseDevicePath();
  record.type = SUID_TYPE_MODEM;
  record.classGuid = std::string(kModemClass);
  record.dataProtocol = SUID_DATA_MODEM;
  record.framing = SUID_FRAME_TEXT;
  record.modem = std::move(port);
  const bool firstInterface = path.View().find("mi_00") != std::string_view::npos;
  TableChange lock(*this);
  // Another thread may have registered it while the port was being opened.
  if (registered()) return rc::IrrelevantEvent;
  if (const int32_t r = StoreLocked(record, nullptr); r != rc::Ok) return r;
  if (!firstInterface) compositeModem_ = 1;
  return rc::Ok;
}

int32_t SUI::RemoveModemDevices() {
  std::vector<std::shared_ptr<ModemPort>> closing;
  {
    TableChange lock(*this);
    for (size_t i = 0; i < table_.Count(); ++i) {
      SUID* slot = table_.At(i);
      if (slot->type != SUID_TYPE_MODEM) continue;
      storedCount_ = std::max(0, storedCount_ - 1);
      compositeModem_ = 0;
      if (slot->modem) closing.push_back(slot->modem);
      CountLocked(SUID_TYPE_MODEM, -1);
      slot->Blank();
    }
  }
  // A transfer still running on a copy of a slot ends now; the port closes
  // with its last reference.
  for (auto& port : closing) port->Cancel();
  return rc::Ok;
}

int32_t SUI::SwitchDevCfg(uint32_t config, int32_t kind, int32_t n) {
  if (config > 15) return kCodeBadConfig;
  if (shuttingDown_.load()) return rc::NoMoreDevices;

  if (kind == kSwitchModem) {
    SUID record;
    TextBuf path;
    if (const int32_t r = GetInterfacePath(kModemClass, n, &path, &record.properties);
        r != rc::Ok) {
      return r;
    }
    if (!PathHasVendor(path.View())) return kCodeBadPath;
    record.path = path;
    record.ParseDevicePath();
    if (HasTestCmdSibling(record) || MatchesLanDevice(record, nullptr)) {
      // The phone offers its test commands already: its modem becomes a
      // serial slot instead.
      AddModemDevice(n);
      return kCodeHasTestInterface;
    }
    const auto terminal = ModemTerminalOf(record);
    std::shared_ptr<ModemPort> port = terminal ? OpenModemPort(*terminal) : nullptr;
    if (!port || !port->Setup()) return kCodeModemUnopenable;
    static constexpr char kModeCommand[] = "AT+MODE=8\r\n";
    const auto command =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kModeCommand), 11);
    if (!port->Write(command)) return kCodeModeNotWritten;
    // The answer is read and dropped; the wait for it is bounded.
    std::vector<uint8_t> reply;
    std::array<uint8_t, 512> chunk{};
    auto& clock = corvel::clock::current();
    const auto until = clock.now() + kModeReplyWait;
    while (reply.size() < kModeReplyLimit && !HasReplyEnd(reply) && !shuttingDown_.load() &&
           clock.now() < until) {
      const size_t room = std::min(chunk.size(), kModeReplyLimit - reply.size());
      const auto got = port->Read(std::span<uint8_t>(chunk).first(room));
      if (!got) break;
      reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
      // Waiting on a manual clock moves it on.
      if (*got == 0) clock.sleepFor(milliseconds(1));
    }
    return rc::Ok;
  }

  if (kind == kSwitchMassStorage) {
    TextBuf path;
    if (const int32_t r = GetInterfacePath(kDiskClass, n, &path, nullptr); r != rc::Ok) return r;
    if (path.View().find(kMassStorageVendor) == std::string_view::npos) return kCodeBadPath;
    DeviceHandlePtr handle = OpenPath(path.View());
    if (!handle) return kCodeMassStorageFailed;
    const auto request = MassStorageSwitchRequest();
    const auto result =
        Request(handle, IOCTL_SCSI_PASS_THROUGH, request, std::span<uint8_t>(), kScsiSwitchTimeout);
    return result.status == IoStatus::Ok ? rc::Ok : kCodeMassStorageFailed;
  }

  if (kind == kSwitchMtp) {
    SUID record;
    if (GetSuidByType(&record, SUID_TYPE_MTP, kFirstOfType) != 1) return rc::NoMoreDevices;
    if (!OpenSuid(&record, false)) return kCodeSlotUnopenable;
    std::array<uint8_t, 19> request{};
    request[12] = 8;  // 32-bit little-endian 8 after twelve zero bytes
    request[16] = 1;
    // Whether or not the phone completes it in time, the request has been
    // made; a late one is cancelled by its time-out.
    Request(record.handle, IOCTL_PHONE_INTFC_DESCR, request, std::span<uint8_t>(),
            kMtpSwitchTimeout);
    CloseSuid(&record);
    ForgetKeptHandles();
    return rc::Ok;
  }

  // A composite phone: the vendor request that selects a configuration.
  {
    TableChange lock(*this);
    if (compositeModem_ && kind == kSwitchComposite) return kCodeBadPath;
  }
  SUID record;
  const int32_t slotType = kind == kSwitchComposite ? 0 : kind;
  if (GetSuidByType(&record, slotType, kFirstOfType) != 1) return rc::NoMoreDevices;
  if (!OpenSuid(&record, false)) return kCodeSlotUnopenable;
  const std::array<uint8_t, 9> request = {0x40,
                                          0x01,
                                          0x00,
                                          0x00,
                                          static_cast<uint8_t>(config & 0xFF),
                                          static_cast<uint8_t>((config >> 8) & 0xFF),
                                          0x00,
                                          0x00,
                                          0x00};
  std::array<uint8_t, 5> reply{};
  const auto result =
      Request(record.handle, IOCTL_PHONE_CONTROL, request, reply, kCompositeSwitchTimeout);
  CloseSuid(&record);
  // The phone comes back in its new configuration: nothing opened before
  // the switch is kept for the commands after it.
  if (result.status == IoStatus::Ok) ForgetKeptHandles();
  // A request the phone refused did not switch it either.
  return result.status == IoStatus::Ok ? rc::Ok : kCodeCompositeIncomplete;
}

int32_t SUI::SwitchDevCfgRetry(int32_t kind) {
  // Pauses in short steps, so that a stop does not wait for a whole retry
  // walk of several seconds.
  auto pause = [this](milliseconds total) {
    for (milliseconds done{0}; done < total && !shuttingDown_.load(); done += milliseconds(10)) {
      corvel::clock::current().sleepFor(milliseconds(10));
    }
  };
  int32_t r = rc::NoMoreDevices;
  for (int32_t index = 0; index < kRetryAttempts && !shuttingDown_.load(); ++index) {
    pause(kRetryPause);
    r = SwitchDevCfg(0, kind, index);
    if (r == rc::Ok) return r;
    if (r == rc::NoMoreDevices || r == kCodeHasTestInterface) {
      pause(kRetryPause);
      return r;
    }
  }
  return r;
}

}  // namespace zenlo
