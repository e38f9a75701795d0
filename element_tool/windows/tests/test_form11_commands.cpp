// The main window's phone commands on a recording command object: what is
// sent, how results are judged and what the boxes show.
#include <QAction>
#include <QLabel>
#include <gtest/gtest.h>

#include "dravik/core/element_commands.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

using testing::ToolFixture;
using Strings = std::vector<std::string>;

// kRed is the status colour after a command judged failed.
constexpr core::Rgb kGreen{0, 255, 0};
constexpr core::Rgb kRed{255, 0, 0};

// Returns the text after the last line feed. With none, rfind gives npos, and npos + 1 wraps to
// zero, so the whole text is returned.
std::string LastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

TEST(DravikMainWindowCommands, CdmaReadShowsTheBytesReversedAndTheFlipByte) {
  ToolFixture f;
  f.main().findChild<QAction*>("mnu11CDMA")->trigger();
  // Replies are keyed by command word: result code 8 and data "0011223344".
  f.comm.replies["RDELEM"] = {8, "0011223344"};
  // Spaces around the flex bit number are trimmed, and the box is rewritten as "9".
  f.Find<QLineEdit>("txt11FlexBitNo")->setText(" 9 ");
  f.Find<QPushButton>("cmd11Rdelem")->click();
  EXPECT_EQ(f.comm.calls, (Strings{"TESTCMD RDELEM 2742000100010001"}));
  EXPECT_EQ(f.Text("txt11FlexBitNo"), "9");
  // The reply's first byte, 00, is not shown; the other four appear in reverse order.
  EXPECT_EQ(f.Lines("txt11Rdelem"), "44332211");
  // 44332211 decodes by its low byte, 11: bit 0 is set.
  EXPECT_EQ(f.Text("txt11BitStatus"), "Enabled");
  EXPECT_EQ(ToStd(f.Find<QLabel>("lbl11FlexData")->text()), "Disabling Data:");
  // With bit 0 set, the flip byte clears it: 11 becomes 10. That byte is shown in both boxes, and
  // only Disable is enabled.
  EXPECT_EQ(f.Text("txt11FlexingData"), "10");
  EXPECT_EQ(f.Lines("txt11Stelem"), "10");
  EXPECT_TRUE(f.Find<QPushButton>("cmd11Disable")->isEnabled());
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Enable")->isEnabled());
  EXPECT_EQ(BoxColour(f.Find("txt11CommandStatus")), kGreen);

  f.comm.calls.clear();
  f.Find<QPushButton>("cmd11Disable")->click();
  // Disable writes the flip byte after the same address that was read.
  EXPECT_EQ(f.comm.calls, (Strings{"TESTCMD STELEM 274200010001000110"}));
  EXPECT_FALSE(f.Find<QPushButton>("cmd11Disable")->isEnabled());
  // Disable is spent after one use. The bit status is not read again, so it still says Enabled.
  EXPECT_EQ(f.Text("txt11BitStatus"), "Enabled");
}

TEST(DravikMainWindowCommands, RefusedInputSendsNothingAndGivesTheButtonBack) {
  ToolFixture f;
  // "1a" is not a decimal number, so the click beeps, shows the message, sends nothing and gives
  // the button back.
  f.Find<QLineEdit>("txt11FlexBitNo")->setText("1a");
  f.Find<QPushButton>("cmd11Rdelem")->click();
  ASSERT_EQ(f.sink.shown.size(), 1u);
  EXPECT_EQ(f.sink.shown[0].text, "Enter Valid Flex Bit Number");
  EXPECT_EQ(f.sink.beeps, 1);
  EXPECT_TRUE(f.comm.calls.empty());
  EXPECT_TRUE(f.Find<QPushButton>("cmd11Rdelem")->isEnabled());

  f.main().ChooseTable("SEEM_GLOBAL_FEATURE_VALUE_NVM");
  f.Find<QLineEdit>("txt11ElementID")->setText("004E");
  f.Find<QLineEdit>("txt11RecordNo")->setText("0001");
  // "G" is not a hex digit, so the offset is refused before anything is sent.
  f.Find<QLineEdit>("txt11Offset")->setText("00G1");
  f.Find<QLineEdit>("txt11Length")->setText("0001");
  f.Find<MultiLineBox>("txt11Stelem")->setText("AB");
  f.Find<QPushButton>("cmd11Stelem")->click();
  EXPECT_EQ(f.sink.shown.back().text, "Enter proper hex number.");
  EXPECT_TRUE(f.comm.calls.empty());
  EXPECT_TRUE(f.Find<QPushButton>("cmd11Stelem")->isEnabled());
}

