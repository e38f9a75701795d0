// The main window's phone commands end to end: the real command library and
// link library (or the transport adapter) against the simulated phone, the
// windows drawn offscreen, clicks on the real buttons. The command object is
// the program's: the library's object on a command thread of its own.
#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "corvel/automation/dispatch.h"
#include "corvel/notify/notify.h"
#include "corvel/process/process.h"
#include "corvel/sim/control.h"
#include "corvel/testing/scoped.h"
#include "dravik/core/element_commands.h"
#include "dravik/app/command_thread.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/form12.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

namespace fs = std::filesystem;
namespace automation = corvel::automation;
using testing::NotingWaiter;
using testing::RecordingOpener;
using testing::RecordingSink;

constexpr core::Rgb kGreen{0, 255, 0};
constexpr core::Rgb kRed{255, 0, 0};

#define SIM_CONTROL_ENTRY(handle, name) reinterpret_cast<decltype(&name)>(::dlsym(handle, #name))

// A phone fault switch of the simulated USB phones the link library uses.
void SwitchPhoneFault(const char* fault) {
  const std::string path = std::string(CORVEL_BIN_DIR) + "/" + CORVEL_SIM_DEVICES_LIBRARY;
  void* handle = ::dlopen(path.c_str(), RTLD_NOLOAD | RTLD_NOW);
  ASSERT_NE(handle, nullptr) << path;
  auto fn = SIM_CONTROL_ENTRY(handle, CorvelSimPhoneFault);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(fn(0, fault), 0);
  ::dlclose(handle);
}

// The tool on the program's command object, created as the program creates
// it, with recorders for the boxes and waits. A short command time-out keeps
// a silent phone from holding a test up for long.
struct LiveTool {
  explicit LiveTool(const char* phones = "control") : phonesEnv("ZENLO_SIM_PHONES", phones) {
    corvel::process::LaunchRequest request;
    request.program = fs::path(CORVEL_BIN_DIR) / "regsvr";
    request.arguments = {"/s", (fs::path(CORVEL_BIN_DIR) / "libTalvix.so").string()};
    request.detached = false;
    const auto started = corvel::process::current()->launch(request);
    EXPECT_TRUE(started.ok());
    EXPECT_EQ(corvel::process::waitForExit(started.pid, std::chrono::seconds(60)), 0);
    comm.emplace("Talvix.CommZ3R");
    SetCmdTimeout(2.0f);
    ports.objComm = &*comm;
    ports.sink = &sink;
    ports.waiter = &waiter;
    ports.opener = &opener;
    ports.programFolder = CORVEL_BIN_DIR;
    ports.endProgram = [this](int status) { ended = status; };
    tool.emplace(ports, Pictures{});
    main().Form_Load();
    main().show();
  }
  ~LiveTool() { comm->USB_Shutdown(); }

  // As a script sets it: on the object, so on the thread the object lives on.
  void SetCmdTimeout(float seconds) {
    comm->Run([seconds](automation::Object& object) {
      std::array<automation::Variant, 1> timeout{seconds};
      automation::invoke(*object, "SetCmdTimeout", timeout);
    });
  }

  Form11& main() { return tool->main(); }
  template <typename T = QWidget>
  T* Find(const char* name) {
    return main().findChild<T*>(name);
  }
  void Click(const char* button) { Find<QPushButton>(button)->click(); }
  void Type(const char* box, const char* text) { Find<QLineEdit>(box)->setText(text); }
  std::string Text(const char* box) { return ToStd(Find<QLineEdit>(box)->text()); }
  std::string Lines(const char* box) { return Find<MultiLineBox>(box)->text(); }
  core::Rgb StatusColour() { return BoxColour(Find("txt11CommandStatus")); }
  std::string StatusResult() {
    const std::string& text = main().StatusText();
    return text.substr(text.rfind('\n') + 1);
  }
  void ChooseTable(const char* table) { main().ChooseTable(table); }

  // Reads a flex bit of the global table and returns its state text.
  std::string ReadFlexBit(const char* number) {
    ChooseTable("SEEM_GLOBAL_FLEX_TABLE");
    Type("txt11FlexBitNo", number);
    Click("cmd11Rdelem");
    return Text("txt11BitStatus");
  }

  // Writes hex data to the four bytes of a feature value through the STELEM
  // frame, as the person does, and reads them back.
  void ChooseFeatureValue() {
    ChooseTable("SEEM_GLOBAL_FEATURE_VALUE_NVM");
    Type("txt11FlexBitNo", "");
    Type("txt11ElementID", "004E");
    Type("txt11RecordNo", "0001");
    Type("txt11Offset", "0010");
    Type("txt11Length", "0004");
  }
  void WriteFeatureValue(const std::string& data) {
    Find<MultiLineBox>("txt11Stelem")->setText(data);
    Click("cmd11Stelem");
  }
  std::string ReadFeatureValue() {
    Click("cmd11Rdelem");
    return Lines("txt11Rdelem");
  }

