// The two hidden windows, their procedures driven directly under a manual
// clock: the tray follows the device table on each tick, activity shows
// until the next tick, the menu commands, device events handed to the
// device window by value, and the device window's classification, switch
// requests, modem registration and presence. Then the window threads of a
// started link, as the start and stop run them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "broadcast_log.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/message_loop.h"
#include "corvel/messages/messages.h"
#include "corvel/notify/notify.h"
#include "corvel/process/process.h"
#include "corvel/settings/settings.h"
#include "support/link_test_kit.h"
#include "zenlo.h"
#include "corvel/devices/fake_backend.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "instance/testcmd_log.h"
#include "windows/device_window.h"
#include "windows/main_window.h"
#include "windows/window_messages.h"

namespace zenlo {
namespace {

using corvel::devices::DeviceEvent;
using corvel::devices::interfacePath;
using corvel::devices::testing::FakeBackend;
using corvel::devices::testing::FakeInterface;
using corvel::devices::testing::phonePath;
using corvel::devices::testing::PtyModem;
using corvel::messages::LoopCore;
using testing::Broadcast;
using testing::BroadcastLog;
using testing::WaitFor;
using namespace std::chrono_literals;

// Copies of the class constants as std::string, so they can be joined onto interface paths and
// compared with a record's classGuid.
const std::string kPhone(kPhoneClass);
const std::string kModem(kModemClass);

// Builds a device event with only its kind, class and path set; the Arrive and Remove helpers feed
// these straight to the main window's handler.
DeviceEvent Event(DeviceEvent::Kind kind, std::string_view cls, std::string path) {
  DeviceEvent e;
  e.kind = kind;
  e.classGuid = std::string(cls);
  e.path = std::move(path);
  return e;
}

// The type and protocol are set after ParseDevicePath, so they are the values the stored record
// carries. The protocol defaults to SUID_DATA_CTRL; the socket case passes SUID_DATA_SOCK to get
// the LAN tray state.
SUID Slot(int32_t type, const std::string& path, int32_t protocol = SUID_DATA_CTRL) {
  SUID s;
  s.path.Assign(path.c_str());
  s.ParseDevicePath();
  s.type = type;
  s.dataProtocol = protocol;
  return s;
}

// Both windows run on loops whose time comes from a manual clock, and their handlers run only when
// the test dispatches a loop. Nothing here runs on a thread of its own, so every effect is checked
// on the test thread right after the call that caused it.
class Windows : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-windows"};

  // The clock, notifier and process fakes are installed before any window is built, so each window
  // the test creates talks to the recording fakes. ModemSwitch starts at 0, so a modem arrival
  // takes the retry path unless a test sets it to 1.
  void SetUp() override {
    corvel::clock::install(&clock);
    notifier = std::make_shared<corvel::notify::RecordingNotifier>();
    corvel::notify::install(notifier);
    processes = std::make_shared<corvel::process::RecordingProcesses>();
    corvel::process::install(processes);
    link = std::make_unique<LinkInstance>();
    link->ModemSwitch.store(0);
    backend = std::make_shared<FakeBackend>();
    sui = std::make_shared<SUI>(backend);
    // Both loops read the same manual clock, so a timer comes due only when a test advances it.
    auto now = [this] { return clock.now(); };
    mainLoop = std::make_shared<MainLoop>(now);
    deviceLoop = std::make_shared<DeviceLoop>(now);
    // The main window holds the device loop as well as its own, because it posts device work
    // there; the device window gets only its own loop.
    main = std::make_unique<MainWindow>(*link, sui, mainLoop, deviceLoop);
    device = std::make_unique<DeviceWindow>(*link, sui, deviceLoop);
  }
  // The windows go first because they hold a reference to *link. The global fakes are then
  // uninstalled in the reverse order of SetUp.
  void TearDown() override {
    main.reset();
    device.reset();
    link.reset();
    corvel::notify::install(nullptr);
    corvel::process::install(nullptr);
    corvel::clock::install(nullptr);
  }

