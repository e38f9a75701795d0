/*
 * Runs the main hidden window on its loop thread: timer ticks, menu commands, device changes, tray
 * right clicks and notices arrive as MainMessage variants through Handle. A device change is
 * sorted by its class GUID, broadcast, shown on the tray, and turned into a SUID record that goes
 * to the device window's loop by value; removals of modems or disks send ModemsRemoved instead.
 * The tray timer reads the slot table and the link's flags on each tick to pick the tray state and
 * broadcast device counts. OnCreate must run before messages are handled, and OnDestroy removes
 * the icon and menu and ends the loop.
 */
#include "windows/main_window.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "corvel/process/process.h"
#include "corvel/settings/settings.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "instance/testcmd_log.h"
#include "instance/user_messages.h"
#include "windows/window_messages.h"

namespace zenlo {

namespace {

using corvel::devices::DeviceEvent;
using corvel::messages::TimerTick;
using std::chrono::milliseconds;

// The first tick comes almost at once; OnTimer then moves the timer to kTickPeriod.
constexpr milliseconds kFirstTick{1};
constexpr milliseconds kTickPeriod{1000};
// Pause after each arrival while LoggerMode is nonzero.
constexpr milliseconds kLoggerSettle{200};
// arrivalIndex_ cycles through 0 to 31; after 31 it wraps to 0.
constexpr int kArrivalTurns = 32;
// The event line is built in a buffer of this size, as the log reader
// expects no longer line.
constexpr size_t kEventLineLimit = 2048;

// Title and text of the box that the About command shows.
constexpr const char* kAboutTitle = "About Zenlo";
constexpr const char* kAboutText =
    "Zenlo USB link library (libZenlo.so)\r\nVersion 2.3.1.0\r\n\r\nCarries test commands, "
    "datalogs and network links to Quorvane phones over USB.";

// The documentation item starts a browser program with the address on its
// command line. Both are settings; the program is started directly with the
// address as its one argument, never through a shell.
constexpr const char* kDefaultBrowser = "/usr/bin/xdg-open";
// Fallback used when the setting is absent or cannot be read.
constexpr const char* kDefaultDocumentation = "https://corvel.invalid/zenlo/";

// Reads the key from kSettingsSection; any exception from the settings store yields the fallback,
// so the documentation command still gets a program and address.
std::string Setting(const char* key, const char* fallback) {
  try {
    return corvel::settings::registry().get(kSettingsSection, key, fallback);
  } catch (...) {
    return fallback;
  }
}

// Decides, for a phone-class arrival, between the flash and test-command tray states.
bool IsSlotTypeOfFlash(int32_t type) {
  return type == 10 || type == SUID_TYPE_FLASH || type == 16 || type == 17 || type == 18;
}

}  // namespace

MainWindow::MainWindow(LinkInstance& link, std::shared_ptr<SUI> sui, std::shared_ptr<Loop> self,
                       std::shared_ptr<DeviceLoop> deviceWindow)
    : link_(link),
      sui_(std::move(sui)),
      self_(std::move(self)),
      deviceWindow_(std::move(deviceWindow)),
      tray_(corvel::notify::current()) {}

// Returns whatever TrayIcon::Update returns; count defaults to 0.
int MainWindow::UpdateTrayIcon(int state, int count) { return tray_.Update(state, count); }

// Sleeps in slices of at most 10 ms so a stop request ends the pause within one slice.
void MainWindow::Pause(milliseconds duration) {
  auto& clock = corvel::clock::current();
  for (milliseconds done{0}; done < duration && !stop_.stop_requested(); done += milliseconds(10)) {
    clock.sleepFor(std::min(milliseconds(10), duration - done));
  }
}

// menuLoaded_ tells OnDestroy that a menu must be cleared.
void MainWindow::OnCreate() {
  firstTick_ = true;
  self_->setTimer(kTrayTimer, kFirstTick);
  UpdateTrayIcon(kTrayAdd);
  // A log that failed before this window came still shows in its tip.
  tray_.SetNote(link_.TcLogFailing.load() ? kTcLogFailingNote : "");
  // The menu therefore starts with Disable checked, whatever TcLoggerOn holds.
  commLogEnabled_ = false;
  PublishMenu();
  menuLoaded_ = true;
}

void MainWindow::OnDestroy() {
  UpdateTrayIcon(kTrayDelete);
  // Listeners get a removal as the window ends.
  BroadcastRegistered(WM_ZENLO_DEVICE_REMOVAL);
  if (menuLoaded_) {
    try {
      // An empty item list with no callback takes the menu down.
      tray_.Notifier().setTrayMenu({}, {});
    } catch (...) {
      // The menu goes with the notifier either way.
    }
    menuLoaded_ = false;
  }
  self_->killTimer(kTrayTimer);
  self_->quit();
}

void MainWindow::PublishMenu() {
  using corvel::notify::MenuItem;
  // Comm log checks follow commLogEnabled_; in the real time log submenu the MCU Data Only and
  // Disable Logging checks are fixed.
  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::item(kCmdDocumentation, "&Zenlo Documentation"));
  menu.push_back(MenuItem::separatorItem());
  menu.push_back(MenuItem::submenu(
      "Comm / Enum Log", {MenuItem::item(kCmdCommLogEnable, "Enable", commLogEnabled_),
                          MenuItem::item(kCmdCommLogDisable, "Disable", !commLogEnabled_)}));
  menu.push_back(MenuItem::submenu(
      "Real Time Log", {MenuItem::item(kCmdMcuDataOnly, "MCU Data Only", true),
                        MenuItem::item(kCmdDspDataOnly, "DSP Data Only"),
                        MenuItem::item(kCmdMcuAndDsp, "MCU and DSP"), MenuItem::separatorItem(),
                        MenuItem::item(kCmdDisableLogging, "Disable Logging", true),
                        MenuItem::item(kCmdContinuousFile, "Continuous Output File"),
                        MenuItem::item(kCmdFileOnRequest, "Output File On Request"),
                        MenuItem::item(kCmdSocketRelay, "Socket Server Relay")}));
  menu.push_back(MenuItem::separatorItem());
  menu.push_back(MenuItem::item(kCmdAbout, "&About"));
  // A command picked in the menu comes on the notifier's thread; it is
  // handled on this window's thread like any other message.
  std::weak_ptr<Loop> loop = self_;
  try {
    tray_.Notifier().setTrayMenu(std::move(menu), [loop](int command) {
      if (auto target = loop.lock()) {
        target->post(MenuCommand{command});
      }
    });
  } catch (...) {
    // Without a menu the icon still shows the state.
  }
}

