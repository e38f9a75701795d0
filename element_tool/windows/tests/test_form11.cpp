// The main window driven offscreen on recorders: the load, the table choice,
// Clear All, Reset, the technology and driver menus, the number base, Exit.
#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <fstream>

#include "corvel/testing/scoped.h"

#include "dravik/windows/frm_help.h"
#include "dravik/windows/tree.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

using testing::ToolFixture;
using Strings = std::vector<std::string>;

// Colour the status box shows after a load and after Clear All.
constexpr core::Rgb kGreen{0, 255, 0};

// Looks up a menu action by object name among the main window's descendants. The tests then
// trigger it as if the menu item were picked.
QAction* Item(ToolFixture& f, const char* name) { return f.main().findChild<QAction*>(name); }

// The visible one of the three element-list buttons.
std::string ShownListButton(ToolFixture& f) {
  // Names of visible buttons are joined with "+". Two shown at once gives e.g.
  // "cmd113GAll+cmd11GsmAll" and fails the single-name comparison; none shown gives an empty
  // string.
  std::string shown;
  for (const char* name : {"cmd113GAll", "cmd11GsmAll", "cmd11CDMAAll"}) {
    if (!f.Find<QPushButton>(name)->isHidden()) shown += shown.empty() ? name : std::string("+") + name;
  }
  return shown;
}

// Every action group in the main window must have exactly one checked action. Called after each
// menu change, so a choice that leaves two ticked or none is caught at once; the failure message
// names the group by its first action.
void ExpectOneCheckedPerGroup(ToolFixture& f) {
  for (QActionGroup* group : f.main().findChildren<QActionGroup*>()) {
    int checked = 0;
    for (QAction* action : group->actions()) checked += action->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1) << ToStd(group->actions().front()->objectName());
  }
}

TEST(DravikMainWindow, LoadClosesThePortSelectsTheLinkDriverAndPreparesTheControls) {
  // load=false keeps the fixture from running Form_Load, so the recorder's call list holds only
  // what this load sends.
  ToolFixture f({}, /*load=*/false);
  f.main().Form_Load();
  // The whole list is compared, so the order matters: the port is closed before the link driver is
  // set.
  EXPECT_EQ(f.comm.calls, (Strings{"CloseComPort", "SetCommMode ZENLOUSB"}));
  // The load's status ends in a full stop, unlike the "Mode USB" that Clear All and menu changes
  // leave.
  EXPECT_EQ(f.main().StatusText(), "Mode USB.");
  EXPECT_EQ(BoxColour(f.Find("txt11CommandStatus")), kGreen);
  EXPECT_EQ(f.Text("txtMode"), "ZENLO USB");
  EXPECT_EQ(f.Text("Text3"), "Mode: 3G");
  EXPECT_EQ(ShownListButton(f), "cmd113GAll");
  for (const char* name : {"cmd11Version", "cmd11IMEI", "cmd11FlexVersion", "cmd11Suspend",
                           "cmd11Normal", "cmd11Restart", "cmd11PowerOff", "cmd11Rdelem",
                           "cmd11Stelem", "cmd11GsmAll", "cmd113GAll", "cmdViewFiles"}) {
    EXPECT_TRUE(f.Find<QPushButton>(name)->isEnabled()) << name;
  }
  // Flip buttons stay disabled until a read gives them a byte to write. The CDMA list button stays
  // disabled until CDMA is chosen.
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Enable")->isEnabled());
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Disable")->isEnabled());
  EXPECT_FALSE(f.Find<QPushButton>("cmd11CDMAAll")->isEnabled());
  EXPECT_EQ(ToStd(f.Find<QComboBox>("cmb11SelectTable")->currentText()), "SEEM_GLOBAL_FLEX_TABLE");
  EXPECT_FALSE(f.Find("frm11FlexBitStatus")->isHidden());
  EXPECT_TRUE(f.Find("frm11Stelem")->isHidden());
  EXPECT_TRUE(Item(f, "mnu113G")->isChecked());
  EXPECT_TRUE(Item(f, "mnu11Zenlo")->isChecked());
  EXPECT_TRUE(Item(f, "mnu11USB")->isChecked());
  ExpectOneCheckedPerGroup(f);
}