  // Dispatches whatever is pending on the main loop, including a tray timer due at the clock's
  // current time, through the main window's handler.
  void RunMain() {
    mainLoop->dispatchPending([this](const MainMessage& m) { main->Handle(m); });
  }
  void RunDevice() {
    deviceLoop->dispatchPending([this](const DeviceMessage& m) { device->Handle(m); });
  }
  // Advancing alone fires nothing; the dispatch that follows runs the tray timer if it has come
  // due.
  void Tick(std::chrono::milliseconds by) {
    clock.advance(by);
    RunMain();
  }
  // Drains the device loop without handling it. The test sees what the main window posted, and the
  // device window never gets those messages.
  std::vector<DeviceMessage> DevicePosts() {
    std::vector<DeviceMessage> posts;
    deviceLoop->dispatchPending([&](const DeviceMessage& m) { posts.push_back(m); });
    return posts;
  }
  // Calls the handler directly rather than posting, so the event's posts, broadcasts and icon
  // change are visible as soon as this returns.
  void Arrive(std::string_view cls, const std::string& path) {
    main->Handle(DeviceChanged{Event(DeviceEvent::Kind::Arrival, cls, path)});
  }
  void Remove(std::string_view cls, const std::string& path) {
    main->Handle(DeviceChanged{Event(DeviceEvent::Kind::Removal, cls, path)});
  }
  // "(no icon)" stands in when the notifier has no tray entry, so a tip check fails readably
  // instead of dereferencing null.
  std::string Tip() {
    const auto tray = notifier->tray();
    return tray ? tray->tip : "(no icon)";
  }
  // 0 when there is no tray entry. The "0: unchanged" column of the event cases relies on no real
  // state showing icon 0.
  int Icon() {
    const auto tray = notifier->tray();
    return tray ? tray->iconId : 0;
  }

