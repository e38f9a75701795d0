// The windows as a keyboard or screen-reader user meets them, and how they
// sit among each other: Tab through every control in reading order, each
// control named as its label says, secondary windows belonging to the window
// that opens them, the splash/About window without anything a window
// manager would draw.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dravik/windows/form12.h"
#include "dravik/windows/frm_help.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tree.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

using testing::ToolFixture;

std::string AccessibleName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? ToStd(face->text(QAccessible::Name)) : std::string();
}

// What a screen reader announces a combo box by: its name is its current
// item, so the label comes by the "labelled by" relation.
std::string LabelName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  if (face == nullptr) return {};
  const auto labels = face->relations(QAccessible::Label);
  return labels.isEmpty() ? std::string() : ToStd(labels.front().first->text(QAccessible::Name));
}

// Gives `window` the keyboard focus at `start`, as a click on it would.
void FocusAt(QWidget& window, QWidget* start) {
  window.show();
  window.raise();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  start->setFocus(Qt::MouseFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), start);
}

// The object names Tab visits from `start` until it comes back there.
std::vector<std::string> TabRound(QWidget& window, QWidget* start) {
  FocusAt(window, start);
  std::vector<std::string> visited{ToStd(start->objectName())};
  for (int i = 0; i < 100; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (now == nullptr || now == start) break;
    visited.push_back(ToStd(now->objectName()));
  }
  return visited;
}

struct MultiLineCase {
  const char* name;
  const char* window;  // "main", "list" or "tree"
};

class TabLeavesTheMultiLineBox : public ::testing::TestWithParam<MultiLineCase> {};

TEST_P(TabLeavesTheMultiLineBox, AndTypesNothing) {
  ToolFixture f;
  QWidget* window = &f.main();
  if (std::string(GetParam().window) == "list") window = &f.tool->elementList();
  if (std::string(GetParam().window) == "tree") window = &f.tool->tree();
  // The write frame shows for a table without flex bits.
  f.main().ChooseTable("SEEM_GLOBAL_FEATURE_VALUE_NVM");
  auto* box = window->findChild<MultiLineBox*>(GetParam().name);
  ASSERT_NE(box, nullptr);
  box->setText("00\r\n11");
  FocusAt(*window, box);
  QTest::keyClick(box, Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), box);
  EXPECT_EQ(box->text(), "00\r\n11");
  window->hide();
}

