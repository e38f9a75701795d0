/*
 * Covers how command-definition text becomes a CommandTable, how tables are loaded from a folder
 * of files, what the shipped files hold, and how a command's opcode is looked up. Parameterized
 * cases pass text through readText, a wrapper around talvix::readTciRows. Folder cases write files
 * into a temporary folder and call loadCommandTableZ3R or loadCommandTableQC; the cases expect the
 * Z3R table to merge CDMA.tci, 3GSM.tci, umts.tci and GSM.tci in that order, with the earlier file
 * winning, while the QC table reads only qc.tci. Opcode cases call opcodeOfCommand and capture any
 * automation error it raises.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "corvel/automation/error.h"
#include "corvel/testing/automation_error.h"
#include "corvel/testing/scoped.h"
#include "tables/command_table.h"

namespace {

namespace fs = std::filesystem;
using talvix::CommandTable;

// Starts from an empty table so each case sees only its own rows. readTciRows adds to whatever
// table it is given, as TciRowsInto shows, so a shared table would carry rows from one case into
// the next.
CommandTable readText(const std::string& text) {
  std::istringstream in(text);
  CommandTable table;
  talvix::readTciRows(in, table);
  return table;
}

// ---------------------------------------------------------------------------
// Rows of one text.

struct RowsCase {
  // Becomes the test's name through the naming lambda, so it may hold only letters, digits and
  // underscores and must be unique within its instantiation.
  std::string name;
  std::string text;
  CommandTable expected;
};

// Shared by four instantiations (Format, UnusableOpcodes, OpcodesOfEveryLength, AtCommandRows);
// gtest adds each one's prefix to the case names.
class TciRows : public testing::TestWithParam<RowsCase> {};

// Compares whole tables, so an unexpected extra row fails just as a missing row does.
TEST_P(TciRows, Table) { EXPECT_EQ(readText(GetParam().text), GetParam().expected); }

// Contains "SEQ", which makes the reader skip the line; TciFolder::write puts it at the top of
// every file it writes.
const std::string kHeader = "SEQ\tCOMMAND\tOPCODE\n";
// A long hex text used by two cases, once under VERSION and once under AT_MODE, to show the opcode
// is kept whatever its length or name.
const std::string kAtModeHex = "41542B4D4F44453D380D";

// Column two gives the name: cut at the first hyphen, trimmed and upper-cased, so "pwr_off-now -
// off" yields PWR_OFF. Column three less its wrapping gives the opcode, with its case kept. "SEQ"
// anywhere on a line skips it, but only in upper case, and that check wins over "EOF". "EOF"
// anywhere ends reading, even inside GEOFENCE. For a repeated name, the first row wins.
INSTANTIATE_TEST_SUITE_P(
    Format, TciRows,
    testing::Values(
        RowsCase{
            "NameWithDescription", "1\tRDELEM - Read element\t\"0x0020\"\n", {{"RDELEM", "0020"}}},
        RowsCase{"NameUpperCasedAndTrimmed", "1\t  version  \t\"0x0001\"\n", {{"VERSION", "0001"}}},
        RowsCase{
            "NameCutAtFirstHyphen", "1\tpwr_off-now - off\t\"0x0004\"\n", {{"PWR_OFF", "0004"}}},
        RowsCase{"OpcodeCaseKept", "1\tRDELEM\t\"0x00ab\"\n", {{"RDELEM", "00ab"}}},
        RowsCase{"ShortOpcode", "1\tVERNO\t\"0x0\"\n", {{"VERNO", "0"}}},
        RowsCase{"AnyWrappingCharacters", "1\tRDELEM\tabc0020z\n", {{"RDELEM", "0020"}}},
        RowsCase{"BareOpcodeAfterHexPrefix", "1\tRDELEM\t0x0020\n", {{"RDELEM", "0020"}}},
        RowsCase{"BareOpcodeUpperCasePrefix", "1\tVERNO\t0X1C\n", {{"VERNO", "1C"}}},
        RowsCase{"ExtraColumnsIgnored", "1\tRDELEM\t\"0x0020\"\tnote\n", {{"RDELEM", "0020"}}},
        RowsCase{"HeaderSkipped", kHeader + "1\tRDELEM\t\"0x0020\"\nEOF\n", {{"RDELEM", "0020"}}},
        RowsCase{"SeqAnywhereSkipsTheLine",
                 "1\tRESEQ - SEQ in description\t\"0x0030\"\n2\tSTELEM\t\"0x0021\"\n",
                 {{"STELEM", "0021"}}},
        RowsCase{"SeqMatchIsCaseSensitive", "1\tseq_rd\t\"0x0030\"\n", {{"SEQ_RD", "0030"}}},
        RowsCase{"EofEndsTheFile",
                 "1\tRDELEM\t\"0x0020\"\nEOF\n2\tSTELEM\t\"0x0021\"\n",
                 {{"RDELEM", "0020"}}},
        RowsCase{"EofAnywhereEndsTheFile",
                 "1\tRDELEM\t\"0x0020\"\n2\tGEOFENCE\t\"0x0021\"\n3\tSTELEM\t\"0x0022\"\n",
                 {{"RDELEM", "0020"}}},
        RowsCase{
            "SeqWinsOverEofOnOneLine", "SEQ EOF\n1\tRDELEM\t\"0x0020\"\n", {{"RDELEM", "0020"}}},
        RowsCase{"NoEofLine",
                 "1\tRDELEM\t\"0x0020\"\n2\tSTELEM\t\"0x0021\"",
                 {{"RDELEM", "0020"}, {"STELEM", "0021"}}},
        RowsCase{
            "CrLfLines",
            "SEQ\tCOMMAND\tOPCODE\r\n1\tRDELEM\t\"0x0020\"\r\n2\tSTELEM\t\"0x0021\"\r\nEOF\r\n",
            {{"RDELEM", "0020"}, {"STELEM", "0021"}}},
        RowsCase{"FirstRowOfANameWins",
                 "1\tRDELEM\t\"0x0020\"\n2\trdelem - again\t\"0x0099\"\n",
                 {{"RDELEM", "0020"}}},
        RowsCase{"EmptyText", "", {}},
        RowsCase{"BlankAndNamelessLinesAddNothing",
                 "\n1\n1\t\n1\t  \t\"0x0020\"\n\n2\tSTELEM\t\"0x0021\"\n",
                 {{"STELEM", "0021"}}}),
    [](const auto& p) { return p.param.name; });

// A malformed third column adds nothing. As the last case shows, a rejected row does not claim its
// name, so a later good row with the same name is still taken.
INSTANTIATE_TEST_SUITE_P(
    UnusableOpcodes, TciRows,
    testing::Values(RowsCase{"ThirdColumnTooShortToHoldAnOpcode", "1\tRDELEM\tabc\n", {}},
                    RowsCase{"NonHexOpcode", "1\tRDELEM\t\"0x00G0\"\n", {}},
                    RowsCase{"SpaceInOpcode", "1\tRDELEM\t\"0x 020\"\n", {}},
                    RowsCase{"BarePrefixOnly", "1\tRDELEM\t0x\n", {}},
                    RowsCase{"BareOpcodeWithStrayQuote", "1\tRDELEM\t0x0020\"\n", {}},
                    RowsCase{"OpeningQuoteNeverClosed", "1\tRDELEM\t\"0x0020\n", {}},
                    RowsCase{"AtRowNonHex", "1\tSET_BAUD\t\"0xAT+IPR\"\n", {}},
                    RowsCase{"BadRowDoesNotClaimTheName",
                             "1\tRDELEM\t\"0xZZZZ\"\n2\tRDELEM\t\"0x0020\"\n",
                             {{"RDELEM", "0020"}}}),
    [](const auto& p) { return p.param.name; });

// Column 3 less its wrapping is the opcode, whatever its length: none at
// all, one digit, the four of a test command, the eight of a subsystem
// command, a whole AT command under any name.
INSTANTIATE_TEST_SUITE_P(
    OpcodesOfEveryLength, TciRows,
    testing::Values(
        RowsCase{"EmptyThirdColumn", "1\tRAWDATA\t\n", {{"RAWDATA", ""}}},
        RowsCase{"NoThirdColumn", "1\tRAWDATA - whole frame as data\n", {{"RAWDATA", ""}}},
        RowsCase{"WrappingOnly", "1\tRAWDATA\t\"0x\"\n", {{"RAWDATA", ""}}},
        RowsCase{"FiveDigits", "1\tRDELEM\t\"0x00200\"\n", {{"RDELEM", "00200"}}},
        RowsCase{"SixDigitAtTextOfADiagModeRow",
                 "1\tDIAGMODE - AT\t\"0x41540D\"\n",
                 {{"DIAGMODE", "41540D"}}},
        RowsCase{"FourByteSubsystemOpcode",
                 "1\tSUBSYS_STATUS\t\"0x4B0F0000\"\n",
                 {{"SUBSYS_STATUS", "4B0F0000"}}},
        RowsCase{"BareFourByteOpcode", "1\tSUBSYS_STATUS\t0x4B0F0000\n",
                 {{"SUBSYS_STATUS", "4B0F0000"}}},
        RowsCase{"LongHexUnderAnyName",
                 "1\tVERSION\t\"0x" + kAtModeHex + "\"\n",
                 {{"VERSION", kAtModeHex}}},
        RowsCase{"OddLengthAtRow", "1\tAT_MODE\t\"0x41542\"\n", {{"AT_MODE", "41542"}}}),
    [](const auto& p) { return p.param.name; });

// Long hex opcodes are kept whole with their case unchanged, while the name is still upper-cased:
// "set_baud" becomes SET_BAUD.
INSTANTIATE_TEST_SUITE_P(
    AtCommandRows, TciRows,
    testing::Values(RowsCase{"AtModeHoldsAtCommand",
                             "1\tAT_MODE - AT mode\t\"0x" + kAtModeHex + "\"\n",
                             {{"AT_MODE", kAtModeHex}}},
                    RowsCase{"SetBaudHoldsAtCommand",
                             "1\tset_baud\t\"0x41542B4950523D3131353230300D\"\n",
                             {{"SET_BAUD", "41542B4950523D3131353230300D"}}},
                    RowsCase{
                        "AtRowWithShortHex", "1\tAT_MODE\t\"0x4154\"\n", {{"AT_MODE", "4154"}}}),
    [](const auto& p) { return p.param.name; });

// "First row wins" covers entries already in the table too: RDELEM keeps 0020 although the text
// says 0099, and only the new STELEM is added.
TEST(TciRowsInto, AddsToAnExistingTableWithoutReplacing) {
  CommandTable table{{"RDELEM", "0020"}};
  std::istringstream in("1\tRDELEM\t\"0x0099\"\n2\tSTELEM\t\"0x0021\"\n");
  talvix::readTciRows(in, table);
  EXPECT_EQ(table, (CommandTable{{"RDELEM", "0020"}, {"STELEM", "0021"}}));
}

// ---------------------------------------------------------------------------
// Files in a folder.

class TciFolder : public testing::Test {
 protected:
  // Puts the rows between kHeader and a final EOF line. Binary mode writes "\n" unchanged.
  void write(const std::string& file, const std::string& rows) {
    std::ofstream(folder_ / file, std::ios::binary) << kHeader << rows << "EOF\n";
  }

  corvel::testing::TempFolder scratch_{"talvix-tci"};
  // Members are initialized in declaration order, so scratch_ must stay above this line; otherwise
  // path() would be called on an object not yet constructed.
  const fs::path folder_ = scratch_.path();
};

// Traced by file order CDMA, 3GSM, umts, GSM: RDELEM takes CDMA's 0020 over 0030 and 0050, BAND
// takes 3GSM's 0031 over umts's 0041, RSSI takes umts's 0042 over GSM's 0052, and IMEI appears
// only in GSM.
TEST_F(TciFolder, Z3RTableIsTheUnionWithEarlierFilesWinning) {
  write("CDMA.tci", "1\tRDELEM - cdma\t\"0x0020\"\n");
  write("3GSM.tci", "1\tRDELEM - 3g\t\"0x0030\"\n2\tBAND\t\"0x0031\"\n");
  write("umts.tci", "1\tBAND\t\"0x0041\"\n2\tRSSI\t\"0x0042\"\n");
  write("GSM.tci", "1\tRDELEM - gsm\t\"0x0050\"\n2\tRSSI\t\"0x0052\"\n3\tIMEI\t\"0x0053\"\n");
  EXPECT_EQ(
      talvix::loadCommandTableZ3R(folder_),
      (CommandTable{{"RDELEM", "0020"}, {"BAND", "0031"}, {"RSSI", "0042"}, {"IMEI", "0053"}}));
}

// CDMA.tci and 3GSM.tci are absent; the remaining two files still load with no error.
TEST_F(TciFolder, MissingFilesArePassedOver) {
  write("umts.tci", "1\tBAND\t\"0x0041\"\n");
  write("GSM.tci", "1\tRDELEM\t\"0x0050\"\n");
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_),
            (CommandTable{{"BAND", "0041"}, {"RDELEM", "0050"}}));
}

// An empty folder and a folder that does not exist both give an empty table rather than an error.
TEST_F(TciFolder, NoFilesGiveEmptyTables) {
  EXPECT_TRUE(talvix::loadCommandTableZ3R(folder_).empty());
  EXPECT_TRUE(talvix::loadCommandTableQC(folder_).empty());
  EXPECT_TRUE(talvix::loadCommandTableZ3R(folder_ / "no-such-folder").empty());
}

// CDMA's RDELEM has non-hex "0xZZ" and its STELEM is bare with a stray quote, so both are rejected
// and GSM.tci supplies both names.
TEST_F(TciFolder, UnusableRowInAnEarlierFileLeavesTheNameToALaterFile) {
  write("CDMA.tci", "1\tRDELEM\t\"0xZZ\"\n2\tSTELEM\t0x0051\"\n");
  write("GSM.tci", "1\tRDELEM\t\"0x0050\"\n2\tSTELEM\t\"0x0051\"\n");
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_),
            (CommandTable{{"RDELEM", "0050"}, {"STELEM", "0051"}}));
}

// An empty opcode is valid, whether it comes from a bare "0x" in quotes or from a missing third
// column. So CDMA's rows claim both names, and GSM's non-empty opcodes lose.
TEST_F(TciFolder, AnEmptyOpcodeInAnEarlierFileIsTheFirstRowAndWins) {
  write("CDMA.tci", "1\tRDELEM\t\"0x\"\n2\tSTELEM\n");
  write("GSM.tci", "1\tRDELEM\t\"0x0050\"\n2\tSTELEM\t\"0x0051\"\n");
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_), (CommandTable{{"RDELEM", ""}, {"STELEM", ""}}));
}

TEST_F(TciFolder, EofInOneFileDoesNotStopTheNext) {
  // Written without write(): there is no header, and a row follows EOF. SKIPPED is dropped, yet
  // 3GSM.tci is still read afterwards.
  std::ofstream(folder_ / "CDMA.tci") << "1\tRDELEM\t\"0x0020\"\nEOF\n2\tSKIPPED\t\"0x0001\"\n";
  write("3GSM.tci", "1\tSTELEM\t\"0x0021\"\n");
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_),
            (CommandTable{{"RDELEM", "0020"}, {"STELEM", "0021"}}));
}

// The check runs both ways: CDMA rows stay out of the QC table, and qc rows stay out of the Z3R
// table.
TEST_F(TciFolder, QcTableReadsOnlyQcFile) {
  write("qc.tci", "1\tVERNO\t\"0x00\"\n2\tnv_read\t\"0x26\"\n");
  write("CDMA.tci", "1\tRDELEM\t\"0x0020\"\n");
  EXPECT_EQ(talvix::loadCommandTableQC(folder_),
            (CommandTable{{"VERNO", "00"}, {"NV_READ", "26"}}));
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_).count("VERNO"), 0U);
}

// Nothing is cached between loads; the second call sees the rewritten opcode.
TEST_F(TciFolder, EveryLoadRereadsTheFiles) {
  write("CDMA.tci", "1\tRDELEM\t\"0x0020\"\n");
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_).at("RDELEM"), "0020");
  write("CDMA.tci", "1\tRDELEM\t\"0x0120\"\n");
  EXPECT_EQ(talvix::loadCommandTableZ3R(folder_).at("RDELEM"), "0120");
}

// ---------------------------------------------------------------------------
// The command-definition files shipped with the library.

TEST(ShippedTciFiles, HoldTheCommandsTheClientsNeed) {
  // Points both loaders at the data files shipped with the library.
  const fs::path data = TALVIX_DATA_DIR;
  const CommandTable z3r = talvix::loadCommandTableZ3R(data);
  for (const char* name : {"RDELEM", "STELEM", "VERSION", "SUSPEND", "PWR_OFF", "RESTART", "FSAC",
                           "RAW_DATA", "AT_MODE", "SET_BAUD"}) {
    EXPECT_EQ(z3r.count(name), 1U) << name;
  }
  // The AT rows hold whole AT commands ending in CR.
  ASSERT_EQ(z3r.count("AT_MODE"), 1U);
  EXPECT_EQ(z3r.at("AT_MODE").substr(0, 4), "4154");
  EXPECT_EQ(z3r.at("AT_MODE").substr(z3r.at("AT_MODE").size() - 2), "0D");
  // A name in both "CDMA.tci" and "GSM.tci" takes the "CDMA.tci" opcode.
  EXPECT_EQ(z3r.at("RF_PWR"), "0050");
  // Opcodes of different commands differ.
  std::map<std::string, std::string> byOpcode;
  for (const auto& [name, opcode] : z3r) {
    // emplace fails when the opcode is already a key, and it->second then names the earlier
    // command that holds it.
    auto [it, added] = byOpcode.emplace(opcode, name);
    EXPECT_TRUE(added) << name << " and " << it->second << " share " << opcode;
  }

  const CommandTable qc = talvix::loadCommandTableQC(data);
  for (const char* name : {"VERNO", "STATUS", "NV_READ", "NV_WRITE", "DIAG_VERSION", "RAWDATA",
                           "DIAGMODE"}) {
    EXPECT_EQ(qc.count(name), 1U) << name;
  }
  // "RAWDATA" leaves the whole packet to the caller's data; "DIAGMODE"
  // holds an AT command, sent as it stands.
  ASSERT_EQ(qc.count("RAWDATA"), 1U);
  EXPECT_EQ(qc.at("RAWDATA"), "");
  ASSERT_EQ(qc.count("DIAGMODE"), 1U);
  EXPECT_EQ(qc.at("DIAGMODE").substr(0, 4), "4154");
  EXPECT_EQ(qc.at("DIAGMODE").substr(qc.at("DIAGMODE").size() - 2), "0D");
}

TEST(ShippedTciFiles, EveryRowIsUsable) {
  // Each data line of a shipped file must make it into the file's own table:
  // a typo in a row would otherwise drop the command silently.
  const fs::path data = TALVIX_DATA_DIR;
  // Each shipped file is read alone, so the check covers rows that a later file's precedence would
  // otherwise hide.
  for (const char* file : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci", "qc.tci"}) {
    std::ifstream in(data / file);
    ASSERT_TRUE(in.is_open()) << file;
    std::stringstream text;
    text << in.rdbuf();
    std::size_t rows = 0;
    std::istringstream lines(text.str());
    // Counts every line without SEQ or EOF as a row. A blank line would be counted too but adds
    // nothing to the table, so it would fail the count.
    for (std::string line; std::getline(lines, line);) {
      if (line.find("SEQ") == std::string::npos && line.find("EOF") == std::string::npos) ++rows;
    }
    // Equal positions mean EOF occurs at most once, or not at all when both are npos. A second EOF
    // would end reading early.
    EXPECT_EQ(text.str().find("EOF"), text.str().rfind("EOF")) << file;
    // A smaller table means a row was rejected or a name was repeated within the file.
    EXPECT_EQ(readText(text.str()).size(), rows) << file;
  }
}

// ---------------------------------------------------------------------------
// The opcode of a command: an "OPCODE" item wins, else the table under the
// upper-cased name; names of every length up to 17 and longer ones, item
// lists and the item reader's refusals.

struct OpcodeCase {
  const char* name;
  std::string cmd;
  std::string expected;  // empty: an automation error is expected
  // Zero means no error is expected; cases that expect an error leave expected empty.
  int32_t error = 0;
};

// Matching rules the cases expect: an "OPCODE" item wins, with its key matched in any case and
// trimmed of spaces. With no item, the whole text is the name, matched in any case but not
// trimmed. A bare OPCODE key, even padded with spaces, gives Subscript, as does an empty item
// between separators. Text that only looks like the key, such as OPCODES or OPCODE with a tab, is
// an unknown name and gives InvalidCall.
TEST(OpcodeOfCommand, ItemOrTableOrError) {
  namespace err = corvel::automation::err;
  const std::string name32(32, 'Q');
  const std::string name33(33, 'R');
  const CommandTable table{{"RDELEM", "0020"},
                           {"RDELEMABC", "0009"},
                           {"ABCDEFGHIJKLMNOP", "0016"},
                           {"ABCDEFGHIJKLMNOPQ", "0017"},
                           {name32, "0032"},
                           {name33, "0033"}};
  const OpcodeCase cases[] = {
      {"table name", "RDELEM", "0020"},
      {"any case", "rDeLeM", "0020"},
      {"longest name upper-cased in place", std::string(32, 'q'), "0032"},
      {"a longer name", std::string(33, 'r'), "0033"},
      {"item", "X|OPCODE=0001", "0001"},
      {"item without a list", "opcode = 0007 ", "0007"},
      {"item beside a table name", "RDELEM|OPCODE=0044", "0044"},
      {"empty item value falls back to the whole text", "RDELEM|OPCODE=", "", err::InvalidCall},
      {"spaces are part of the name", " RDELEM", "", err::InvalidCall},
      {"unknown name", "NOPE", "", err::InvalidCall},
      {"no name", "", "", err::InvalidCall},
      {"bare key", "OPCODE", "", err::Subscript},
      {"bare key with spaces", "  opcode ", "", err::Subscript},
      {"empty item", "RDELEM||OPCODE=0020", "", err::Subscript},
      {"bare key padded past the stack room", std::string(30, ' ') + "oPcOdE", "", err::Subscript},
      {"item behind a long name", std::string(40, 'x') + "|OPCODE=0005", "0005"},
      {"bare key item past the stack room", std::string(33, 'r') + "|OPCODE", "", err::Subscript},
      {"bare key with more behind it", "OPCODES", "", err::InvalidCall},
      {"a tab is not padding", "OPCODE\t", "", err::InvalidCall},
      // Names and item lists of lengths around eight and sixteen characters.
      {"a name of nine", "rdelemAbc", "0009"},
      {"a name of two whole words", "abcdefghijklmnop", "0016"},
      {"a name one past two words", "abcdefghijklmnopq", "0017"},
      {"an empty item in a short name", "AB||C", "", err::Subscript},
      {"an empty item at the end of a name past a word", "ABCDEFGHIJ||X", "", err::Subscript},
      {"an item at the end of the stack room", std::string(20, 'z') + "|OPCODE=0001", "0001"},
  };
  for (const auto& c : cases) {
    std::string got;
    const int32_t error = corvel::testing::automationErrorOf(
        [&] { got = talvix::opcodeOfCommand(table, c.cmd); });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// A name of each length from 1 to 17 characters is found in any case, and
// an item list whose first separator follows such a name is read as one.
TEST(OpcodeOfCommand, NamesOfEveryLengthUpToSeventeen) {
  namespace err = corvel::automation::err;
  const std::string letters = "ABCDEFGHIJKLMNOPQ";
  CommandTable table;
  for (std::size_t length = 1; length <= letters.size(); ++length) {
    // Keys run from "A" to "ABCDEFGHIJKLMNOPQ", and each opcode is "00" followed by 10 plus the
    // length: length 1 gives 0011 and length 17 gives 0027.
    table.emplace(letters.substr(0, length), "00" + std::to_string(10 + length));
  }
  for (std::size_t length = 1; length <= letters.size(); ++length) {
    const std::string name = letters.substr(0, length);
    std::string lower = name;
    std::string mixed = name;
    for (std::size_t i = 0; i < length; ++i) {
      // Subtracting 'A' and adding 'a' works because every letter lies between A and Q. The even
      // indexes are lowered, so "ABC" becomes "aBc".
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
      if (i % 2 == 0) mixed[i] = lower[i];
    }
    const std::string opcode = "00" + std::to_string(10 + length);
    const OpcodeCase cases[] = {
        {"upper case", name, opcode},
        {"lower case", lower, opcode},
        {"mixed case", mixed, opcode},
        {"one character more", lower + "z", "", err::InvalidCall},
        {"an item behind it", lower + "|OPCODE=00FF", "00FF"},
        {"an empty item behind it", lower + "||X", "", err::Subscript},
    };
    for (const auto& c : cases) {
      std::string got;
      const int32_t error = corvel::testing::automationErrorOf(
          [&] { got = talvix::opcodeOfCommand(table, c.cmd); });
      EXPECT_EQ(error, c.error) << c.name << ", " << length << " characters";
      EXPECT_EQ(got, c.expected) << c.name << ", " << length << " characters";
    }
  }
}

}  // namespace