  corvel::testing::TempFolder registryFolder;
  corvel::testing::ScopedEnv registry{"CORVEL_REGISTRY",
                                      (registryFolder.path() / "registry.ini").string()};
  corvel::testing::ScopedEnv backend{"ZENLO_DEVICE_BACKEND", "simulated"};
  corvel::testing::ScopedEnv phonesEnv;
  RecordingSink sink;
  NotingWaiter waiter;
  RecordingOpener opener;
  std::optional<app::CommandThread> comm;
  ToolPorts ports;
  std::optional<int> ended;
  std::optional<Tool> tool;
};

// Looks in on the window thread every few milliseconds and, whenever a phone
// command is under way, counts the look and runs `during`.
class DuringCommands {
 public:
  DuringCommands(Tool& tool, std::function<void()> during) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this, &tool, during = std::move(during)] {
      if (!tool.gate.Busy()) return;
      ++looks;
      if (during) during();
    });
    timer_.start(10);
  }
  int looks = 0;

 private:
  QTimer timer_;
};

// Counts the paints of a widget that come while a phone command is under way.
class PaintsDuringCommands final : public QObject {
 public:
  PaintsDuringCommands(Tool& tool, QWidget* widget) : tool_(tool) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && tool_.gate.Busy()) ++paints;
    return false;
  }
  int paints = 0;

 private:
  Tool& tool_;
};

// The same steps over both drivers: flip a flex bit and read it back, write
// a feature value and read it back.
void FlexBitAndWriteRoundTrips(LiveTool& t) {
  const std::string before = t.ReadFlexBit("11");
  ASSERT_TRUE(before == "Enabled" || before == "Disabled") << t.main().StatusText();
  EXPECT_EQ(t.StatusColour(), kGreen);
  const char* flip = before == "Enabled" ? "cmd11Disable" : "cmd11Enable";
  ASSERT_TRUE(t.Find<QPushButton>(flip)->isEnabled());
  t.Click(flip);
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL");
  EXPECT_FALSE(t.Find<QPushButton>(flip)->isEnabled());
  EXPECT_EQ(t.ReadFlexBit("11"), before == "Enabled" ? "Disabled" : "Enabled");

  t.ChooseTable("SEEM_GLOBAL_FEATURE_VALUE_NVM");
  t.Type("txt11FlexBitNo", "");
  t.Type("txt11ElementID", "004E");
  t.Type("txt11RecordNo", "0001");
  t.Type("txt11Offset", "0010");
  t.Type("txt11Length", "0004");
  t.Find<MultiLineBox>("txt11Stelem")->setText("C0FFEE01");
  t.Click("cmd11Stelem");
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  EXPECT_TRUE(t.Find<QPushButton>("cmd11Stelem")->isEnabled());
  t.Click("cmd11Rdelem");
  EXPECT_EQ(t.Lines("txt11Rdelem"), "C0FFEE01");
  EXPECT_TRUE(t.sink.shown.empty()) << t.sink.shown.front().text;
}

TEST(DravikCommandsEndToEnd, FlexBitsWritesAndInformationOverTheLinkLibrary) {
  LiveTool t;
  FlexBitAndWriteRoundTrips(t);

  t.Click("cmd11IMEI");
  EXPECT_EQ(t.Text("txt11IMEI"), "49015420323751*");
  EXPECT_EQ(t.StatusColour(), kGreen);
  t.Click("cmd11Version");
  EXPECT_EQ(t.StatusResult(), "VERSION SUCCESSFUL") << t.main().StatusText();
  EXPECT_NE(t.Lines("txt11Version").find("CORVEL_SIM_R05.00.12"), std::string::npos)
      << t.Lines("txt11Version");
  t.Click("cmd11FlexVersion");
  EXPECT_EQ(t.Lines("txt11FlexVersion"), "FLEX_SIM_GSM_0512");
  EXPECT_TRUE(t.Find<QPushButton>("cmd11FlexVersion")->isEnabled());

  t.Click("cmd11Suspend");
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  t.Click("cmd11Normal");
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  EXPECT_TRUE(t.sink.shown.empty());
}