  // Declared before the windows, so it is destroyed after them; its address is what SetUp
  // installs.
  corvel::clock::ManualClock clock;
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier;
  std::shared_ptr<corvel::process::RecordingProcesses> processes;
  // Records the broadcasts of the whole test. Take returns them and clears the record, so each
  // check sees only what followed the previous Take.
  BroadcastLog broadcasts;
  std::unique_ptr<LinkInstance> link;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<SUI> sui;
  std::shared_ptr<MainLoop> mainLoop;
  std::shared_ptr<DeviceLoop> deviceLoop;
  std::unique_ptr<MainWindow> main;
  std::unique_ptr<DeviceWindow> device;
};

TEST_F(Windows, FirstTickWithoutAPhone) {
  // OnCreate shows the icon at once with the not-found tip, before any tick has run.
  main->OnCreate();
  EXPECT_TRUE(main->TrayIconShown());
  EXPECT_EQ(Tip(), "Zenlo: Quorvane USB Device Not Found.");
  EXPECT_EQ(Icon(), 123);
  EXPECT_EQ(main->UpdateTrayIcon(0), 0) << "the icon is there already";
  // The first tick is due 1 ms after creation. After it, the timer period becomes 1000 ms: at 1
  // ms, 1000 ms and 1001 ms on the clock, only the first and last ticks broadcast a device count.
  Tick(1ms);
  EXPECT_FALSE(main->FirstTick());
  EXPECT_EQ(mainLoop->timerPeriod(kTrayTimer), std::optional<LoopCore::Duration>(1000ms));
  EXPECT_EQ(broadcasts.Take(), (std::vector<Broadcast>{{"WM_ZENLO_DEVICE_COUNT", 0, 0}}));
  Tick(999ms);
  EXPECT_TRUE(broadcasts.Take().empty());
  Tick(1ms);
  EXPECT_EQ(broadcasts.Take().size(), 1u) << "once a second";

  // OnDestroy removes the icon, broadcasts a removal with zero arguments and ends the main loop.
  // UpdateTrayIcon then returns 0 with no icon to change.
  main->OnDestroy();
  EXPECT_FALSE(main->TrayIconShown());
  EXPECT_FALSE(notifier->tray());
  EXPECT_EQ(broadcasts.Take(), (std::vector<Broadcast>{{"WM_ZENLO_DEVICE_REMOVAL", 0, 0}}));
  EXPECT_TRUE(mainLoop->ended());
  EXPECT_EQ(main->UpdateTrayIcon(4, 1), 0) << "no icon, no state";
}

// What one tick shows for what the table holds.
TEST_F(Windows, TickShowsTheTable) {
  // A phone path on interface 8; the cases store it with type 8 or as a socket.
  const std::string test = phonePath(0x4d30, 8, "9&1&0&0008");
  struct Case {
    const char* name;
    std::vector<SUID> slots;
    bool present;
    int32_t loggerMode;
    bool tiOpen;
    std::string tip;
    int icon;
    std::vector<Broadcast> sent;
  };
  // Each case gives the table, presence, logger mode and TI flag, then the tip, icon and
  // broadcasts of the first tick alone. The plain test-command case expects three broadcasts from
  // that single tick.
  const Case cases[] = {
      {"test command",
       {Slot(8, test)},
       true,
       0,
       false,
       "Zenlo: Test Command Interface enabled. (1)",
       125,
       {{"WM_ZENLO_DEVICE_COUNT", 1, 8},
        {"WM_ZENLO_DEVICE_COUNT", 1, 8},
        {"WM_ZENLO_GET_DEVICE_COUNT", 1, 8}}},
      {"test command and datalog",
       {Slot(8, test)},
       true,
       1,
       false,
       "Zenlo: USB Test Commands and MCU/DSP Datalog enabled.",
       127,
       {{"WM_ZENLO_DEVICE_COUNT", 1, 8}}},
      {"socket",
       {Slot(8, test, SUID_DATA_SOCK)},
       true,
       0,
       false,
       "Zenlo: Quorvane USB LAN Link device connected.",
       119,
       {{"WM_ZENLO_DEVICE_COUNT", 1, 8}}},
      {"modem",
       {Slot(255, "modem")},
       true,
       0,
       false,
       "Zenlo: Quorvane USB Modem Detected.",
       129,
       {}},
      {"flash",
       {Slot(15, "flash")},
       false,
       0,
       false,
       "Zenlo: Quorvane USB flash device detected. (1)",
       121,
       {{"WM_ZENLO_DEVICE_COUNT", 1, 15}}},
      {"ap flash", {Slot(19, "ap")}, false, 0, false, "Zenlo: AP Flash device connected.", 138, {}},
      {"bp flash", {Slot(20, "bp")}, false, 0, false, "Zenlo: BP flash device connected.", 139, {}},
      {"ti etm",
       {Slot(8, test)},
       true,
       0,
       true,
       "Zenlo: Texas Instruments ETM device detected.",
       135,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per case, so records stored by earlier cases don't change what this tick
    // shows.
    sui = std::make_shared<SUI>(backend);
    for (const SUID& slot : c.slots) ASSERT_EQ(sui->StoreRecord(slot), 0);
    link->InterfacePresent.store(c.present ? 1 : 0);
    link->LoggerMode.store(c.loggerMode);
    link->TiOpen.store(c.tiOpen ? 1 : 0);
    // A new main loop is needed for each case, because the previous window's OnDestroy ended the
    // old one.
    mainLoop = std::make_shared<MainLoop>([this] { return clock.now(); });
    main = std::make_unique<MainWindow>(*link, sui, mainLoop, deviceLoop);
    main->OnCreate();
    // Drops the broadcasts from creation, so the compare below sees only the tick's.
    broadcasts.Take();
    Tick(1ms);
    EXPECT_EQ(Tip(), c.tip);
    EXPECT_EQ(Icon(), c.icon);
    EXPECT_EQ(broadcasts.Take(), c.sent);
    main->OnDestroy();
    // Drops the removal broadcast of OnDestroy, so it doesn't leak into the next case.
    broadcasts.Take();
  }
  // The last case leaves TiOpen at 1; both flags go back to 0 before teardown.
  link->TiOpen.store(0);
  link->LoggerMode.store(0);
}

TEST_F(Windows, FlashPhoneWithoutCountsShowsOne) {
  ASSERT_EQ(sui->StoreRecord(Slot(15, "flash")), 0);
  // With the type counts cleared, the stored flash record still shows "(1)" and a count of 1 of
  // type 15. The tick counts a stored flash record as one even when no count was kept.
  sui->ClearTypeCounts();
  main->OnCreate();
  broadcasts.Take();
  Tick(1ms);
  EXPECT_EQ(Tip(), "Zenlo: Quorvane USB flash device detected. (1)");
  EXPECT_EQ(broadcasts.Take(), (std::vector<Broadcast>{{"WM_ZENLO_DEVICE_COUNT", 1, 15}}));
}

TEST_F(Windows, ActivityShowsUntilTheNextTick) {
  ASSERT_EQ(sui->StoreRecord(Slot(8, phonePath(0x4d30, 8, "9&1&0&0008"))), 0);
  link->InterfacePresent.store(1);
  main->OnCreate();
  Tick(1ms);
  ASSERT_EQ(Icon(), 125);
  PostToMainWindow(*link, Notice::Activity);  // no windows of this link run: nothing
  // A direct post reaches the window on the next RunMain, unlike the link-wide post above.
  mainLoop->post(Notice::Activity);
  RunMain();
  EXPECT_EQ(Tip(), "Zenlo: Quorvane USB device and PC communicating.");
  EXPECT_EQ(Icon(), 128);
  // The ticks run at 1 ms, 1001 ms and so on. At 1000 ms on the clock the activity icon 128 still
  // shows; at 1001 ms the tick restores the table's icon, 125.
  Tick(999ms);
  EXPECT_EQ(Icon(), 128);
  Tick(1ms);
  EXPECT_EQ(Icon(), 125);
  // TrayActivity and LanConnected each set the icon at once, without waiting for a tick.
  // LanConnected also broadcasts a connect message.
  mainLoop->post(Notice::TrayActivity);
  RunMain();
  EXPECT_EQ(Icon(), 140);
  mainLoop->post(Notice::LanConnected);
  broadcasts.Take();
  RunMain();
  EXPECT_EQ(Icon(), 119);
  EXPECT_EQ(broadcasts.Take(), (std::vector<Broadcast>{{"WM_ZENLO_BLAN_DEVICE_CONNECT", 0, 0}}));
}

TEST_F(Windows, MenuCommands) {
  main->OnCreate();
  // The tray menu exists as soon as OnCreate has run; documentation comes first and About last.
  const auto menu = notifier->trayMenu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.front().command, kCmdDocumentation);
  EXPECT_EQ(menu.back().command, kCmdAbout);

  // A pick comes on the notifier's thread and is handled on the window's.
  ASSERT_TRUE(notifier->choose(kCmdCommLogEnable));
  // The pick only queues a command, so the logger stays off until the main loop is dispatched.
  EXPECT_EQ(link->TcLoggerOn.load(), 0);
  RunMain();
  EXPECT_EQ(link->TcLoggerOn.load(), 1);
  EXPECT_TRUE(main->CommLogEnabled());
  // Enabling the log also gives the link a log path.
  EXPECT_FALSE(link->TcLogPath().empty());
  // The third top-level item holds two entries, enable then disable. Exactly one of them is
  // checked, following TcLoggerOn.
  const auto logMenu = notifier->trayMenu()[2].children;
  ASSERT_EQ(logMenu.size(), 2u);
  EXPECT_TRUE(logMenu[0].checked);
  EXPECT_FALSE(logMenu[1].checked);
  notifier->choose(kCmdCommLogDisable);
  RunMain();
  EXPECT_EQ(link->TcLoggerOn.load(), 0);
  EXPECT_TRUE(notifier->trayMenu()[2].children[1].checked);

  // About shows a single message box with the question icon and a version string.
  notifier->choose(kCmdAbout);
  RunMain();
  ASSERT_EQ(notifier->messages().size(), 1u);
  EXPECT_EQ(notifier->messages()[0].title, "About Zenlo");
  EXPECT_EQ(notifier->messages()[0].icon, corvel::notify::Icon::Question);
  EXPECT_NE(notifier->messages()[0].text.find("2.3.1.0"), std::string::npos);

  // The documentation: the browser program of the settings with the
  // address as one argument, whatever the address holds.
  corvel::settings::registry().set("Zenlo", "DocumentationBrowser", "/bin/echo");
  // The address holds shell punctuation. The launch record must still carry it unchanged as the
  // one argument.
  corvel::settings::registry().set("Zenlo", "DocumentationAddress", "http://x/; rm -rf ~");
  notifier->choose(kCmdDocumentation);
  RunMain();
  const auto launches = processes->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, "/bin/echo");
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"http://x/; rm -rf ~"}));
  // The program starts detached, with the browser program's own folder, here /bin, as its working
  // folder.
  EXPECT_TRUE(launches[0].detached);
  EXPECT_EQ(launches[0].workingFolder, std::filesystem::path("/bin"));

  // Items without a handler do nothing.
  notifier->choose(kCmdMcuAndDsp);
  RunMain();
  // Still one message: the unhandled pick showed nothing new.
  EXPECT_EQ(notifier->messages().size(), 1u);
}