TEST(DravikMainWindow, WindowHasTheCaptionSizeAndNamedControls) {
  ToolFixture f;
  EXPECT_EQ(ToStd(f.main().windowTitle()), "Corvel Tool v5.0");
  EXPECT_EQ(f.main().size(), QSize(802, 576));
  // Equal minimum and maximum sizes mean the window cannot be resized.
  EXPECT_EQ(f.main().minimumSize(), f.main().maximumSize());
  EXPECT_TRUE(f.main().font().bold());
  const std::pair<const char*, const char*> captions[] = {
      {"cmd11Suspend", "&Suspend"},     {"cmd11Normal", "&Normal"},
      {"cmd11Restart", "&Restart"},     {"cmd11PowerOff", "&Power Off"},
      {"cmd11Rdelem", "RDE&LEM"},       {"cmd11Enable", "&Enable"},
      {"cmd11Disable", "&Disable"},     {"cmd11Stelem", "&STELEM"},
      {"cmd11FlexVersion", "&Get"},     {"cmd11IMEI", "&IMEI"},
      {"cmd11Version", "&Version"},     {"cmdViewFiles", "Vie&w FS Files"},
      {"cmd11Clear", "&Clear All"},     {"cmdNew", "Rese&t Tool"},
      {"cmd113GAll", "All 3G Seem Elements"},
      {"cmd11GsmAll", "All GSM Seem Elements"},
      {"cmd11CDMAAll", "All CDMA Seem Elements"}};
  for (const auto& [name, caption] : captions) {
    // The ASSERT stops at a missing button before the caption check dereferences it.
    ASSERT_NE(f.Find<QPushButton>(name), nullptr) << name;
    EXPECT_EQ(ToStd(f.Find<QPushButton>(name)->text()), caption);
  }
  EXPECT_EQ(ToStd(f.Find<QRadioButton>("opt11Hex")->text()), "Hex ");
  EXPECT_EQ(ToStd(f.Find<QRadioButton>("opt11Decimal")->text()), "Decimal ");
  EXPECT_TRUE(f.Find<QLineEdit>("txt11ElementID")->isReadOnly());
  EXPECT_TRUE(f.Find<QLineEdit>("txt11RecordNo")->isReadOnly());
  EXPECT_FALSE(f.Find<QLineEdit>("txt11Offset")->isReadOnly());
  EXPECT_TRUE(f.Find<MultiLineBox>("txt11CommandStatus")->isReadOnly());
  EXPECT_FALSE(f.Find<MultiLineBox>("txt11Stelem")->isReadOnly());
  EXPECT_EQ(ToStd(f.Find<QLineEdit>("txt11FlexBitNo")->toolTip()),
            "Enter the Number refering fdf file");
  // Ten table names, chosen from the fixed list only.
  EXPECT_EQ(f.Find<QComboBox>("cmb11SelectTable")->count(), 10);
  EXPECT_FALSE(f.Find<QComboBox>("cmb11SelectTable")->isEditable());
}

TEST(DravikMainWindow, TypingLimitsBindThePersonButNotTheTool) {
  ToolFixture f;
  auto* offset = f.Find<QLineEdit>("txt11Offset");
  offset->clear();
  QTest::keyClicks(offset, "12345");
  // Keyboard entry stops at four characters; the fifth keystroke is dropped.
  EXPECT_EQ(f.Text("txt11Offset"), "1234");
  // Text set by code is not cut. A conversion can need more digits, as 70000 decimal becomes
  // "11170" in the number-base test.
  offset->setText("11170");
  EXPECT_EQ(f.Text("txt11Offset"), "11170");
  auto* flexBit = f.Find<QLineEdit>("txt11FlexBitNo");
  QTest::keyClicks(flexBit, "123456");
  EXPECT_EQ(f.Text("txt11FlexBitNo"), "1234");
}