TEST(DravikCommandsEndToEnd, APhoneStatusByteShowsItsBoxAndRedLines) {
  LiveTool t;
  t.ChooseTable("SEEM_GLOBAL_FLEX_TABLE");
  t.Type("txt11ElementID", "0032");
  t.Type("txt11RecordNo", "0005");
  t.Type("txt11Length", "0001");
  t.Click("cmd11Rdelem");
  ASSERT_EQ(t.sink.shown.size(), 1u);
  EXPECT_EQ(t.sink.shown[0].text, "Bad Record Number");
  EXPECT_EQ(t.sink.shown[0].title, "ERROR");
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_EQ(t.StatusResult(), "COMMAND FAILED");
  // The reply had no data: the flex decode only beeps, both flips stay off.
  EXPECT_EQ(t.sink.beeps, 1);
  EXPECT_FALSE(t.Find<QPushButton>("cmd11Enable")->isEnabled());
  EXPECT_FALSE(t.Find<QPushButton>("cmd11Disable")->isEnabled());
  EXPECT_TRUE(t.Find<QPushButton>("cmd11Rdelem")->isEnabled());
}

TEST(DravikCommandsEndToEnd, ASilentPhoneGivesRedLinesAfterTheTimeOut) {
  LiveTool t;
  SwitchPhoneFault("no_answer");
  const auto start = std::chrono::steady_clock::now();
  t.Click("cmd11IMEI");
  // The 2 s time-out set on the object holds for the tool's commands, not
  // the library's 15 s: they run on the thread that set it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_EQ(t.StatusResult(), "COMMAND FAILED");
  // The empty reply line is explained on the line after it.
  EXPECT_NE(t.main().StatusText().find(
                "\r\nReturned from phone:\r\n"
                "(No reply came from the phone within the command time-out.)\r\n"),
            std::string::npos)
      << t.main().StatusText();
  EXPECT_EQ(t.Text("txt11IMEI"), "*");
  EXPECT_TRUE(t.Find<QPushButton>("cmd11IMEI")->isEnabled());
  SwitchPhoneFault("clear");
}

TEST(DravikCommandsEndToEnd, WhileAReplyIsSlowTheWindowsLiveAndTheResultShowsWhenItComes) {
  LiveTool t;
  auto* status = t.Find<MultiLineBox>("txt11CommandStatus");
  std::string shownDuring;
  DuringCommands watch(*t.tool, [&] { shownDuring = t.main().StatusText(); });
  PaintsDuringCommands paints(*t.tool, status->viewport());
  // The reply comes 1.5 s late, within the 2 s time-out.
  SwitchPhoneFault("delay=1500");
  SwitchPhoneFault("times=1");
  const std::string bit = t.ReadFlexBit("11");
  SwitchPhoneFault("clear");
  // Timers fired and the status box was drawn with the announcement while
  // the command waited (a 10 ms timer over 1.5 s: a generous lower bound).
  EXPECT_GE(watch.looks, 5);
  EXPECT_EQ(shownDuring.rfind("Sending RDELEM with RAW data: ", 0), 0u) << shownDuring;
  EXPECT_GT(paints.paints, 0);
  EXPECT_TRUE(bit == "Enabled" || bit == "Disabled") << t.main().StatusText();
  EXPECT_EQ(t.StatusColour(), kGreen);
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL");
  EXPECT_TRUE(t.sink.shown.empty());
}

TEST(DravikCommandsEndToEnd, ALateWriteReplyIsNotTakenForTheNextWritesAnswer) {
  LiveTool t;
  t.SetCmdTimeout(1.0f);
  t.ChooseFeatureValue();
  t.WriteFeatureValue("00000000");
  ASSERT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  // The phone stores the first value but answers after the time-out.
  SwitchPhoneFault("delay=1500");
  SwitchPhoneFault("times=1");
  t.WriteFeatureValue("C0FFEE01");
  EXPECT_EQ(t.StatusResult(), "COMMAND FAILED") << t.main().StatusText();
  // The next write never reaches the element: it must not be reported
  // stored, whatever comes late on the link.
  SwitchPhoneFault("clear");
  SwitchPhoneFault("no_answer");
  t.WriteFeatureValue("0BADF00D");
  SwitchPhoneFault("clear");
  EXPECT_EQ(t.StatusResult(), "COMMAND FAILED") << t.main().StatusText();
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_EQ(t.ReadFeatureValue(), "C0FFEE01") << t.main().StatusText();
  EXPECT_TRUE(t.sink.shown.empty()) << t.sink.shown.front().text;
}

TEST(DravikCommandsEndToEnd, ASecondClickDuringACommandIsRefused) {
  LiveTool t;
  SwitchPhoneFault("delay=300");
  bool clicked = false;
  // While the read waits on the phone, a click on a mode button arrives.
  DuringCommands watch(*t.tool, [&] {
    if (!clicked) {
      clicked = true;
      t.Click("cmd11Suspend");
    }
  });
  t.ReadFlexBit("1");
  SwitchPhoneFault("clear");
  EXPECT_TRUE(clicked);
  EXPECT_EQ(t.sink.beeps, 1);
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  EXPECT_EQ(t.main().StatusText().find("SUSPEND"), std::string::npos);
}