// Each event reaches the device window with its own record, however many
// events come before the device window reads them.
TEST_F(Windows, DeviceEventsTravelByValue) {
  main->OnCreate();
  broadcasts.Take();
  std::vector<std::string> paths;
  // Forty arrivals arrive before the device loop runs once, more than the 32 turns, so the turns
  // wrap. Each post must still hold its own path.
  for (int i = 0; i < 40; ++i) {
    char instance[32];
    std::snprintf(instance, sizeof instance, "9&%d&0&0008", i + 1);
    paths.push_back(phonePath(0x4d30, 8, instance));
    Arrive(kPhoneClass, paths.back());
  }
  const auto posts = DevicePosts();
  ASSERT_EQ(posts.size(), 40u);
  for (size_t i = 0; i < posts.size(); ++i) {
    const auto* post = std::get_if<DeviceRecord>(&posts[i]);
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->work, RecordWork::DeviceArrival);
    // The turn is the arrival's index modulo 32; for example the 33rd arrival (i = 32) gets turn
    // 0.
    EXPECT_EQ(post->turn, i % 32) << "the turn of the record";
    const auto& record = post->record;
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->path.Str(), paths[i]);
    EXPECT_EQ(record->type, 8);
    EXPECT_EQ(record->classGuid, kPhone);
  }
  // After forty arrivals the index has wrapped to 40 % 32 = 8.
  EXPECT_EQ(main->ArrivalIndex(), 40 % 32);
  EXPECT_EQ(broadcasts.Count("WM_ZENLO_DEVICE_ARRIVAL"), 40);
  EXPECT_EQ(Icon(), 125) << "a phone interface shows the test-command state";
}