TEST(DravikMainWindow, StatusBoxKeepsCrLfInItsText) {
  ToolFixture f;
  // StatusText hands back the text with its CR LF pairs as given.
  f.main().SetStatus({255, 0, 0}, "Sent RAW Data: 01\r\nCOMMAND FAILED");
  EXPECT_EQ(f.main().StatusText(), "Sent RAW Data: 01\r\nCOMMAND FAILED");
  // The widget itself shows each CR LF as a single line break.
  EXPECT_EQ(ToStd(f.Find<MultiLineBox>("txt11CommandStatus")->toPlainText()),
            "Sent RAW Data: 01\nCOMMAND FAILED");
}

TEST(DravikMainWindow, TableChoiceSwitchesFramesAndEmptiesTheBoxes) {
  ToolFixture f;
  auto* combo = f.Find<QComboBox>("cmb11SelectTable");
  f.Find<QLineEdit>("txt11Offset")->setText("000C");
  f.Find<MultiLineBox>("txt11Stelem")->setText("0102");
  f.Find<QPushButton>("cmd11Enable")->setEnabled(true);
  f.Find<QPushButton>("cmd11Disable")->setEnabled(true);

  // Qt emits activated only on a user's choice, not on setCurrentIndex, so the test emits it to
  // run the window's handler.
  combo->setCurrentIndex(3);  // a feature table
  emit combo->activated(3);
  EXPECT_TRUE(f.Find("frm11FlexBitStatus")->isHidden());
  EXPECT_FALSE(f.Find("frm11Stelem")->isHidden());
  // Address boxes reset to zero in the current base: "0000" in hex here, "0" after Decimal is
  // chosen below.
  EXPECT_EQ(f.Text("txt11Offset"), "0000");
  EXPECT_EQ(f.Lines("txt11Stelem"), "");
  // A flip button left enabled would write a byte that was never read.
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Enable")->isEnabled());
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Disable")->isEnabled());

  // Switching to decimal before the second choice shows that the reset follows the active base.
  f.Find<QRadioButton>("opt11Decimal")->click();
  combo->setCurrentIndex(5);  // SEEM_LOCAL_FLEX_TABLE
  emit combo->activated(5);
  EXPECT_FALSE(f.Find("frm11FlexBitStatus")->isHidden());
  EXPECT_TRUE(f.Find("frm11Stelem")->isHidden());
  for (const char* box : {"txt11ElementID", "txt11RecordNo", "txt11Offset", "txt11Length"}) {
    EXPECT_EQ(f.Text(box), "0") << box;
  }
  // Choosing a table only changes the form; nothing is sent to the phone.
  EXPECT_TRUE(f.comm.calls.empty());
}

TEST(DravikMainWindow, ClearAllEmptiesEveryBoxAndTheFileTree) {
  ToolFixture f;
  // Every box is filled before Clear All so each can be seen to empty.
  for (const char* box : {"txt11FlexBitNo", "txt11FlexingData", "txt11IMEI", "txt11BitStatus"}) {
    f.Find<QLineEdit>(box)->setText("12");
  }
  for (const char* box : {"txt11FlexVersion", "txt11Rdelem", "txt11Stelem", "txt11Version"}) {
    f.Find<MultiLineBox>(box)->setText("AB\r\nCD");
  }
  f.Find<QLineEdit>("txt11Length")->setText("0004");
  f.main().SetStatus({255, 0, 0}, "COMMAND FAILED");
  f.Find<QPushButton>("cmd11Enable")->setEnabled(true);
  std::string path = "/a/b";
  // One path gives one top-level tree item. It is asserted so that the emptied tree is a real
  // change.
  f.tool->tree().AddPathToTree(path);
  auto* files = f.tool->tree().findChild<QTreeWidget*>("tvwFiles");
  ASSERT_EQ(files->topLevelItemCount(), 1);

  QTest::mouseClick(f.Find<QPushButton>("cmd11Clear"), Qt::LeftButton);
  for (const char* box : {"txt11FlexBitNo", "txt11FlexingData", "txt11IMEI", "txt11BitStatus"}) {
    EXPECT_EQ(f.Text(box), "") << box;
  }
  for (const char* box : {"txt11FlexVersion", "txt11Rdelem", "txt11Stelem", "txt11Version"}) {
    EXPECT_EQ(f.Lines(box), "") << box;
  }
  // Length goes back to "0000" rather than empty, unlike the other boxes.
  EXPECT_EQ(f.Text("txt11Length"), "0000");
  // Status returns to the mode text, without the load's full stop, and to green.
  EXPECT_EQ(f.main().StatusText(), "Mode USB");
  EXPECT_EQ(BoxColour(f.Find("txt11CommandStatus")), kGreen);
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Enable")->isEnabled());
  EXPECT_EQ(files->topLevelItemCount(), 0);
  EXPECT_FALSE(files->isEnabled());
  EXPECT_TRUE(f.comm.calls.empty());
}