INSTANTIATE_TEST_SUITE_P(Boxes, TabLeavesTheMultiLineBox,
                         ::testing::Values(MultiLineCase{"txt11CommandStatus", "main"},
                                           MultiLineCase{"txt11Rdelem", "main"},
                                           MultiLineCase{"txt11Stelem", "main"},
                                           MultiLineCase{"txt11FlexVersion", "main"},
                                           MultiLineCase{"txt11Version", "main"},
                                           MultiLineCase{"txt12CommandStatus", "list"},
                                           MultiLineCase{"txt12Rdelem", "list"},
                                           MultiLineCase{"txt12Stelem", "list"},
                                           MultiLineCase{"txtSelectedFile", "tree"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DravikTabOrder, TheMainWindowIsReadLeftColumnRightColumnBottomRow) {
  ToolFixture f;
  // A table without flex bits: the write frame is shown, the flex frame not.
  f.main().ChooseTable("SEEM_GLOBAL_FEATURE_VALUE_NVM");
  const std::vector<std::string> reading = {"txt11CommandStatus",
                                            "cmd11Suspend",
                                            "cmd11Normal",
                                            "cmd11Restart",
                                            "cmd11PowerOff",
                                            "cmb11SelectTable",
                                            "txt11FlexBitNo",
                                            "opt11Hex",
                                            "txt11ElementID",
                                            "txt11RecordNo",
                                            "txt11Offset",
                                            "txt11Length",
                                            "cmd11Rdelem",
                                            "txt11Rdelem",
                                            "txt11Stelem",
                                            "cmd11Stelem",
                                            "cmd11FlexVersion",
                                            "txt11FlexVersion",
                                            "cmd11IMEI",
                                            "txt11IMEI",
                                            "cmd11Version",
                                            "txt11Version",
                                            "cmdViewFiles",
                                            "cmd113GAll",
                                            "cmd11Clear",
                                            "cmdNew",
                                            "Text3",
                                            "txtMode",
                                            "Text1",
                                            "Text2"};
  EXPECT_EQ(TabRound(f.main(), f.Find("txt11CommandStatus")), reading);
  f.main().hide();
}

TEST(DravikTabOrder, TheElementListIsReadDetailsWriteThenTheList) {
  ToolFixture f;
  Form12& list = f.tool->elementList();
  const std::vector<std::string> reading = {
      "txt12CommandStatus", "txt12ElementID",   "txt12RecordNo", "txt12Offset",  "txt12Length",
      "opt12Hex",           "cmd12Rdelem",      "txt12Rdelem",   "txt12Stelem",  "cmd12Stelem",
      "txtsearch",          "lst12SelectTable", "cmd12Restart",  "cmdFormClear", "cmd12Back"};
  EXPECT_EQ(TabRound(list, list.findChild<QWidget*>("txt12CommandStatus")), reading);
  list.hide();
}

TEST(DravikTabOrder, TheFileTreeIsReadSelectedFileButtonsTreeCount) {
  ToolFixture f;
  Tree& tree = f.tool->tree();
  const std::vector<std::string> reading = {"txtSelectedFile", "cmdSaveFile", "cmdClose",
                                            "tvwFiles", "txtNo"};
  EXPECT_EQ(TabRound(tree, tree.findChild<QWidget*>("txtSelectedFile")), reading);
  tree.hide();
}

// Every label that names a control gives it its text as the control's name,
// never the frame's title.
TEST(DravikAccessibleNames, EachControlIsNamedByItsLabel) {
  ToolFixture f;
  struct Named {
    QWidget* window;
    const char* control;
    std::string name;
  };
  QWidget* main = &f.main();
  QWidget* list = &f.tool->elementList();
  QWidget* tree = &f.tool->tree();
  const std::vector<Named> table = {
      {main, "txt11FlexBitNo", "Flex Bit Number:"},
      {main, "txt11ElementID", "Element ID:"},
      {main, "txt11RecordNo", "Record #:"},
      {main, "txt11Offset", "Offset:"},
      {main, "txt11Length", "Length:"},
      {main, "txt11Rdelem", "Present Data (in Hex):"},
      {main, "txt11BitStatus", "Status:"},
      {main, "txt11FlexingData", "Flexing data:"},
      {main, "txt11Stelem", "Enter the data to be written:"},
      {main, "txt11CommandStatus", "Command Status"},
      {main, "txt11FlexVersion", "FLEX Version"},
      {main, "txt11IMEI", "IMEI"},
      {main, "txt11Version", "VERSION"},
      {main, "Text3", "Technology"},
      {main, "txtMode", "Driver"},
      {main, "Text1", "Connection"},
      {main, "Text2", "User manual"},
      {list, "txt12ElementID", "Element ID:"},
      {list, "txt12RecordNo", "Record #:"},
      {list, "txt12Offset", "Offset:"},
      {list, "txt12Length", "Length:"},
      {list, "txt12Rdelem", "Present Data:"},
      {list, "txt12Stelem", "Enter the data to be written:"},
      {list, "txt12CommandStatus", "Command Status"},
      {list, "txtsearch", "Search"},
      {list, "lst12SelectTable", "Select Seem Element"},
      {tree, "txtSelectedFile", "Selected File"},
      {tree, "tvwFiles", "Files in the phone"},
      {tree, "txtNo", "Files found"},
  };
  for (const Named& n : table) {
    auto* control = n.window->findChild<QWidget*>(n.control);
    ASSERT_NE(control, nullptr) << n.control;
    EXPECT_EQ(AccessibleName(control), n.name) << n.control;
  }
  EXPECT_EQ(LabelName(main->findChild<QWidget*>("cmb11SelectTable")), "Select Seem Element");
  EXPECT_EQ(AccessibleName(f.tool->progress().findChild<QWidget*>("Text1")), "Progress");
  // A label whose text the tool changes names its box by the new text.
  auto* flexData = main->findChild<QLabel*>("lbl11FlexData");
  flexData->setText("Flexing data for bit 3:");
  EXPECT_EQ(AccessibleName(main->findChild<QWidget*>("txt11FlexingData")),
            "Flexing data for bit 3:");
}

// No box, list or tree of any window is left without a name of its own.
TEST(DravikAccessibleNames, NoInputControlGoesUnnamed) {
  ToolFixture f;
  for (QWidget* window : std::vector<QWidget*>{&f.main(), &f.tool->elementList(), &f.tool->tree(),
                                               &f.tool->progress()}) {
    std::vector<QWidget*> controls;
    for (auto* w : window->findChildren<QLineEdit*>()) controls.push_back(w);
    for (auto* w : window->findChildren<QPlainTextEdit*>()) controls.push_back(w);
    for (auto* w : window->findChildren<QComboBox*>()) controls.push_back(w);
    for (auto* w : window->findChildren<QTreeWidget*>()) controls.push_back(w);
    for (auto* w : window->findChildren<QListWidget*>()) {
      // The file tree's hidden lists are the save's storage, never shown.
      if (!w->isHidden()) controls.push_back(w);
    }
    for (QWidget* control : controls) {
      // Controls of the windows that belong to this one are theirs.
      if (control->window() != window) continue;
      // The combo box's own editor belongs to the box.
      if (qobject_cast<QComboBox*>(control->parentWidget())) continue;
      EXPECT_FALSE(AccessibleName(control).empty()) << ToStd(control->objectName());
    }
  }
}

TEST(DravikSecondaryWindows, BelongToTheMainWindowAndStayUsableWhileItIsDisabled) {
  ToolFixture f;
  Form11& main = f.main();
  const std::vector<QWidget*> secondary = {&f.tool->help(), &f.tool->progress(), &f.tool->tree(),
                                           &f.tool->elementList()};
  for (QWidget* window : secondary) {
    EXPECT_EQ(window->parentWidget(), &main) << ToStd(window->objectName());
    EXPECT_TRUE(window->isWindow()) << ToStd(window->objectName());
  }
  // About: the main window is disabled, the About window's Close is not.
  main.findChild<QAction*>("mnu11About")->trigger();
  EXPECT_FALSE(main.isEnabled());
  EXPECT_TRUE(f.tool->help().isEnabled());
  EXPECT_TRUE(f.tool->help().findChild<QPushButton*>("cmdClose")->isEnabled());
  f.tool->help().findChild<QPushButton*>("cmdClose")->click();
  EXPECT_TRUE(main.isEnabled());
  // The element list hides and disables the main window and stays usable.
  f.Find<QPushButton>("cmd11GsmAll")->click();
  Form12& list = f.tool->elementList();
  EXPECT_FALSE(main.isEnabled());
  EXPECT_TRUE(list.isVisible());
  EXPECT_TRUE(list.findChild<QPushButton*>("cmd12Back")->isEnabled());
  list.findChild<QPushButton*>("cmd12Back")->click();
  EXPECT_TRUE(main.isEnabled());
  EXPECT_FALSE(list.isVisible());
}

TEST(DravikSecondaryWindows, BoxesBelongToTheWindowShownInFront) {
  ToolFixture f;
  EXPECT_EQ(&f.tool->FrontWindow(), &f.main());
  f.Find<QPushButton>("cmd11GsmAll")->click();
  EXPECT_EQ(&f.tool->FrontWindow(), &f.tool->elementList());
  f.tool->elementList().findChild<QPushButton*>("cmd12Back")->click();
  f.tool->tree().show();
  EXPECT_EQ(&f.tool->FrontWindow(), &f.tool->tree());
  f.tool->tree().findChild<QPushButton*>("cmdClose")->click();
  EXPECT_EQ(&f.tool->FrontWindow(), &f.main());
}

TEST(DravikSplashAndAbout, HaveNoTitleBarNorControlBox) {
  ToolFixture f(/*folder=*/{}, /*load=*/false);
  frmHelp& help = f.tool->help();
  const Qt::WindowFlags flags = help.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowSystemMenuHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(help.windowTitle().isEmpty());
  help.ShowAbout();
  EXPECT_TRUE(help.windowFlags().testFlag(Qt::FramelessWindowHint));
  help.cmdClose_Click();
}

}  // namespace
}  // namespace dravik::windows
