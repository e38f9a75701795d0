// The element-list window offscreen on recorders: opening, the list click,
// search and Find Next, the read's checks, Restart, Return to Main and the
// window closed by its frame.
#include <QAction>
#include <QListWidget>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <fstream>

#include "corvel/testing/scoped.h"
#include "dravik/core/element_commands.h"
#include "dravik/core/report.h"
#include "dravik/windows/form12.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

using testing::ToolFixture;
using Strings = std::vector<std::string>;

// Builds a temporary folder whose GSM_Formatted.txt holds six CRLF lines: one blank, one whose
// name has a suffix in parentheses, and one whose second field has a letter O in place of a digit.
// These lines exercise the list's row skipping, name cutting and parse failure.
struct ListFixture {
  ListFixture() {
    // Binary mode writes the \r\n endings exactly as given, so the window's reader meets CRLF
    // lines.
    std::ofstream(folder.path() / "GSM_Formatted.txt", std::ios::binary)
        << "SEEM_GLOBAL_FLEX_TABLE_FIRST_BYTES,50,1,0,16\r\n"
           "ELEMENT_A,294,1,0,64\r\n"
           "\r\n"
           "ELEMENT_B (old),12,1,4,2\r\n"
           "SEEM_LOCAL_FLEX_BYTE,294,1,3,1\r\n"
           "BROKEN,5O,1,0,1\r\n";
  }
  Form12& list() { return f.tool->elementList(); }
  QListWidget* items() { return list().findChild<QListWidget*>("lst12SelectTable"); }
  std::string Box(const char* name) { return ToStd(list().findChild<QLineEdit*>(name)->text()); }
  // Gives Element ID, Record No, Offset and Length in that order, the order of every Strings
  // literal compared against it below.
  Strings Boxes() {
    return {Box("txt12ElementID"), Box("txt12RecordNo"), Box("txt12Offset"), Box("txt12Length")};
  }
  // Chooses the row and then calls the click handler itself, as a click on the list would.
  void Click(int row) {
    items()->setCurrentRow(row);
    list().lst12SelectTable_Click();
  }
  void Press(const char* button) { list().findChild<QPushButton*>(button)->click(); }

  // folder must stay declared before f: members are built in declaration order, and f is handed
  // folder.path().
  corvel::testing::TempFolder folder;
  ToolFixture f{folder.path()};
};

TEST(DravikElementListWindow, OpeningListsTheFileAndAClickFillsTheBoxes) {
  ListFixture l;
  l.f.Find<QPushButton>("cmd11GsmAll")->click();
  EXPECT_EQ(ToStd(l.list().windowTitle()), "GSM All Seem Elements");
  EXPECT_TRUE(l.list().isVisible());
  EXPECT_FALSE(l.f.main().isVisible());
  EXPECT_FALSE(l.f.main().isEnabled());
  // The blank line gives no row, so six lines become five items.
  ASSERT_EQ(l.items()->count(), 5);
  // Row 2 shows the name cut at the opening parenthesis, with the trailing space kept.
  EXPECT_EQ(ToStd(l.items()->item(2)->text()), "ELEMENT_B ");

  l.Click(1);
  // 294 is 0x126 and 64 is 0x40, each padded to four hex digits; the raw data is the four boxes
  // joined in order.
  EXPECT_EQ(l.Boxes(), (Strings{"0126", "0001", "0000", "0040"}));
  EXPECT_EQ(l.f.tool->state.strRawData, "0126000100000040");
  l.Click(2);
  // 12 is 0x0C and 2 is 0x02, padded the same way.
  EXPECT_EQ(l.Boxes(), (Strings{"000C", "0001", "0004", "0002"}));
  // A row whose numbers cannot be read gives the catch-all box, nothing else.
  l.Click(4);
  ASSERT_EQ(l.f.sink.shown.size(), 1u);
  EXPECT_EQ(l.f.sink.shown[0].text, core::kUnforeseenError);
  EXPECT_EQ(l.Boxes(), (Strings{"000C", "0001", "0004", "0002"}));
  // A click only fills boxes, so the recorder sees no command.
  EXPECT_TRUE(l.f.comm.calls.empty());
}