TEST(DravikMainWindowCommands, ModeAndVersionResultsAreJudgedByTheirOwnRules) {
  ToolFixture f;
  // Power off with result 8 is judged failed: the box turns red and the last line is COMMAND
  // FAILED, but no dialog appears and the button is given back.
  f.comm.replies["PWR_OFF"] = {8, ""};
  f.Find<QPushButton>("cmd11PowerOff")->click();
  EXPECT_EQ(f.comm.calls, (Strings{"TESTCMD PWR_OFF "}));
  EXPECT_EQ(f.tool->state.strResult, "8");
  EXPECT_EQ(BoxColour(f.Find("txt11CommandStatus")), kRed);
  // Empty data still gives the "Sent RAW Data:" line, ended by CR LF.
  EXPECT_EQ(f.main().StatusText().substr(0, 17), "Sent RAW Data: \r\n");
  EXPECT_EQ(LastLine(f.main().StatusText()), "COMMAND FAILED");
  EXPECT_TRUE(f.sink.shown.empty());
  EXPECT_TRUE(f.Find<QPushButton>("cmd11PowerOff")->isEnabled());

  f.comm.replies["SUSPEND"] = {6, ""};
  // Normal sends SUSPEND with argument 01; result 6 counts as success here.
  f.Find<QPushButton>("cmd11Normal")->click();
  EXPECT_EQ(f.comm.calls.back(), "TESTCMD SUSPEND 01");
  EXPECT_EQ(LastLine(f.main().StatusText()), "COMMAND SUCCESSFUL");

  // Version has its own rule: result 3 fails and 100 succeeds.
  f.comm.replies["VERSION"] = {3, "414200"};
  f.Find<QPushButton>("cmd11Version")->click();
  EXPECT_EQ(f.comm.calls.back(), "TESTCMD VERSION FFFF");
  EXPECT_EQ(BoxColour(f.Find("txt11CommandStatus")), kRed);
  EXPECT_EQ(LastLine(f.main().StatusText()), "VERSION FAILED");
  // The data is written to the version box even when the result is judged failed.
  EXPECT_EQ(f.Lines("txt11Version"), "AB");
  f.comm.replies["VERSION"] = {100, "E9"};
  f.Find<QPushButton>("cmd11Version")->click();
  EXPECT_EQ(LastLine(f.main().StatusText()), "VERSION SUCCESSFUL");
  // Reply bytes become Latin-1 characters, so E9 is the single character U+00E9.
  EXPECT_EQ(f.Find<MultiLineBox>("txt11Version")->toPlainText(), QString::fromLatin1("\xE9"));
}

// A phone that says nothing within the time-out: the lines stay as they are
// and one more, before the result, says why the reply line is empty. The
// control phone's transfer reports it as -4, the bulk phone's as 14.
TEST(DravikMainWindowCommands, ASilentPhoneIsNamedInTheStatusBox) {
  const std::string noReply = "(No reply came from the phone within the command time-out.)";
  struct Row {
    const char* button;
    const char* command;
    int32_t result;
    std::string reply;
    bool silent;
  };
  // Silent rows pair an empty reply with -4, 14, -3 or 277. A reply, or the results -2, 267 or 6,
  // must give no note.
  const Row rows[] = {
      {"cmd11IMEI", "RDELEM", -4, "", true},      {"cmd11IMEI", "RDELEM", 14, "", true},
      {"cmd11Suspend", "SUSPEND", -3, "", true},  {"cmd11Version", "VERSION", 277, "", true},
      {"cmd11IMEI", "RDELEM", -4, "0102", false}, {"cmd11IMEI", "RDELEM", -2, "", false},
      {"cmd11IMEI", "RDELEM", 267, "", false},    {"cmd11Suspend", "SUSPEND", 6, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.button) + " " + std::to_string(row.result) + " " + row.reply);
    // A fresh fixture for each row, so no earlier status text is searched.
    ToolFixture f;
    f.comm.replies[row.command] = {row.result, row.reply};
    f.Find<QPushButton>(row.button)->click();
    const std::string text = f.main().StatusText();
    const size_t returned = text.find("\r\nReturned from phone:");
    ASSERT_NE(returned, std::string::npos) << text;
    // Skips the "Returned from phone:" line itself. The next line, up to its CR, must be the note.
    const std::string after = text.substr(text.find("\r\n", returned + 2) + 2);
    if (row.silent) {
      EXPECT_EQ(after.substr(0, after.find('\r')), noReply) << text;
      EXPECT_EQ(BoxColour(f.Find("txt11CommandStatus")), kRed);
    } else {
      // Other rows must not contain the note anywhere.
      EXPECT_EQ(text.find(noReply), std::string::npos) << text;
    }
  }
}

TEST(DravikMainWindowCommands, AFailingCommandObjectShowsTheCatchAllAndKeepsGoing) {
  ToolFixture f;
  // The error is tied to the exact call text, so only the IMEI read fails.
  f.comm.failures.emplace("TESTCMD RDELEM 0004000100000009",
                          corvel::automation::AutomationError(5, "Invalid procedure call"));
  f.Find<QPushButton>("cmd11IMEI")->click();
  ASSERT_EQ(f.sink.shown.size(), 1u);
  // The catch-all text appears under the title "ERROR!", not the "ERROR" of driver failures. The
  // button is given back and the program does not end.
  EXPECT_EQ(f.sink.shown[0].text, core::kUnforeseenError);
  EXPECT_EQ(f.sink.shown[0].title, "ERROR!");
  EXPECT_TRUE(f.Find<QPushButton>("cmd11IMEI")->isEnabled());
  EXPECT_FALSE(f.ended);
}

}  // namespace
}  // namespace dravik::windows