TEST(DravikCommandsEndToEnd, ClosingDuringACommandShutsTheDriverDownOnceItHasReturned) {
  // Installed before the link library starts, so its tray shows here.
  auto notifier = std::make_shared<corvel::notify::RecordingNotifier>();
  corvel::notify::install(notifier);
  {
    LiveTool t;
    ASSERT_TRUE(notifier->tray().has_value());
    bool closed = false;
    bool endedDuring = false;
    bool trayDuring = true;
    SwitchPhoneFault("delay=500");
    SwitchPhoneFault("times=1");
    DuringCommands watch(*t.tool, [&] {
      if (!closed) {
        closed = true;
        t.main().close();
      }
      endedDuring = endedDuring || t.ended.has_value();
      trayDuring = trayDuring && notifier->tray().has_value();
    });
    const std::string bit = t.ReadFlexBit("1");
    SwitchPhoneFault("clear");
    ASSERT_TRUE(closed);
    // The read ran to its end and showed its result; only then was the
    // driver shut down and the program ended.
    EXPECT_TRUE(bit == "Enabled" || bit == "Disabled") << t.main().StatusText();
    EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
    EXPECT_FALSE(endedDuring);
    EXPECT_TRUE(trayDuring);
    EXPECT_EQ(t.ended, 0);
    EXPECT_FALSE(notifier->tray().has_value());
  }
  corvel::notify::install(nullptr);
}

TEST(DravikCommandsEndToEnd, AFailureOnTheCommandThreadComesBackAsItsAutomationError) {
  LiveTool t;
  try {
    t.comm->Run(
        [](automation::Object& object) { automation::invoke(*object, "NoSuchMember", {}); });
    ADD_FAILURE() << "the call raised nothing";
  } catch (const automation::AutomationError& error) {
    EXPECT_EQ(error.number(), automation::err::NoSuchMember);
  }
  // The command thread goes on with the next command.
  t.Click("cmd11IMEI");
  EXPECT_EQ(t.Text("txt11IMEI"), "49015420323751*");
}

TEST(DravikCommandsEndToEnd, TheOtherDriverCarriesTheSameCommands) {
  LiveTool t;
  t.main().findChild<QAction*>("mnu11Kjw")->trigger();
  ASSERT_EQ(t.Text("txtMode"), "KJW USB");
  ASSERT_FALSE(t.ended);
  FlexBitAndWriteRoundTrips(t);
}

class DravikElementListEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(DravikElementListEndToEnd, SearchReadWriteAndReadBackFromTheList) {
  LiveTool t(GetParam());
  Form12& list = t.tool->elementList();
  t.Click("cmd113GAll");
  ASSERT_GT(list.findChild<QListWidget*>("lst12SelectTable")->count(), 10);
  list.findChild<QLineEdit*>("txtsearch")->setText("flex");
  list.findChild<QPushButton*>("Bsearch")->click();
  ASSERT_EQ(ToStd(list.findChild<QListWidget*>("lst12SelectTable")->currentItem()->text()),
            "SEEM_GLOBAL_FLEX_TABLE_FIRST_BYTES");
  list.findChild<QPushButton*>("cmd12Rdelem")->click();
  const std::string before = list.findChild<MultiLineBox*>("txt12Rdelem")->text();
  EXPECT_EQ(before.size(), 32u) << list.StatusText();
  const std::string written = "00112233445566778899AABBCCDDEEFF";
  list.findChild<MultiLineBox*>("txt12Stelem")->setText(written);
  list.findChild<QPushButton*>("cmd12Stelem")->click();
  EXPECT_EQ(list.StatusText().substr(list.StatusText().rfind('\n') + 1), "COMMAND SUCCESSFUL")
      << list.StatusText();
  list.findChild<QPushButton*>("cmd12Rdelem")->click();
  EXPECT_EQ(list.findChild<MultiLineBox*>("txt12Rdelem")->text(), written);
  EXPECT_TRUE(t.sink.shown.empty()) << t.sink.shown.front().text;
  list.findChild<QPushButton*>("cmd12Back")->click();
  EXPECT_TRUE(t.main().isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Phones, DravikElementListEndToEnd, ::testing::Values("control", "bulk"),
                         [](const auto& row) { return std::string(row.param); });

// Last in the file: the phone stays off for the rest of a run in one process.
TEST(DravikCommandsEndToEnd, PoweredOffThePhoneAnswersNothingAndReadsFailRed) {
  LiveTool t;
  t.Click("cmd11PowerOff");
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  EXPECT_EQ(t.ReadFlexBit("1"), "");
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_EQ(t.StatusResult(), "COMMAND FAILED");
  EXPECT_TRUE(t.Find<QPushButton>("cmd11Rdelem")->isEnabled());
  for (const auto& box : t.sink.shown) EXPECT_NE(box.text, core::kUnforeseenError);
}

}  // namespace
}  // namespace dravik::windows
