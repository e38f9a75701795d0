// The main window's phone commands as rules: read addresses, shown data,
// the flex decode, the write's checks, and the information and mode commands.
#include <gtest/gtest.h>

#include "dravik/core/element_commands.h"
#include "dravik/core/report.h"
#include "dravik_test_support.h"

namespace dravik::core {
namespace {

using testing::D;
using testing::H;
using testing::Panel;

struct ReadRow {
  const char* name;
  AddressPanel panel;
  const char* table;
  const char* flexBitNo;
  bool cdma;
  const char* sent;            // empty: refused
  AddressPanel shown;          // the boxes afterwards
  const char* refusal;         // the box's text when refused
  bool beep;
  int bitIndex;
};

class DravikElementRead : public ::testing::TestWithParam<ReadRow> {};

TEST_P(DravikElementRead, TableAndNumberGiveTheAddressOrTheRefusal) {
  const ReadRow& row = GetParam();
  ToolState state;
  AddressPanel panel = row.panel;
  std::string number = row.flexBitNo;
  const SendPlan plan = PrepareElementRead(state, panel, row.table, number, row.cdma);
  if (std::string(row.sent).empty()) {
    ASSERT_TRUE(plan.refusal);
    EXPECT_EQ(plan.refusal->text, row.refusal);
    EXPECT_EQ(plan.refusal->title, "ERROR");
    EXPECT_EQ(plan.refusal->beep, row.beep);
    return;
  }
  ASSERT_FALSE(plan.refusal) << plan.refusal->text;
  EXPECT_EQ(plan.hexIn, row.sent);
  EXPECT_EQ(panel, row.shown);
  EXPECT_EQ(state.intBitIndex, row.bitIndex);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DravikElementRead,
    ::testing::Values(
        ReadRow{"LocalFlexBit9", Panel(H, "0000", "0000", "0000", "0000"), "SEEM_LOCAL_FLEX_TABLE",
                "9", false, "0126000100010001", Panel(H, "0126", "0001", "0001", "0001"), "", false, 0},
        ReadRow{"LocalFlexBit9Cdma", Panel(H, "0000", "0000", "0000", "0000"),
                "SEEM_LOCAL_FLEX_TABLE", "9", true, "2836000100010001",
                Panel(H, "2836", "0001", "0001", "0001"), "", false, 0},
        ReadRow{"GlobalFlexBit97", Panel(H, "0000", "0000", "0000", "0000"),
                "SEEM_GLOBAL_FLEX_TABLE", "97", false, "00320001000C0001",
                Panel(H, "0032", "0001", "000C", "0001"), "", false, 0},
        ReadRow{"DecimalCdmaFeatureValue", Panel(D, "0", "0", "0", "0"),
                "SEEM_GLOBAL_FEATURE_VALUE_NVM", "3", true, "275E000100080004",
                Panel(D, "10078", "1", "8", "4"), "", false, 0},
        ReadRow{"FeatureStateSpacesTrimmed", Panel(H, "0000", "0000", "0000", "0000"),
                "SEEM_LOCAL_FEATURE_STATE_NVM", " 12 ", false, "004C0001000B0001",
                Panel(H, "004C", "0001", "000B", "0001"), "", false, 0},
        ReadRow{"LeadingZerosAccepted", Panel(H, "0000", "0000", "0000", "0000"),
                "SEEM_GLOBAL_FLEX_TABLE", "0005", false, "0032000100000001",
                Panel(H, "0032", "0001", "0000", "0001"), "", false, 4},
        ReadRow{"DirectFromTheBoxes", Panel(H, "0032", "0001", "0002", "0001"),
                "SEEM_GLOBAL_FLEX_TABLE", "", false, "0032000100020001",
                Panel(H, "0032", "0001", "0002", "0001"), "", false, 0},
        ReadRow{"DirectWithZeroNumber", Panel(H, "4", "1", "0", "9"), "SEEM_GLOBAL_FLEX_TABLE",
                "000", false, "0004000100000009", Panel(H, "0004", "0001", "0000", "0009"), "",
                false, 0},
        ReadRow{"NoTable", Panel(H, "0000", "0000", "0000", "0000"), "", "9", false, "", {},
                "No SEEM Element is Selected", true, 0},
        ReadRow{"NotDigits", Panel(H, "0000", "0000", "0000", "0000"), "SEEM_GLOBAL_FLEX_TABLE",
                "1a", false, "", {}, "Enter Valid Flex Bit Number", true, 0},
        ReadRow{"DirectZeroLength", Panel(H, "0032", "0001", "0002", "0000"),
                "SEEM_GLOBAL_FLEX_TABLE", "", false, "", {}, "Enter Flex Bit No.", false, 0},
        ReadRow{"DirectEmptyId", Panel(H, "", "0001", "0002", "0001"), "SEEM_GLOBAL_FLEX_TABLE",
                "", false, "", {}, "Enter Flex Bit No.", false, 0},
        ReadRow{"DirectZeroRecord", Panel(H, "0032", "00", "0002", "0001"),
                "SEEM_GLOBAL_FLEX_TABLE", "0", false, "", {}, "Enter Flex Bit No.", false, 0},
        // An address that is not 16 hex digits would shift the frame.
        ReadRow{"DirectWithNonHexBox", Panel(H, "0032", "0001", "00G2", "0001"),
                "SEEM_GLOBAL_FLEX_TABLE", "", false, "", {},
                "The element address \"0032000100G20001\" is not 16 hex digits (4 each for element ID, "
                "record, offset and length). Nothing was sent.", false, 0}),
    testing::kRowName);

TEST(DravikElementRead, NumberIsTrimmedInPlace) {
  ToolState state;
  AddressPanel panel;
  std::string number = "  12 ";
  PrepareElementRead(state, panel, "SEEM_GLOBAL_FLEX_TABLE", number, false);
  EXPECT_EQ(number, "12");
}

TEST(DravikElementRead, ShownDataIsTheReplyAfterItsStatusByteReversedInCdma) {
  EXPECT_EQ(ReplyDataPart("00A5"), "A5");
  EXPECT_EQ(ReplyDataPart("04"), "");
  EXPECT_EQ(ReplyDataPart(""), "");
  EXPECT_EQ(ShownReadData(ReplyDataPart("0011223344"), true), "44332211");
  // Every byte, not only the first four.
  EXPECT_EQ(ShownReadData(ReplyDataPart("00AABBCCDDEE"), true), "EEDDCCBBAA");
  EXPECT_EQ(ShownReadData(ReplyDataPart("00AABBCCDDEE"), false), "AABBCCDDEE");
  EXPECT_EQ(ReverseBytes("ABC"), "CAB");
}

struct FlexRow {
  const char* name;
  const char* data;
  int16_t bitIndex;
  bool decoded;
  bool enabled;
  const char* flipByte;
  const char* message;  // when refused ("" for a bare beep)
  bool beep;
};

class DravikFlexDecode : public ::testing::TestWithParam<FlexRow> {};

TEST_P(DravikFlexDecode, GivesTheBitsStateAndTheByteThatFlipsIt) {
  const FlexRow& row = GetParam();
  ToolState state;
  state.intBitIndex = row.bitIndex;
  state.intFlexBits.fill(1);
  const FlexDecode decode = DecodeFlexByte(state, row.data);
  EXPECT_EQ(decode.outcome == FlexDecode::Outcome::Decoded, row.decoded);
  if (!row.decoded) {
    ASSERT_TRUE(decode.message);
    EXPECT_EQ(decode.message->text, row.message);
    EXPECT_EQ(decode.message->beep, row.beep);
    EXPECT_EQ(state.intFlexBits[8], 0);
    return;
  }
  EXPECT_EQ(decode.enabled, row.enabled);
  EXPECT_EQ(decode.label, row.enabled ? "Disabling Data:" : "Enabling Data:");
  EXPECT_EQ(decode.flipByte, row.flipByte);
  EXPECT_EQ(state.intFlexBits[8], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, DravikFlexDecode,
    ::testing::Values(FlexRow{"A5Bit2Set", "A5", 2, true, true, "A1", "", false},
                      FlexRow{"A5Bit1Clear", "A5", 1, true, false, "A7", "", false},
                      FlexRow{"SmallByteKeepsTwoDigits", "01", 0, true, true, "00", "", false},
                      FlexRow{"LowerCaseAndSpaces", " a5 ", 2, true, true, "A1", "", false},
                      FlexRow{"OnlyTheLowByteCounts", "1FF", 7, true, true, "7F", "", false},
                      FlexRow{"Empty", "", 0, false, false, "", "", true},
                      FlexRow{"OneCharacter", "5", 0, false, false, "",
                              "Error in RDELEM. Input Data should be a Byte", true},
                      FlexRow{"NotHex", "G1", 0, false, false, "",
                              "Error in RDELEM. Not a Valid HEX entry", false},
                      FlexRow{"TooLong", "1122334455", 0, false, false, "", kUnforeseenError, false}),
    testing::kRowName);

struct WriteRow {
  const char* name;
  AddressPanel panel;
  const char* data;
  bool cdma;
  const char* sent;     // empty: refused
  const char* refusal;  // the box's text
  const char* title;
  MessageIcon icon;
};

class DravikElementWrite : public ::testing::TestWithParam<WriteRow> {};

TEST_P(DravikElementWrite, ChecksInOrderThenSendsAddressAndData) {
  const WriteRow& row = GetParam();
  ToolState state;
  AddressPanel panel = row.panel;
  const SendPlan plan = PrepareElementWrite(state, panel, row.data, row.cdma);
  if (std::string(row.sent).empty()) {
    ASSERT_TRUE(plan.refusal);
    EXPECT_EQ(plan.refusal->text, row.refusal);
    EXPECT_EQ(plan.refusal->title, row.title);
    EXPECT_EQ(plan.refusal->icon, row.icon);
    return;
  }
  ASSERT_FALSE(plan.refusal) << plan.refusal->text;
  EXPECT_EQ(plan.hexIn, row.sent);
}

constexpr auto Ex = MessageIcon::Exclamation;
constexpr auto None = MessageIcon::None;
constexpr auto Crit = MessageIcon::Critical;

INSTANTIATE_TEST_SUITE_P(
    Vectors, DravikElementWrite,
    ::testing::Values(
        WriteRow{"HexAsTyped", Panel(H, "004E", "0001", "0000", "0004"), "11223344", false,
                 "004E00010000000411223344", "", "", Ex},
        WriteRow{"CdmaReversed", Panel(H, "275E", "0001", "0000", "0004"), "11223344", true,
                 "275E00010000000444332211", "", "", Ex},
        WriteRow{"OneByteCdma", Panel(H, "275A", "0001", "0000", "0001"), "7f", true,
                 "275A0001000000017f", "", "", Ex},
        WriteRow{"HexLengthTen", Panel(H, "0001", "0001", "0000", "000A"), "00112233445566778899",
                 false, "000100010000000A00112233445566778899", "", "", Ex},
        WriteRow{"DecimalLengthTen", Panel(D, "1", "1", "0", "10"), "00112233445566778899", false,
                 "000100010000000A00112233445566778899", "", "", Ex},
        WriteRow{"IdDoubleZeroPasses", Panel(H, "00", "0001", "0000", "0001"), "ab", false,
                 "0000000100000001ab", "", "", Ex},
        WriteRow{"Empty", Panel(H, "004E", "0001", "0000", "0004"), "", false, "",
                 "Enter the data to be written.", "ERROR!", Ex},
        WriteRow{"ZeroId", Panel(H, "0000", "0001", "0000", "0004"), "11223344", false, "",
                 "Invalid Element ID.", "ERROR!", Ex},
        WriteRow{"ZeroRecord", Panel(D, "78", "0", "0", "4"), "11223344", false, "",
                 "Invalid Record #.", "ERROR!", Ex},
        WriteRow{"ZeroLength", Panel(H, "004E", "0001", "0000", "0"), "11223344", false, "",
                 "Invalid Length.", "ERROR!", Ex},
        WriteRow{"DataNotHex", Panel(H, "004E", "0001", "0000", "0001"), "1g", false, "",
                 "Enter proper hex number.", "ERROR", None},
        WriteRow{"OddData", Panel(H, "004E", "0001", "0000", "0001"), "123", false, "",
                 "Length of data entered is not correct.", "ERROR!", Ex},
        WriteRow{"HexLengthNotHex", Panel(H, "004E", "0001", "0000", "00G1"), "1122", false, "",
                 "Length of data entered is not correct.", "ERROR!", Ex},
        WriteRow{"HexOffsetNotHex", Panel(H, "004E", "0001", "00Z0", "0001"), "11", false, "",
                 "Enter proper hex number.", "ERROR", None},
        WriteRow{"HexEmptyLength", Panel(H, "004E", "0001", "0000", ""), "11", false, "",
                 "Length of data entered is not correct.", "ERROR!", Ex},
        WriteRow{"DecimalLengthNotANumber", Panel(D, "78", "1", "0", "1A"), "11", false, "",
                 kUnforeseenError, "ERROR!", Crit},
        WriteRow{"DecimalEmptyLength", Panel(D, "78", "1", "0", ""), "11", false, "",
                 kUnforeseenError, "ERROR!", Crit}),
    testing::kRowName);

TEST(DravikElementWrite, FlexWriteSendsTheRebuiltAddressAndThePreparedByte) {
  ToolState state;
  AddressPanel panel = Panel(H, "32", "1", "C", "1");
  const SendPlan plan = PrepareFlexWrite(state, panel, "A1", false);
  EXPECT_EQ(plan.hexIn, "00320001000C0001A1");
  EXPECT_EQ(panel, Panel(H, "0032", "0001", "000C", "0001"));
}

TEST(DravikInformationCommands, ImeiFlexVersionAndVersionDecode) {
  EXPECT_EQ(ImeiText("081A32547698103254"), "12345678901234*");
  EXPECT_EQ(ImeiText(""), "*");
  EXPECT_EQ(HexToCharacters("4142"), "AB");
  EXPECT_EQ(HexToCharacters(ReplyDataPart("004142")), "AB");
  EXPECT_EQ(HexToCharacters("41004200"), std::string("A\0B\0", 4));
  EXPECT_EQ(HexToCharacters("E9"), "\xE9");
  EXPECT_EQ(HexToCharacters("414"), "A\x04");
  EXPECT_EQ(HexToCharacters("4G"), std::nullopt);
  EXPECT_EQ(FixedCommandOf("cmd11FlexVersion").cdmaHexIn, "288F000100000050");
  EXPECT_EQ(FixedCommandOf("cmd11IMEI").hexIn, "0004000100000009");
  EXPECT_EQ(FixedCommandOf("cmd11PowerOff").hexIn, "");
}

TEST(DravikModeCommands, OnlyResultSixSucceeds) {
  EXPECT_EQ(ModeStatusCode(6), "00");
  EXPECT_EQ(ModeStatusCode(8), "FF");
  EXPECT_EQ(ModeStatusCode(-3), "FF");
  ToolState state;
  testing::RecordingSink sink;
  state.strHexIn = "";
  const Rgb colour = ReportCommandResult(state, sink, ModeStatusCode(8), state.strHexIn,
                                         "PWR_OFF frame", "");
  EXPECT_EQ(colour, kStatusFailed);
  EXPECT_TRUE(sink.shown.empty());
  EXPECT_EQ(state.strSentRawLine, "Sent RAW Data: ");
  EXPECT_EQ(state.strResultLine, "COMMAND FAILED");
}

TEST(DravikVersionCommand, SixToHundredIsSuccess) {
  for (int16_t r : {6, 8, 100}) {
    ToolState state;
    state.strHexIn = "FFFF";
    state.strFullSendData = "S";
    state.strFullReturnData = "R";
    EXPECT_EQ(ReportVersionResult(state, r), kStatusSucceeded) << r;
    EXPECT_EQ(state.strResultLine, "VERSION SUCCESSFUL");
    EXPECT_EQ(state.strReturnedLine, "Returned from phone: R");
    EXPECT_EQ(state.strSentRawLine, "Sent RAW Data: FFFF");
  }
  for (int16_t r : {3, -4, 101}) {
    ToolState state;
    state.strFullReturnData = "R";
    EXPECT_EQ(ReportVersionResult(state, r), kStatusFailed) << r;
    EXPECT_EQ(state.strResultLine, "VERSION FAILED");
    EXPECT_EQ(state.strReturnedLine, "Returned from phone:R");
  }
}

}  // namespace
}  // namespace dravik::core