intptr_t MainWindow::Handle(const MainMessage& message) {
  if (const auto* tick = std::get_if<TimerTick>(&message)) {
    if (tick->id == kTrayTimer) OnTimer();
  } else if (const auto* pick = std::get_if<MenuCommand>(&message)) {
    // Only the low 16 bits select the command.
    OnCommand(pick->command & 0xFFFF);
  } else if (const auto* change = std::get_if<DeviceChanged>(&message)) {
    // The only branch whose result is not 0.
    return OnDeviceChange(change->event);
  } else if (std::holds_alternative<TrayRightClick>(message)) {
    // A right click opens the menu: it is offered again with its current
    // checks.
    PublishMenu();
  } else if (const auto* notice = std::get_if<Notice>(&message)) {
    OnNotice(*notice);
  }
  return 0;
}

void MainWindow::OnNotice(Notice notice) {
  switch (notice) {
    case Notice::Activity:
      UpdateTrayIcon(kTrayCommunicating);
      // Sets the tray timer to kTickPeriod, so a later tick recomputes the state from the table.
      self_->setTimer(kTrayTimer, kTickPeriod);
      break;
    case Notice::TrayActivity:
      UpdateTrayIcon(kTrayTrayCommunicating);
      self_->setTimer(kTrayTimer, kTickPeriod);
      break;
    case Notice::LanConnected:
      BroadcastRegistered(WM_ZENLO_BLAN_DEVICE_CONNECT);
      UpdateTrayIcon(kTrayLanConnected);
      break;
    // The tip note follows TcLogFailing, set or cleared.
    case Notice::TcLogChanged:
      tray_.SetNote(link_.TcLogFailing.load() ? kTcLogFailingNote : "");
      break;
  }
}

void MainWindow::OnCommand(int command) {
  switch (command) {
    case kCmdAbout:
      ShowMessage(kAboutTitle, kAboutText, MessageIcon::Question, MessageButtons::Ok);
      break;
    case kCmdDocumentation: {
      corvel::process::LaunchRequest request;
      // Program and address come from the settings; the program's folder becomes the working
      // folder only when it exists as a directory, and ec keeps is_directory from throwing.
      request.program = Setting("DocumentationBrowser", kDefaultBrowser);
      request.arguments = {Setting("DocumentationAddress", kDefaultDocumentation)};
      std::error_code ec;
      const auto folder = request.program.parent_path();
      if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
        request.workingFolder = folder;
      }
      request.detached = true;
      try {
        corvel::process::current()->launch(request);
      } catch (...) {
        // No browser, no documentation; the library goes on.
      }
      break;
    }
    // Enable clears the log path, turns the logger on, forgets an earlier failure and republishes
    // the menu so its checks move.
    case kCmdCommLogEnable:
      commLogEnabled_ = true;
      SetTcLogPath(link_, nullptr);
      link_.TcLoggerOn.store(1);
      ForgetTcLogFailure(link_);
      PublishMenu();
      break;
    case kCmdCommLogDisable:
      commLogEnabled_ = false;
      link_.TcLoggerOn.store(0);
      ForgetTcLogFailure(link_);
      PublishMenu();
      break;
    default:
      break;
  }
}

