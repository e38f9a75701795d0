/*
 * Handles, on its own loop thread, the DeviceRecord, ModemsRemoved and timer messages that the
 * main window posts, and passes each record to the SUI table according to its work kind. Modem and
 * disk arrivals either register a modem slot or forward the record as a modem arrival and arm the
 * retry timer. OnRetryTimer, OnModemOrDiskArrival and OnMtpArrival share switchRetryPending_ and
 * switchRetryType_: an arrival sets which switch to retry, and each tick retries it until the
 * result is rc::Ok or kCodeHasTestInterface. Phone-class arrivals also update presence and datalog
 * interfaces, and network-class arrivals lead to a LAN connect.
 */
#include "windows/device_window.h"

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"
#include "windows/window_messages.h"

namespace zenlo {

namespace {

using corvel::messages::TimerTick;
using std::chrono::milliseconds;

// Period of the switch retry timer; OnCreate arms it and each forwarded modem or disk arrival sets
// it again.
constexpr milliseconds kRetryPeriod{2000};
// Wait after a network-class arrival before ConnectBlan; Pause cuts it short once a stop is
// requested.
constexpr milliseconds kLanSettle{2500};
// Every fourth phone-class arrival asks for configuration 8.
constexpr int kArrivalsPerSwitch = 4;
constexpr uint32_t kCompositeConfig = 8;
constexpr int32_t kSwitchComposite = 8;
constexpr int32_t kSwitchMtp = 15;
constexpr int32_t kModemSlots = 32;
// A SwitchDevCfgRetry result that ends retrying just as rc::Ok does.
constexpr int32_t kCodeHasTestInterface = 31;

}  // namespace

DeviceWindow::DeviceWindow(LinkInstance& link, std::shared_ptr<SUI> sui, std::shared_ptr<Loop> self)
    : link_(link), sui_(std::move(sui)), self_(std::move(self)) {}

void DeviceWindow::OnCreate() { self_->setTimer(kRetryTimer, kRetryPeriod); }

void DeviceWindow::OnDestroy() {
  self_->killTimer(kRetryTimer);
  self_->quit();
}

void DeviceWindow::Pause(milliseconds duration) {
  auto& clock = corvel::clock::current();
  // Sleeps in slices of at most 10 ms so a stop request ends the pause within one slice; 25 ms
  // runs as 10, 10 and 5.
  for (milliseconds done{0}; done < duration && !stop_.stop_requested(); done += milliseconds(10)) {
    clock.sleepFor(std::min(milliseconds(10), duration - done));
  }
}

intptr_t DeviceWindow::Handle(const DeviceMessage& message) {
  // Without a table, every message is dropped.
  if (!sui_) return 0;
  if (const auto* tick = std::get_if<TimerTick>(&message)) {
    if (tick->id == kRetryTimer) OnRetryTimer();
  } else if (std::holds_alternative<ModemsRemoved>(message)) {
    sui_->RemoveModemDevices();
  } else if (const auto* work = std::get_if<DeviceRecord>(&message)) {
    OnRecord(*work);
  }
  return 0;
}

void DeviceWindow::OnRecord(const DeviceRecord& message) {
  // The record is optional; only the modem and disk path accepts a null one, and the other kinds
  // skip the message without it.
  const SUID* record = message.record ? &*message.record : nullptr;
  switch (message.work) {
    case RecordWork::ModemArrival:
    case RecordWork::DiskArrival:
      OnModemOrDiskArrival(record, message.switchType);
      break;
    case RecordWork::DeviceArrival:
      if (record) OnDeviceArrival(*record);
      break;
    case RecordWork::DeviceRemoval:
      if (record) OnDeviceRemoval(*record);
      break;
    case RecordWork::MtpArrival:
      if (record) OnMtpArrival(*record);
      break;
  }
}

void DeviceWindow::OnRetryTimer() {
  if (!switchRetryPending_) return;
  // Retries the switch type stored by the last modem, disk or MTP arrival; any other result keeps
  // it pending for the next tick.
  const int32_t r = sui_->SwitchDevCfgRetry(switchRetryType_);
  if (r == rc::Ok || r == kCodeHasTestInterface) switchRetryPending_ = false;
}

void DeviceWindow::OnModemOrDiskArrival(const SUID* record, int32_t switchType) {
  switchRetryType_ = switchType;
  // Tries slots 0 to 31 and stops at the first that AddModemDevice accepts; the ready broadcast
  // depends on a modem slot being in the table afterwards, not on this loop succeeding.
  if (link_.ModemSwitch.load() != 0) {
    // The modems are used as they are: register the one that came.
    link_.InterfacePresent.store(1);
    for (int32_t i = 0; i < kModemSlots && !stop_.stop_requested(); ++i) {
      if (sui_->AddModemDevice(i) == rc::Ok) break;
    }
    if (sui_->HasSlotOfType(SUID_TYPE_MODEM)) BroadcastRegistered(WM_ZENLO_MODEM_CMD_READY);
    return;
  }
  if (!record) return;
  // A copy, because the record must be retyped as a modem arrival and the message's record is
  // const.
  SUID work = *record;
  work.type = SUID_TYPE_MODEM;
  work.eventKind = kEventArrival;
  sui_->HandleDeviceEvent(&work);
  // The switch itself waits for the retry timer: the phone needs a moment
  // before it takes the request.
  self_->setTimer(kRetryTimer, kRetryPeriod);
  switchRetryPending_ = true;
}

void DeviceWindow::SetPresence(bool present) {
  // Only an absence makes the table recount its types.
  link_.InterfacePresent.store(present ? 1 : 0);
  // The counters of the interfaces that left drop to 0; those still stored
  // keep their count.
  if (!present) sui_->RecountTypes();
}

void DeviceWindow::OnDeviceArrival(const SUID& record) {
  SUID work = record;
  work.eventKind = kEventArrival;
  // Arrivals whose path lacks "vid_" plus the phone vendor id are ignored, network-class ones
  // included.
  if (work.path.View().find("vid_" + PhoneVendorId()) == std::string_view::npos) return;
  if (SameGuid(work.classGuid, kPhoneClass)) {
    sui_->HandleDeviceEvent(&work);
    // Counts across arrivals: the fourth phone-class arrival requests the switch and resets the
    // count, so the eighth is the next to do so.
    if (++interfaceArrivalCount_ >= kArrivalsPerSwitch) {
      sui_->SwitchDevCfg(kCompositeConfig, kSwitchComposite, 0);
      interfaceArrivalCount_ = 0;
    }
    if (sui_->HasSlotOfType(SUID_TYPE_FLASH)) BroadcastRegistered(WM_ZENLO_FLASH_CMD_READY);
    if (sui_->HasSlotOfType(SUID_TYPE_TEST_CMD)) BroadcastRegistered(WM_ZENLO_TEST_CMD_READY);
    // Presence needs any of four slot types; the datalog interfaces are set only while present.
    const bool present =
        sui_->HasSlotOfType(SUID_TYPE_FLASH) || sui_->HasSlotOfType(SUID_TYPE_TEST_CMD) ||
        sui_->HasSlotOfType(SUID_TYPE_AP_FLASH) || sui_->HasSlotOfType(SUID_TYPE_BP_FLASH);
    SetPresence(present);
    if (present) {
      SetDataLogInterfaces(
          link_, sui_->HasSlotOfType(SUID_TYPE_MCU_LOG) || sui_->HasSlotOfType(SUID_TYPE_DSP_LOG));
    }
  } else if (SameGuid(work.classGuid, kNetworkClass)) {
    BroadcastRegistered(WM_ZENLO_DEVICE_ARRIVAL);
    Pause(kLanSettle);
    // No connect if the stop came during the pause.
    if (!stop_.stop_requested()) ConnectBlan(link_, 0);
  }
}

void DeviceWindow::OnDeviceRemoval(const SUID& record) {
  SUID work = record;
  work.eventKind = kEventRemoval;
  // The datalogger is paused before the table handles the log interface's removal.
  if (work.type == SUID_TYPE_MCU_LOG || work.type == SUID_TYPE_DSP_LOG) PauseDatalogger(link_);
  sui_->HandleDeviceEvent(&work);
  // Unlike an arrival, presence after a removal rests on the test-command slot alone and the
  // datalog interfaces on the MCU log slot alone.
  const bool present = sui_->HasSlotOfType(SUID_TYPE_TEST_CMD);
  SetPresence(present);
  if (present) SetDataLogInterfaces(link_, sui_->HasSlotOfType(SUID_TYPE_MCU_LOG));
}

void DeviceWindow::OnMtpArrival(const SUID& record) {
  SUID work = record;
  work.type = SUID_TYPE_MTP;
  work.eventKind = kEventArrival;
  sui_->HandleDeviceEvent(&work);
  // With ModemSwitch set, no switch is tried and the retry state is left as it was.
  if (link_.ModemSwitch.load() != 0) return;
  // The timer retries the MTP switch itself (not the kind of an earlier
  // arrival), and only while this one has not taken.
  const int32_t r = sui_->SwitchDevCfgRetry(kSwitchMtp);
  switchRetryType_ = kSwitchMtp;
  // For example, rc::Ok clears the flag; any other code except kCodeHasTestInterface leaves the
  // timer retrying kSwitchMtp every 2000 ms.
  switchRetryPending_ = r != rc::Ok && r != kCodeHasTestInterface;
}

}  // namespace zenlo
