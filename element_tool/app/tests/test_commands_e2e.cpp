// The main window's phone commands end to end: the real command library and
// link library (or the transport adapter) against the simulated phone, the
// windows drawn offscreen, clicks on the real buttons.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QAction>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>

#include "corvel/automation/dispatch.h"
#include "corvel/automation/server.h"
#include "corvel/messages/messages.h"
#include "corvel/process/process.h"
#include "corvel/sim/control.h"
#include "corvel/testing/scoped.h"
#include "dravik/core/element_commands.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/form12.h"
#include <QListWidget>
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
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << path;
  auto fn = SIM_CONTROL_ENTRY(handle, CorvelSimPhoneFault);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(fn(0, fault), 0);
  ::dlclose(handle);
}

// The tool on the real command object, created as the program creates it,
// with recorders for the boxes and waits. A short command time-out keeps a
// silent phone from holding a test up for long.
struct LiveTool {
  explicit LiveTool(const char* phones = "control") : phonesEnv("ZENLO_SIM_PHONES", phones) {
    corvel::process::LaunchRequest request;
    request.program = fs::path(CORVEL_BIN_DIR) / "regsvr";
    request.arguments = {"/s", (fs::path(CORVEL_BIN_DIR) / "libTalvix.so").string()};
    request.detached = false;
    const auto started = corvel::process::current()->launch(request);
    EXPECT_TRUE(started.ok());
    EXPECT_EQ(corvel::process::waitForExit(started.pid, std::chrono::seconds(60)), 0);
    object = automation::CreateObject("Talvix.CommZ3R");
    std::array<automation::Variant, 1> timeout{2.0f};
    automation::invoke(*object, "SetCmdTimeout", timeout);
    comm.emplace(object);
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
  ~LiveTool() {
    corvel::messages::setPumpHook({});
    comm->USB_Shutdown();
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

  corvel::testing::TempFolder registryFolder;
  corvel::testing::ScopedEnv registry{"CORVEL_REGISTRY",
                                      (registryFolder.path() / "registry.ini").string()};
  corvel::testing::ScopedEnv backend{"ZENLO_DEVICE_BACKEND", "simulated"};
  corvel::testing::ScopedEnv phonesEnv;
  RecordingSink sink;
  NotingWaiter waiter;
  RecordingOpener opener;
  automation::Object object;
  std::optional<AutomationCommandObject> comm;
  ToolPorts ports;
  std::optional<int> ended;
  std::optional<Tool> tool;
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
  t.Click("cmd11IMEI");
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_EQ(t.StatusResult(), "COMMAND FAILED");
  EXPECT_EQ(t.Text("txt11IMEI"), "*");
  EXPECT_TRUE(t.Find<QPushButton>("cmd11IMEI")->isEnabled());
  SwitchPhoneFault("clear");
}

TEST(DravikCommandsEndToEnd, ASecondClickDuringACommandIsRefused) {
  LiveTool t;
  SwitchPhoneFault("delay=300");
  bool clicked = false;
  // While the read waits on the phone, window events run: a click on a mode
  // button arrives then.
  corvel::messages::setPumpHook([&] {
    if (!clicked) {
      clicked = true;
      t.Click("cmd11Suspend");
    }
  });
  t.ReadFlexBit("1");
  corvel::messages::setPumpHook({});
  SwitchPhoneFault("clear");
  EXPECT_TRUE(clicked);
  EXPECT_EQ(t.sink.beeps, 1);
  EXPECT_EQ(t.StatusResult(), "COMMAND SUCCESSFUL") << t.main().StatusText();
  EXPECT_EQ(t.main().StatusText().find("SUSPEND"), std::string::npos);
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