void MainWindow::OnTimer() {
  // TiOpen outranks every other tray state, and returns before the first-tick handling.
  if (link_.TiOpen.load()) {
    UpdateTrayIcon(kTrayTiEtm);
    return;
  }
  // The first regular tick moves the timer from 1 ms to 1000 ms.
  if (firstTick_) {
    self_->setTimer(kTrayTimer, kTickPeriod);
    firstTick_ = false;
  }
  if (!sui_) return;
  // Order of precedence: flash or type 16 slots, then AP flash, then BP flash, then no interface,
  // then test command or modem.
  if (sui_->HasSlotOfType(SUID_TYPE_FLASH) || sui_->HasSlotOfType(16)) {
    int32_t n = sui_->TypeCount(SUID_TYPE_FLASH) + sui_->TypeCount(16);
    // A flash slot with both counts at 0 still reports 1 device.
    if (n == 0) n = 1;
    BroadcastRegistered(WM_ZENLO_DEVICE_COUNT, static_cast<uintptr_t>(n), SUID_TYPE_FLASH);
    UpdateTrayIcon(kTrayFlash, n);
    return;
  }
  if (sui_->HasSlotOfType(SUID_TYPE_AP_FLASH)) {
    UpdateTrayIcon(kTrayApFlash);
    return;
  }
  if (sui_->HasSlotOfType(SUID_TYPE_BP_FLASH)) {
    UpdateTrayIcon(kTrayBpFlash);
    return;
  }
  // With no interface present the count broadcast is 0, and the icon shows a LAN only if a network
  // adapter arrived after the last phone or network removal.
  if (!link_.InterfacePresent.load()) {
    BroadcastRegistered(WM_ZENLO_DEVICE_COUNT, 0, 0);
    UpdateTrayIcon(lanAdapterSeen_ ? kTrayLanDetected : kTrayNothing);
    return;
  }
  // The test-command slot's record when there is one, else the modem's.
  SUID copy;
  const bool modem = sui_->GetSuidByType(&copy, SUID_TYPE_MODEM, kFirstOfType) == 1;
  const bool test = sui_->GetSuidByType(&copy, SUID_TYPE_TEST_CMD, kFirstOfType) == 1;
  // The test-command slot wins unless ModemSwitch is set and a modem slot exists, in which case
  // the modem branch shows the state.
  if (test && (link_.ModemSwitch.load() == 0 || !modem)) {
    const int32_t count = sui_->TypeCount(SUID_TYPE_TEST_CMD);
    BroadcastRegistered(WM_ZENLO_DEVICE_COUNT, static_cast<uintptr_t>(count), SUID_TYPE_TEST_CMD);
    // A socket data protocol shows the LAN connected state before any logger state.
    if (copy.dataProtocol == SUID_DATA_SOCK) {
      UpdateTrayIcon(kTrayLanConnected);
    } else if (link_.LoggerMode.load() != 0) {
      UpdateTrayIcon(kTrayTestAndDatalog);
    } else {
      // Only this case broadcasts the count twice and also sends WM_ZENLO_GET_DEVICE_COUNT.
      UpdateTrayIcon(kTrayTestCommand, count);
      BroadcastRegistered(WM_ZENLO_DEVICE_COUNT, static_cast<uintptr_t>(count), SUID_TYPE_TEST_CMD);
      BroadcastRegistered(WM_ZENLO_GET_DEVICE_COUNT, static_cast<uintptr_t>(count),
                          SUID_TYPE_TEST_CMD);
    }
  } else if (modem) {
    UpdateTrayIcon(copy.dataProtocol == SUID_DATA_SOCK ? kTrayLanConnected : kTrayModem);
  }
}

void MainWindow::LogEvent(const char* what, const std::string& path) {
  // Logs only while TcLoggerOn is set and the path starts with a backslash; empty paths are
  // skipped.
  if (!link_.TcLoggerOn.load() || path.empty() || path.front() != '\\') return;
  char line[kEventLineLimit];
  // snprintf truncates a longer line to 2047 characters plus the terminator.
  std::snprintf(line, sizeof line, "%s Event: \r\n\tDevice path= %s\r\n", what, path.c_str());
  // Device events are written whole (transport 6).
  WriteTestCmdLog(link_, line, 6, 0);
}