TEST(DravikElementListWindow, CdmaAndDecimalShowTheIdPlusTenThousand) {
  ListFixture l;
  std::ofstream(l.folder.path() / "CDMA_Formatted.txt", std::ios::binary)
      << "ELEMENT_A,294,1,0,64\r\nFLEX,50,1,0,1\r\n";
  // Switches the main window to CDMA, so its All button opens the list from CDMA_Formatted.txt.
  l.f.main().findChild<QAction*>("mnu11CDMA")->trigger();
  l.f.Find<QPushButton>("cmd11CDMAAll")->click();
  l.Click(0);
  // CDMA adds 10000 to the ID: 294 + 10000 = 10294, which is 0x2836.
  EXPECT_EQ(l.Boxes(), (Strings{"2836", "0001", "0000", "0040"}));
  l.list().findChild<QRadioButton*>("opt12Decimal")->click();
  l.Click(1);
  // In decimal, 50 + 10000 = 10050 and the other fields are not padded.
  EXPECT_EQ(l.Boxes(), (Strings{"10050", "1", "0", "1"}));
}

TEST(DravikElementListWindow, SearchAndFindNextWalkTheMatchesAndStartAgain) {
  ListFixture l;
  l.f.Find<QPushButton>("cmd11GsmAll")->click();
  auto* search = l.list().findChild<QLineEdit*>("txtsearch");
  // Search stays disabled while the search text is empty.
  EXPECT_FALSE(l.list().findChild<QPushButton*>("Bsearch")->isEnabled());
  search->setText("flex");
  EXPECT_TRUE(l.list().findChild<QPushButton*>("Bsearch")->isEnabled());
  l.Press("Bsearch");
  // The match ignores case: "flex" finds row 0 first, and fills its boxes with 50 = 0x32 and 16 =
  // 0x10.
  EXPECT_EQ(l.items()->currentRow(), 0);
  EXPECT_EQ(l.Boxes(), (Strings{"0032", "0001", "0000", "0010"}));
  ASSERT_TRUE(l.list().findChild<QPushButton*>("Bfindnext")->isEnabled());
  l.Press("Bfindnext");
  // Row 3, SEEM_LOCAL_FLEX_BYTE, is the next match.
  EXPECT_EQ(l.items()->currentRow(), 3);
  l.Press("Bfindnext");  // past the last match: nothing happens
  EXPECT_EQ(l.items()->currentRow(), 3);
  l.Press("Bfindnext");  // and the next one starts at the top again
  EXPECT_EQ(l.items()->currentRow(), 0);

  search->setText("nothing like it");
  // Changing the search text disables Find Next until a new search runs.
  EXPECT_FALSE(l.list().findChild<QPushButton*>("Bfindnext")->isEnabled());
  l.Press("Bsearch");
  ASSERT_EQ(l.f.sink.shown.size(), 1u);
  EXPECT_EQ(l.f.sink.shown[0].title, "Failed");
  EXPECT_EQ(l.f.sink.shown[0].text, "Searched String not found");
  search->setText("");
  l.Press("Bsearch");
  EXPECT_EQ(l.f.sink.shown.back().text, "Please enter a string to search");
  EXPECT_EQ(l.f.sink.shown.back().title, "Input Error");
}

TEST(DravikElementListWindow, AMissingFileIsToldAndTheEmptyWindowLeadsBack) {
  ListFixture l;
  // No 3G_Formatted.txt was written, so the 3G button raises one critical message yet still shows
  // the list, empty.
  l.f.Find<QPushButton>("cmd113GAll")->click();
  ASSERT_EQ(l.f.sink.shown.size(), 1u);
  EXPECT_EQ(l.f.sink.shown[0], core::Message({"ERROR!",
                                               "The file 3G_Formatted.txt could not be found in "
                                               "the directory where the tool is running. The "
                                               "seem elements could not be listed.",
                                               core::MessageIcon::Critical}));
  EXPECT_EQ(l.items()->count(), 0);
  EXPECT_TRUE(l.list().isVisible());
  // Back shows the main window again and re-enables it.
  l.Press("cmd12Back");
  EXPECT_TRUE(l.f.main().isVisible());
  EXPECT_TRUE(l.f.main().isEnabled());
}