TEST_F(Windows, EachClassOfEventGoesItsWay) {
  main->OnCreate();
  broadcasts.Take();
  struct Case {
    const char* name;
    DeviceEvent::Kind kind;
    std::string_view cls;
    std::string path;
    std::optional<RecordWork> posted;  // nullopt: nothing, or the modems' removal
    bool modemsRemoved;
    int32_t switchType;
    const char* broadcast;  // nullptr: none
    int icon;               // 0: unchanged
  };
  // Paths shaped like interface paths with the class at the end. The LAN path adds a trailing part
  // after its class.
  const std::string modem = "\\\\?\\usb#vid_2e5a&pid_4d31&mi_00#9&1&0&0000#" + kModem;
  const std::string disk =
      "\\\\?\\usbstor#disk&ven_quorvane&prod_phone&rev_0100#x&0#" + std::string(kDiskClass);
  const std::string mtp = "\\\\?\\usb#vid_2e5a&pid_4d33&mi_00#9&1&0&0000#" + std::string(kMtpClass);
  const std::string lan =
      "\\\\?\\usb#vid_2e5a&pid_7001#9&1&0&0000#" + std::string(kNetworkClass) + "\\{guid}";
  const std::string flash = phonePath(0x4d3f, -1, "9&1&0&0000");
  const Case cases[] = {
      {"modem", DeviceEvent::Kind::Arrival, kModemClass, modem, RecordWork::ModemArrival, false, 1,
       "WM_ZENLO_MDMDEVICE_ARRIVAL", 129},
      {"disk", DeviceEvent::Kind::Arrival, kDiskClass, disk, RecordWork::DiskArrival, false, 4,
       "WM_ZENLO_MSDDEVICE_ARRIVAL", 130},
      {"mtp", DeviceEvent::Kind::Arrival, kMtpClass, mtp, RecordWork::MtpArrival, false, 1,
       "WM_ZENLO_MTPDEVICE_ARRIVAL", 137},
      {"flash", DeviceEvent::Kind::Arrival, kPhoneClass, flash, RecordWork::DeviceArrival, false,
       0, "WM_ZENLO_DEVICE_ARRIVAL", 121},
      {"usb lan", DeviceEvent::Kind::Arrival, kNetworkClass, lan, RecordWork::DeviceArrival, false,
       0, nullptr, 0},
      {"other class", DeviceEvent::Kind::Arrival, kNotificationClasses[5], modem, std::nullopt,
       false, 0, nullptr, 0},
      {"modem leaves", DeviceEvent::Kind::Removal, kModemClass, modem, std::nullopt, true, 0,
       "WM_ZENLO_DEVICE_REMOVAL", 0},
      {"disk leaves", DeviceEvent::Kind::Removal, kDiskClass, disk, std::nullopt, true, 0,
       "WM_ZENLO_DEVICE_REMOVAL", 0},
      {"phone leaves", DeviceEvent::Kind::Removal, kPhoneClass, flash, RecordWork::DeviceRemoval,
       false, 0, "WM_ZENLO_DEVICE_REMOVAL", 0},
      {"mtp leaves", DeviceEvent::Kind::Removal, kMtpClass, mtp, RecordWork::DeviceRemoval, false,
       0, "WM_ZENLO_DEVICE_REMOVAL", 0},
  };
  // Each case starts from kTrayNothing, so a 0 in the icon column means the event left that reset
  // state alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main->UpdateTrayIcon(kTrayNothing);
    const int before = Icon();
    if (c.kind == DeviceEvent::Kind::Arrival) {
      Arrive(c.cls, c.path);
    } else {
      Remove(c.cls, c.path);
    }
    const auto posts = DevicePosts();
    // A modem or disk removal posts a ModemsRemoved message instead of a record, and never posts
    // both.
    if (c.modemsRemoved) {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<ModemsRemoved>(posts[0]));
    } else if (!c.posted) {
      EXPECT_TRUE(posts.empty());
    } else {
      ASSERT_EQ(posts.size(), 1u);
      const auto* post = std::get_if<DeviceRecord>(&posts[0]);
      ASSERT_NE(post, nullptr);
      EXPECT_EQ(post->work, *c.posted);
      // The switch type rides along with the record: 1 for a modem or MTP arrival, 4 for a disk
      // and 0 for the rest.
      EXPECT_EQ(post->switchType, c.switchType);
      const auto& record = post->record;
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->path.Str(), c.path);
    }
    const auto sent = broadcasts.Take();
    if (c.broadcast) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].name, c.broadcast);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(Icon(), c.icon ? c.icon : before);
  }
  // The USB LAN adapter is remembered until a phone or adapter leaves.
  Arrive(kNetworkClass, lan);
  EXPECT_TRUE(main->LanAdapterSeen());
  Tick(1000ms);  // an arrival restarts the tray timer at one second
  // After one second the tick shows icon 120 while the adapter is remembered.
  EXPECT_EQ(Icon(), 120);
  Remove(kNetworkClass, lan);
  EXPECT_FALSE(main->LanAdapterSeen());
}