SUID MainWindow::NextRecord(const DeviceEvent& event) {
  SUID record;
  // lastTurn_ keeps the index before the step: at 31, lastTurn_ becomes 31 and arrivalIndex_ 0;
  // PostRecord sends lastTurn_ as the record's turn.
  record.SetFromDevInterface(event);
  lastTurn_ = arrivalIndex_;
  arrivalIndex_ = (arrivalIndex_ + 1) % kArrivalTurns;
  return record;
}

void MainWindow::PostRecord(RecordWork work, const SUID& record, int32_t switchType) {
  // The record travels as the message's own copy: however many events
  // follow before the device window reads it, nothing overwrites it.
  deviceWindow_->post(DeviceRecord{work, static_cast<uint32_t>(lastTurn_), switchType, record});
}

intptr_t MainWindow::OnDeviceChange(const DeviceEvent& event) {
  const std::string_view cls = event.classGuid;
  // An arrival of an unknown class is logged and returns 1 without a record.
  if (event.kind == DeviceEvent::Kind::Arrival) {
    LogEvent("Arrival", event.path);
    // Each known class calls NextRecord once, so the turn advances once per arrival.
    if (SameGuid(cls, kMtpClass)) {
      BroadcastRegistered(WM_ZENLO_MTPDEVICE_ARRIVAL);
      const SUID record = NextRecord(event);
      PostRecord(RecordWork::MtpArrival, record, 1);
      UpdateTrayIcon(kTrayMtp);
    } else if (SameGuid(cls, kModemClass)) {
      const SUID record = NextRecord(event);
      BroadcastRegistered(WM_ZENLO_MDMDEVICE_ARRIVAL);
      UpdateTrayIcon(kTrayModem);
      PostRecord(RecordWork::ModemArrival, record, 1);
      self_->setTimer(kTrayTimer, kTickPeriod);
    } else if (SameGuid(cls, kDiskClass)) {
      const SUID record = NextRecord(event);
      BroadcastRegistered(WM_ZENLO_MSDDEVICE_ARRIVAL);
      UpdateTrayIcon(kTrayMassStorage);
      PostRecord(RecordWork::DiskArrival, record, 4);
      self_->setTimer(kTrayTimer, kTickPeriod);
    } else if (SameGuid(cls, kPhoneClass)) {
      const SUID record = NextRecord(event);
      BroadcastRegistered(WM_ZENLO_DEVICE_ARRIVAL);
      // The tray state comes from the type that SetFromDevInterface gave the record.
      UpdateTrayIcon(IsSlotTypeOfFlash(record.type) ? kTrayFlash : kTrayTestCommand, 0);
      PostRecord(RecordWork::DeviceArrival, record, 0);
      self_->setTimer(kTrayTimer, kTickPeriod);
    } else if (SameGuid(cls, kNetworkClass)) {
      const SUID record = NextRecord(event);
      // A network arrival is posted as DeviceArrival too; the device window tells the two apart by
      // class GUID.
      lanAdapterSeen_ = true;
      PostRecord(RecordWork::DeviceArrival, record, 0);
      self_->setTimer(kTrayTimer, kTickPeriod);
    }
    // The logger pause follows every arrival, including one of unknown class.
    if (link_.LoggerMode.load() != 0) Pause(kLoggerSettle);
    return 1;
  }
  LogEvent("Removal", event.path);
  // Modem and disk removals post no record; ModemsRemoved makes the device window drop its modem
  // devices, and with ModemSwitch set, presence is cleared and counts recounted here.
  if (SameGuid(cls, kModemClass) || SameGuid(cls, kDiskClass)) {
    BroadcastRegistered(WM_ZENLO_DEVICE_REMOVAL);
    deviceWindow_->post(ModemsRemoved{});
    if (link_.ModemSwitch.load() != 0) {
      link_.InterfacePresent.store(0);
      if (sui_) sui_->RecountTypes();
    }
  } else if (SameGuid(cls, kPhoneClass) || SameGuid(cls, kNetworkClass) ||
             SameGuid(cls, kMtpClass)) {
    // An MTP interface that leaves (as it does when its switch takes) is
    // taken out of the table like any other interface.
    const SUID record = NextRecord(event);
    // An MTP removal leaves lanAdapterSeen_ as it is; a phone or network removal clears it.
    if (!SameGuid(cls, kMtpClass)) lanAdapterSeen_ = false;
    BroadcastRegistered(WM_ZENLO_DEVICE_REMOVAL);
    PostRecord(RecordWork::DeviceRemoval, record, 0);
  }
  // A removal of any class, known or not, returns 1.
  return 1;
}

}  // namespace zenlo