TEST(DravikElementListWindow, ReturnToMainAndClosingStartTheListAfresh) {
  ListFixture l;
  l.f.Find<QPushButton>("cmd11GsmAll")->click();
  l.list().findChild<QRadioButton*>("opt12Decimal")->click();
  l.Click(1);
  l.Press("cmd12Back");
  EXPECT_EQ(l.items()->count(), 0);
  // Back empties the list and the boxes but keeps Decimal chosen, so the boxes read "0".
  EXPECT_EQ(l.Boxes(), (Strings{"0", "0", "0", "0"}));
  l.f.Find<QPushButton>("cmd11GsmAll")->click();
  EXPECT_EQ(l.items()->count(), 5);

  l.list().findChild<QLineEdit*>("txtsearch")->setText("ELEMENT");
  // A close by the frame resets more than Back does: Hex comes back, the boxes read 0000, the
  // search text is emptied and Search is disabled.
  l.list().close();
  EXPECT_FALSE(l.list().isVisible());
  EXPECT_TRUE(l.f.main().isEnabled());
  EXPECT_EQ(l.items()->count(), 0);
  EXPECT_TRUE(l.list().findChild<QRadioButton*>("opt12Hex")->isChecked());
  EXPECT_EQ(l.Boxes(), (Strings{"0000", "0000", "0000", "0000"}));
  EXPECT_FALSE(l.list().findChild<QPushButton*>("Bsearch")->isEnabled());
  EXPECT_EQ(l.Box("txtsearch"), "");
}

TEST(DravikElementListWindow, ReadChecksTheBoxesThenSendsAndShowsTheDataAsReceived) {
  ListFixture l;
  l.f.main().findChild<QAction*>("mnu11CDMA")->trigger();
  std::ofstream(l.folder.path() / "CDMA_Formatted.txt", std::ios::binary) << "E,294,1,0,4\r\n";
  l.f.Find<QPushButton>("cmd11CDMAAll")->click();
  // A record number of "00" fails the check before anything reaches the recorder.
  l.list().findChild<QLineEdit*>("txt12RecordNo")->setText("00");
  l.Press("cmd12Rdelem");
  EXPECT_EQ(l.f.sink.shown.back().text, "Enter correct Details of Seem Element Record No.");
  EXPECT_TRUE(l.f.comm.calls.empty());

  l.Click(0);
  // Replies are keyed by command name; the read sends the four boxes of row 0 joined, 2836 0001
  // 0000 0004.
  l.f.comm.replies["RDELEM"] = {8, "0011223344"};
  l.Press("cmd12Rdelem");
  EXPECT_EQ(l.f.comm.calls, (Strings{"TESTCMD RDELEM 2836000100000004"}));
  EXPECT_EQ(l.list().findChild<MultiLineBox*>("txt12Rdelem")->text(), "11223344");
  // Only the last line of the status text is checked.
  EXPECT_EQ(l.list().StatusText().substr(l.list().StatusText().rfind('\n') + 1),
            "COMMAND SUCCESSFUL");

  // An address that is not 16 hex digits never leaves the tool.
  l.f.comm.calls.clear();
  // With the offset empty, the address is shorter than 16 hex digits, and the read button is
  // enabled again after the refusal.
  l.list().findChild<QLineEdit*>("txt12Offset")->setText("");
  l.Press("cmd12Rdelem");
  EXPECT_TRUE(l.f.comm.calls.empty());
  EXPECT_EQ(l.f.sink.shown.back().title, "ERROR");
  EXPECT_TRUE(l.list().findChild<QPushButton*>("cmd12Rdelem")->isEnabled());
}

TEST(DravikElementListWindow, WriteSharesTheMainWindowsRulesAndRestartIsJudgedBySix) {
  ListFixture l;
  l.f.Find<QPushButton>("cmd11GsmAll")->click();
  l.Click(1);
  l.list().findChild<MultiLineBox*>("txt12Stelem")->setText("AB");
  l.Press("cmd12Stelem");
  // Length 0x40 asks for 64 bytes but "AB" is one byte, so the write is refused.
  EXPECT_EQ(l.f.sink.shown.back().text, "Length of data entered is not correct.");
  l.list().findChild<QLineEdit*>("txt12Length")->setText("0001");
  l.Press("cmd12Stelem");
  // With length 0001 the data is appended directly after the 16-digit address.
  EXPECT_EQ(l.f.comm.calls, (Strings{"TESTCMD STELEM 0126000100000001AB"}));

  l.f.comm.replies["RESTART"] = {6, ""};
  // A reply code of 6 colours the status box as succeeded.
  l.Press("cmd12Restart");
  EXPECT_EQ(l.f.comm.calls.back(), "TESTCMD RESTART ");
  EXPECT_EQ(BoxColour(l.list().findChild<QWidget*>("txt12CommandStatus")), core::kStatusSucceeded);
  // Clear empties the status text and paints the box white again.
  l.Press("cmdFormClear");
  EXPECT_EQ(l.list().StatusText(), "");
  EXPECT_EQ(BoxColour(l.list().findChild<QWidget*>("txt12CommandStatus")), (core::Rgb{255, 255, 255}));
}

}  // namespace
}  // namespace dravik::windows