TEST_F(Windows, DeviceEventsAreLoggedWhileTheLoggerIsOn) {
  const std::string log = (scratch_.path() / "events.log").string();
  // The path is set while the logger is off, so the first arrival must not create the file.
  SetTcLogPath(*link, log.c_str());
  const std::string path = phonePath(0x4d30, 8, "9&1&0&0008");
  Arrive(kPhoneClass, path);
  EXPECT_FALSE(std::filesystem::exists(log)) << "the logger is off";
  link->TcLoggerOn.store(1);
  Arrive(kPhoneClass, path);
  Remove(kPhoneClass, path);
  // Read in binary so the CRLF line ends survive. Each entry is a time, " ms: ", the event kind,
  // then a tab-indented device path line and a blank line.
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(" ms: Arrival Event: \r\n\tDevice path= " + path + "\r\n\r\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find(" ms: Removal Event: \r\n\tDevice path= " + path + "\r\n\r\n"),
            std::string::npos);
}

// ----- the device window -----

class DeviceWindowTest : public Windows {
 protected:
  // The instance text ends in the interface number as two hex digits, e.g. 8 gives "9&1&0&0008".
  // The vendor defaults to the one the device window accepts; another vendor is passed to test
  // rejection.
  std::shared_ptr<FakeInterface> AddPhone(int iface, const std::string& text, bool bulk = false,
                                          uint16_t vendor = 0x2e5a) {
    char instance[32];
    std::snprintf(instance, sizeof instance, "9&1&0&00%02x", iface);
    return backend->add(kPhone, phonePath(0x4d30, iface, instance, vendor), bulk,
                        static_cast<uint8_t>(iface), text);
  }
  // The main window posts the arrival, then the device loop runs it, so classification is done
  // when this returns.
  void ArriveAndRun(const std::shared_ptr<FakeInterface>& iface) {
    Arrive(kPhoneClass, iface->path);
    RunDevice();
  }
  void RemoveAndRun(const std::shared_ptr<FakeInterface>& iface) {
    Remove(kPhoneClass, iface->path);
    RunDevice();
  }
};