// One menu path and the state it must leave: the Text3 caption, the one visible list button, and
// whether the files frame and its View button are enabled.
struct TechnologyRow {
  const char* name;
  std::vector<const char*> items;  // menu items chosen in order
  const char* text3;
  const char* listButton;
  // Across the rows, only picking 3G turns the frame off, and CDMA leaves it as it was. So CDMA at
  // start, with the frame on after the load, gives true; CDMA after 3G gives false.
  bool fsacFrameEnabled;
};

class DravikTechnologyMenus : public ::testing::TestWithParam<TechnologyRow> {};

TEST_P(DravikTechnologyMenus, EachChoiceSetsTheModeTheListButtonAndTheFilesFrame) {
  const TechnologyRow& row = GetParam();
  ToolFixture f;
  for (const char* item : row.items) {
    Item(f, item)->trigger();
    // The group check runs after every step, not only the last.
    ExpectOneCheckedPerGroup(f);
  }
  EXPECT_EQ(f.Text("Text3"), row.text3);
  EXPECT_EQ(ShownListButton(f), row.listButton);
  EXPECT_EQ(f.Find("frmFSAC")->isEnabled(), row.fsacFrameEnabled);
  EXPECT_TRUE(f.Find<QPushButton>("cmdViewFiles")->isEnabled() == row.fsacFrameEnabled);
  // Technology changes never touch the driver: status is the plain mode text and the recorder
  // stays empty.
  EXPECT_EQ(f.main().StatusText(), "Mode USB");
  EXPECT_TRUE(f.comm.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Transitions, DravikTechnologyMenus,
    ::testing::Values(
        TechnologyRow{"ThreeG", {"mnu113G"}, "Mode: 3G", "cmd113GAll", false},
        TechnologyRow{"Gsm", {"mnu11GSM"}, "Mode: GSM", "cmd11GsmAll", true},
        TechnologyRow{"CdmaAtStart", {"mnu11CDMA"}, "Mode: CDMA", "cmd11CDMAAll", true},
        TechnologyRow{"CdmaAfter3G", {"mnu113G", "mnu11CDMA"}, "Mode: CDMA", "cmd11CDMAAll", false},
        TechnologyRow{"CdmaAfterGsm", {"mnu11GSM", "mnu11CDMA"}, "Mode: CDMA", "cmd11CDMAAll", true},
        TechnologyRow{"GsmAfter3G", {"mnu113G", "mnu11GSM"}, "Mode: GSM", "cmd11GsmAll", true},
        TechnologyRow{"ThreeGTwice", {"mnu113G", "mnu113G"}, "Mode: 3G", "cmd113GAll", false}),
    testing::kRowName);

TEST(DravikMainWindow, CdmaEnablesItsListButtonAndResetKeepsTheTechnology) {
  ToolFixture f;
  Item(f, "mnu11CDMA")->trigger();
  EXPECT_TRUE(f.Find<QPushButton>("cmd11CDMAAll")->isEnabled());
  EXPECT_TRUE(f.main().IsCdma());
  Item(f, "mnu11GSM")->trigger();
  // Reset reloads but keeps GSM: the caption, the list button and the menu tick all survive.
  QTest::mouseClick(f.Find<QPushButton>("cmdNew"), Qt::LeftButton);
  EXPECT_EQ(f.Text("Text3"), "Mode: GSM");
  EXPECT_EQ(ShownListButton(f), "cmd11GsmAll");
  EXPECT_TRUE(Item(f, "mnu11GSM")->isChecked());
  ExpectOneCheckedPerGroup(f);
}

TEST(DravikMainWindow, DriverMenusShutTheDriverDownAndResetReturnsToTheLinkDriver) {
  ToolFixture f;
  Item(f, "mnu11Kjw")->trigger();
  // A driver menu shuts USB down first, unlike the load and Reset, which close the port.
  EXPECT_EQ(f.comm.calls, (Strings{"USB_Shutdown", "SetCommMode KJWUSB"}));
  EXPECT_EQ(f.Text("txtMode"), "KJW USB");
  EXPECT_TRUE(Item(f, "mnu11Kjw")->isChecked());
  ExpectOneCheckedPerGroup(f);

  f.comm.calls.clear();
  QTest::mouseClick(f.Find<QPushButton>("cmdNew"), Qt::LeftButton);
  EXPECT_EQ(f.comm.calls, (Strings{"CloseComPort", "SetCommMode ZENLOUSB"}));
  EXPECT_EQ(f.Text("txtMode"), "ZENLO USB");
  EXPECT_TRUE(Item(f, "mnu11Zenlo")->isChecked());
  ExpectOneCheckedPerGroup(f);

  f.comm.calls.clear();
  // Picking the driver already in use still shuts down and sets it again.
  Item(f, "mnu11Zenlo")->trigger();
  EXPECT_EQ(f.comm.calls, (Strings{"USB_Shutdown", "SetCommMode ZENLOUSB"}));
}

TEST(DravikMainWindow, ADriverThatCannotStartIsShownAndEndsTheProgram) {
  ToolFixture f;
  // The error is tied to the exact call text, so only that call fails.
  f.comm.failures.emplace("SetCommMode KJWUSB",
                          corvel::automation::AutomationError(53, "File not found: libKJWInterface.so"));
  Item(f, "mnu11Kjw")->trigger();
  ASSERT_EQ(f.sink.shown.size(), 1u);
  EXPECT_EQ(f.sink.shown[0].title, "ERROR");
  EXPECT_NE(f.sink.shown[0].text.find("53"), std::string::npos);
  EXPECT_NE(f.sink.shown[0].text.find("libKJWInterface.so"), std::string::npos);
  EXPECT_EQ(f.sink.shown[0].icon, core::MessageIcon::Critical);
  // The dialog comes first, then exactly one end request is counted.
  EXPECT_EQ(f.ended, 1);
}

TEST(DravikMainWindow, ALoadThatCannotBindTheLinkLibraryShowsTheErrorAndEnds) {
  ToolFixture f({}, /*load=*/false);
  // The error carries only a code, and the dialog must still show it.
  f.comm.failures.emplace("SetCommMode ZENLOUSB", corvel::automation::AutomationError(48));
  f.main().Form_Load();
  ASSERT_EQ(f.sink.shown.size(), 1u);
  EXPECT_NE(f.sink.shown[0].text.find("48"), std::string::npos);
  EXPECT_EQ(f.ended, 1);
  // Nothing of the load after the failing call runs.
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Version")->isEnabled());
}

TEST(DravikMainWindow, ExitAndClosingShutTheDriverDownThenEnd) {
  {
    ToolFixture f;
    Item(f, "mnu11Exit")->trigger();
    // Exit sends only the shutdown, and the end counter stays at zero, unlike the driver-failure
    // path above.
    EXPECT_EQ(f.comm.calls, (Strings{"USB_Shutdown"}));
    EXPECT_EQ(f.ended, 0);
  }
  {
    ToolFixture f;
    // Closing the window takes the same route as the Exit item.
    f.main().close();
    EXPECT_EQ(f.comm.calls, (Strings{"USB_Shutdown"}));
    EXPECT_EQ(f.ended, 0);
  }
}

TEST(DravikMainWindow, ClosingDuringACommandEndsOnceTheCommandHasReturned) {
  ToolFixture f;
  {
    // While the gate is held a command counts as running. Enter returns a hold that is true only
    // when it got the gate.
    auto hold = f.tool->gate.Enter();
    ASSERT_TRUE(hold);
    f.main().close();
    // Both the close and the driver menu are held back: nothing is sent and the program has not
    // ended.
    Item(f, "mnu11Kjw")->trigger();
    EXPECT_TRUE(f.comm.calls.empty());
    EXPECT_FALSE(f.ended);
    // A second Enter fails while the first hold lives, so no other command can start.
    EXPECT_FALSE(f.tool->gate.Enter());
  }
  // Leaving the scope releases the hold, and the deferred close then runs its shutdown.
  EXPECT_EQ(f.comm.calls.front(), "USB_Shutdown");
  EXPECT_EQ(f.ended, 0);
  // Once the end was asked for, nothing more reaches the phone.
  EXPECT_EQ(f.comm.calls.size(), 1u);
}

TEST(DravikMainWindow, ResetDuringACommandLoadsOnceTheCommandHasReturned) {
  ToolFixture f;
  // A command runs first, so the status box holds its text and the recorder its call before Reset
  // is pressed.
  f.Find<QPushButton>("cmd11Suspend")->click();
  const std::string status = f.Lines("txt11CommandStatus");
  {
    auto hold = f.tool->gate.Enter();
    ASSERT_TRUE(hold);
    f.Find<QPushButton>("cmdNew")->click();
    // The port is not closed under the command, nor its status overwritten.
    EXPECT_TRUE(f.comm.calls.size() == 1 && f.comm.calls[0].starts_with("TESTCMD SUSPEND"));
    EXPECT_EQ(f.Lines("txt11CommandStatus"), status);
  }
  // After release, Reset runs as a load: the port is closed, the link driver is set and the status
  // is replaced.
  EXPECT_EQ(f.comm.calls, (Strings{f.comm.calls[0], "CloseComPort", "SetCommMode ZENLOUSB"}));
  EXPECT_EQ(f.Lines("txt11CommandStatus"), "Mode USB.");
}

TEST(DravikMainWindow, NumberBaseConvertsTheBoxesBothWays) {
  ToolFixture f;
  // Fills the four address boxes in the order ElementID, RecordNo, Offset, Length.
  auto set = [&](const Strings& texts) {
    const char* boxes[] = {"txt11ElementID", "txt11RecordNo", "txt11Offset", "txt11Length"};
    for (int i = 0; i < 4; ++i) f.Find<QLineEdit>(boxes[i])->setText(QString::fromStdString(texts[i]));
  };
  auto boxes = [&] {
    return Strings{f.Text("txt11ElementID"), f.Text("txt11RecordNo"), f.Text("txt11Offset"),
                   f.Text("txt11Length")};
  };
  set({"0000", "0001", "c", "0001"});
  // Hex to decimal: "c" becomes 12, and leading zeros go, so "0001" gives "1".
  f.Find<QRadioButton>("opt11Decimal")->click();
  EXPECT_EQ(boxes(), (Strings{"0", "1", "12", "1"}));
  EXPECT_EQ(TypingLimit(f.Find<QLineEdit>("txt11RecordNo")), 5);

  set({"50", "1", "70000", "1"});
  f.Find<QRadioButton>("opt11Hex")->click();
  // Decimal to hex pads to four digits, so 50 becomes "0032". 70000 needs five digits and stays
  // "11170".
  EXPECT_EQ(boxes(), (Strings{"0032", "0001", "11170", "0001"}));
  // In hex the element ID takes five typed characters and the offset four.
  EXPECT_EQ(TypingLimit(f.Find<QLineEdit>("txt11ElementID")), 5);
  EXPECT_EQ(TypingLimit(f.Find<QLineEdit>("txt11Offset")), 4);

  // A box that holds no decimal number keeps Decimal and every box as it is.
  f.Find<QRadioButton>("opt11Decimal")->click();
  set({"50", "1", "Error", "1"});
  f.Find<QRadioButton>("opt11Hex")->click();
  // One bad box stops the whole conversion: no box changes, Decimal stays checked and one ERROR
  // dialog appears.
  EXPECT_EQ(boxes(), (Strings{"50", "1", "Error", "1"}));
  EXPECT_TRUE(f.Find<QRadioButton>("opt11Decimal")->isChecked());
  ASSERT_EQ(f.sink.shown.size(), 1u);
  EXPECT_EQ(f.sink.shown[0].title, "ERROR");

  // Choosing the chosen option changes nothing.
  set({"50", "1", "12", "1"});
  // Decimal is already checked, so the click converts nothing.
  f.Find<QRadioButton>("opt11Decimal")->click();
  EXPECT_EQ(boxes(), (Strings{"50", "1", "12", "1"}));
}

TEST(DravikMainWindow, CdmaLeavesTheElementIdUnpaddedOnTheWayToHex) {
  ToolFixture f;
  Item(f, "mnu11CDMA")->trigger();
  f.Find<QRadioButton>("opt11Decimal")->click();
  f.Find<QLineEdit>("txt11ElementID")->setText("50");
  f.Find<QRadioButton>("opt11Hex")->click();
  // Under CDMA the element ID is not padded: 50 gives "32", not "0032".
  EXPECT_EQ(f.Text("txt11ElementID"), "32");
}

TEST(DravikMainWindow, AboutDisablesTheMainWindowUntilClose) {
  ToolFixture f;
  Item(f, "mnu11About")->trigger();
  auto& help = f.tool->help();
  EXPECT_TRUE(help.isVisible());
  auto* close = help.findChild<QPushButton*>("cmdClose");
  EXPECT_TRUE(close->isVisible());
  // The main window is disabled while About is open, and its Close button enables it again.
  EXPECT_FALSE(f.main().isEnabled());
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(help.isVisible());
  EXPECT_TRUE(f.main().isEnabled());
}

TEST(DravikMainWindow, SplashShowsForOneSecondWithoutCaptionOrClose) {
  ToolFixture f({}, /*load=*/false);
  auto& help = f.tool->help();
  bool visibleDuringWait = false;
  f.waiter.waits.clear();
  // onWait runs inside the fixture's wait and records whether the splash is visible at that
  // moment.
  f.waiter.onWait = [&] { visibleDuringWait = help.isVisible(); };
  help.ShowSplash();
  EXPECT_TRUE(visibleDuringWait);
  // Exactly one wait of one second, and the splash is hidden once it ends.
  EXPECT_EQ(f.waiter.waits, (std::vector<double>{1.0}));
  EXPECT_FALSE(help.isVisible());
  EXPECT_TRUE(help.windowTitle().isEmpty());
  EXPECT_TRUE(help.findChild<QPushButton*>("cmdClose")->isHidden());
}

TEST(DravikMainWindow, UserManualOpensTheProgramFoldersCopyOrSaysItIsMissing) {
  // The temporary folder serves as the program folder given to the fixture.
  corvel::testing::TempFolder folder;
  {
    ToolFixture f(folder.path());
    Item(f, "mnu11UserManual")->trigger();
    // With the file missing, nothing is opened and one message names the file.
    EXPECT_TRUE(f.opener.opened.empty());
    ASSERT_EQ(f.sink.shown.size(), 1u);
    EXPECT_NE(f.sink.shown[0].text.find(kUserManualFile), std::string::npos);
  }
  {
    // The file is written before the fixture is built.
    std::ofstream(folder.path() / kUserManualFile) << "<html></html>";
    ToolFixture f(folder.path());
    Item(f, "mnu11UserManual")->trigger();
    EXPECT_EQ(f.opener.opened, (std::vector<std::filesystem::path>{folder.path() / kUserManualFile}));
    EXPECT_TRUE(f.sink.shown.empty());
    // result=false makes the opener report failure, which also gives one message.
    f.opener.result = false;
    Item(f, "mnu11UserManual")->trigger();
    EXPECT_EQ(f.sink.shown.size(), 1u);
  }
}

}  // namespace
}  // namespace dravik::windows