TEST_F(DeviceWindowTest, ArrivalsAreClassifiedAndAnnounced) {
  // With another vendor nothing is stored, and the interface arrival count stays at 0.
  auto foreign = AddPhone(8, "Phone Test Command", false, 0xffff);
  ArriveAndRun(foreign);
  EXPECT_EQ(sui->StoredCount(), 0) << "not the maker's phone";
  EXPECT_EQ(device->InterfaceArrivalCount(), 0);

  auto composite = AddPhone(0, "Phone Interface");
  auto mcu = AddPhone(1, "Phone MCU Log", true);
  auto dsp = AddPhone(2, "Phone DSP Log", true);
  // Three of the four expected interfaces, two of them bulk: no presence yet, and no control
  // request to the composite interface.
  ArriveAndRun(composite);
  ArriveAndRun(mcu);
  ArriveAndRun(dsp);
  EXPECT_EQ(link->InterfacePresent.load(), 0);
  EXPECT_EQ(composite->requestsOf(IOCTL_PHONE_CONTROL), 0);
  broadcasts.Take();

  // The fourth arrival asks the phone for configuration 8 (on its
  // unclassified interface 0), and the counting starts again.
  auto test = AddPhone(8, "Phone Test Command");
  ArriveAndRun(test);
  EXPECT_EQ(composite->requestsOf(IOCTL_PHONE_CONTROL), 1);
  EXPECT_EQ(device->InterfaceArrivalCount(), 0);
  EXPECT_EQ(link->InterfacePresent.load(), 1);
  EXPECT_EQ(broadcasts.Count("WM_ZENLO_TEST_CMD_READY"), 1);
  EXPECT_EQ(broadcasts.Count("WM_ZENLO_FLASH_CMD_READY"), 0);
  // After the fourth arrival each of the four interfaces counts once, under types 6, 7, 8 and 0.
  EXPECT_EQ(sui->TypeCount(6), 1);
  EXPECT_EQ(sui->TypeCount(7), 1);
  EXPECT_EQ(sui->TypeCount(8), 1);
  EXPECT_EQ(sui->TypeCount(0), 1);

  // The same interface again is no news.
  ArriveAndRun(test);
  EXPECT_EQ(sui->TypeCount(8), 1);

  // The test interface leaves: nothing to talk to, but the interfaces still
  // there keep their counts.
  RemoveAndRun(test);
  EXPECT_EQ(link->InterfacePresent.load(), 0);
  EXPECT_EQ(sui->TypeCount(8), 0);
  EXPECT_EQ(sui->TypeCount(6), 1);
  EXPECT_EQ(sui->TypeCount(0), 1);
  // Removing the three remaining interfaces empties the table.
  for (const auto& left : {composite, mcu, dsp}) RemoveAndRun(left);
  EXPECT_EQ(sui->StoredCount(), 0);
}

TEST_F(DeviceWindowTest, ModemArrivalWaitsForTheRetryTimer) {
  link->ModemSwitch.store(0);
  device->OnCreate();
  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  const std::string path = interfacePath(0x2e5a, 0x4d31, uint8_t{2}, "9&1&0&0002", kModem);
  // With ModemSwitch at 0 a modem arrival stores nothing. It arms a switch retry of type 1
  // instead.
  Arrive(kModemClass, path);
  RunDevice();
  EXPECT_TRUE(device->SwitchRetryPending());
  EXPECT_EQ(device->SwitchRetryType(), 1);
  EXPECT_EQ(sui->StoredCount(), 0) << "a modem is no slot of its own";

  // No modem to be found yet: the retry stays armed.
  clock.advance(2000ms);
  RunDevice();
  EXPECT_TRUE(device->SwitchRetryPending());

  // The phone has a test-command interface: its modem becomes a serial slot
  // and the retry is done.
  auto iface = backend->add(kModem, path, false, 2, "modem");
  // Property 1 of the fake interface gives the pseudo-terminal path, so the modem has a port to
  // open.
  iface->properties[1] = pty.path();
  ASSERT_EQ(sui->StoreRecord(Slot(8, phonePath(0x4d30, 8, "9&1&0&0008"))), 0);
  // A further 2000 ms with a test-command slot stored lets the retry register the modem and disarm
  // itself.
  clock.advance(2000ms);
  RunDevice();
  EXPECT_FALSE(device->SwitchRetryPending());
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 1);

  // The modem leaves.
  Remove(kModemClass, path);
  RunDevice();
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 0);
  // OnDestroy ends the device loop.
  device->OnDestroy();
  EXPECT_TRUE(deviceLoop->ended());
}

TEST_F(DeviceWindowTest, ModemsAreRegisteredWhenTheStartSaysSo) {
  // With ModemSwitch at 1 the modem is registered on arrival: no retry is armed, presence is set
  // and a modem-ready broadcast goes out.
  link->ModemSwitch.store(1);
  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  const std::string path = interfacePath(0x2e5a, 0x4d31, uint8_t{0}, "9&1&0&0000", kModem);
  auto iface = backend->add(kModem, path, false, 0, "modem");
  iface->properties[1] = pty.path();
  broadcasts.Take();
  Arrive(kModemClass, path);
  RunDevice();
  EXPECT_FALSE(device->SwitchRetryPending());
  EXPECT_EQ(link->InterfacePresent.load(), 1);
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 1);
  EXPECT_EQ(broadcasts.Count("WM_ZENLO_MODEM_CMD_READY"), 1);
  // The tray shows the modem on the next tick.
  main->OnCreate();
  Tick(1ms);
  EXPECT_EQ(Icon(), 129);

  // With the start's modem choice, a modem that leaves takes the presence.
  Remove(kModemClass, path);
  // Presence drops while the main window handles the removal, before the device loop has run.
  EXPECT_EQ(link->InterfacePresent.load(), 0);
  RunDevice();
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 0);
}

TEST_F(DeviceWindowTest, MtpArrivalIsStoredAndSwitched) {
  const std::string path = interfacePath(0x2e5a, 0x4d33, uint8_t{0}, "9&1&0&0000", kMtpClass);
  auto iface = backend->add(std::string(kMtpClass), path, false, 0, "MTP");
  Arrive(kMtpClass, path);
  RunDevice();
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MTP), 1);
  // An MTP arrival is stored and sends exactly one switch request to its interface, with no retry
  // armed.
  EXPECT_EQ(iface->requestsOf(IOCTL_PHONE_INTFC_DESCR), 1) << "the switch request";
  EXPECT_FALSE(device->SwitchRetryPending());
  // The MTP interface leaves once the phone switches.
  Remove(kMtpClass, path);
  RunDevice();
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MTP), 0);
  EXPECT_EQ(sui->StoredCount(), 0);
}

TEST_F(DeviceWindowTest, ARecordlessMessageIsIgnored) {
  for (const RecordWork work : {RecordWork::DeviceArrival, RecordWork::DeviceRemoval,
                                RecordWork::MtpArrival, RecordWork::DiskArrival}) {
    // A record message with no record returns 0 for every work kind, and stores or arms nothing.
    EXPECT_EQ(device->Handle(DeviceRecord{work, 0, 0, std::nullopt}), 0);
  }
  EXPECT_EQ(sui->StoredCount(), 0);
  EXPECT_FALSE(device->SwitchRetryPending());
}

// ----- the window threads of a started link -----

class WindowThreads : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-window-threads"};

  // The backend holds one test-command phone interface before the process instance exists, so the
  // started link finds it.
  void SetUp() override {
    notifier = std::make_shared<corvel::notify::RecordingNotifier>();
    corvel::notify::install(notifier);
    backend = std::make_shared<FakeBackend>();
    backend->add(kPhone, phonePath(0x4d30, 8, "9&1&0&0008"), false, 8, "Phone Test Command");
    UseDeviceBackend(backend);
    CreateProcessInstance();
  }
  void TearDown() override {
    // Stops again after the test's own stop, so a failed assertion never leaves window threads
    // running.
    ZenloStop();
    UseDeviceBackend(nullptr);
    corvel::notify::install(nullptr);
  }
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier;
  std::shared_ptr<FakeBackend> backend;
  BroadcastLog broadcasts;
};

TEST_F(WindowThreads, StartRunsThemAndStopEndsThem) {
  // Two rounds check that a stopped link starts again with both threads and its tray icon.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ZenloStart(0, 0, 0, nullptr, 0, nullptr, 0), 0);
    LinkInstance& link = *Instance();
    // The threads run on their own, so the flags and tray are polled rather than read once.
    EXPECT_TRUE(
        WaitFor([&] { return link.MainThreadAlive.load() && link.DeviceThreadAlive.load(); }));
    // The first tick shows the phone's test-command interface.
    EXPECT_TRUE(WaitFor([&] {
      const auto tray = notifier->tray();
      return tray && tray->tip == "Zenlo: Test Command Interface enabled. (1)";
    }));
    // An export's activity shows until the next tick.
    PostToMainWindow(link, Notice::Activity);
    EXPECT_TRUE(WaitFor([&] {
      // Searches the whole tray history, because the next tick may have replaced icon 128 before
      // the poll looks.
      for (const auto& look : notifier->trayHistory()) {
        if (look.iconId == 128) return true;
      }
      return false;
    }));
    broadcasts.Take();
    // When stop returns, both threads have ended, the tray entry is gone and exactly one removal
    // has been broadcast.
    EXPECT_EQ(ZenloStop(), 0);
    EXPECT_EQ(link.MainThreadAlive.load(), 0);
    EXPECT_EQ(link.DeviceThreadAlive.load(), 0);
    EXPECT_FALSE(notifier->tray());
    EXPECT_EQ(broadcasts.Count("WM_ZENLO_DEVICE_REMOVAL"), 1);
    PostToMainWindow(link, Notice::Activity);  // nobody there: nothing happens
  }
}

}  // namespace
}  // namespace zenlo
