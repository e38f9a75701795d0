// Diagnostic frames: the FCS-16, the escaping and the reply checks of the
// three command types, with the byte-boundary and short-reply rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "corvel/notify/notify.h"
#include "corvel/testing/automation_error.h"
#include "qc/frames.h"
#include "state/global_module_vars.h"
#include "state/routines.h"
#include "state/status.h"

namespace {

using talvix::GlobalModuleVars;
using talvix::threadState;
namespace qc = talvix::qc;

// Names each parameterised instance after its case's name field, so names must be unique within an
// instantiation and usable as gtest identifiers.
const auto caseName = [](const auto& p) { return p.param.name; };

// Runs CalculateCRC with the odd-length check off, so no message box is raised. The output starts
// as "unset", so a call that never writes it cannot match an expected FCS. The table below also
// calls this to build expectations from an equivalent even-length input.
std::string fcsOf(const std::string& hex) {
  std::string out = "unset";
  qc::CalculateCRC(threadState(), hex, out, false);
  return out;
}

// hexIn is the body as hex digits. fcs is the expected four upper-case digits, least significant
// byte first: the check digits' FCS 906E is written "6E90".
struct FcsCase {
  std::string name;
  std::string hexIn;
  std::string fcs;
};

class FcsVectors : public testing::TestWithParam<FcsCase> {};

TEST_P(FcsVectors, LeastSignificantByteFirst) {
  EXPECT_EQ(fcsOf(GetParam().hexIn), GetParam().fcs);
}

// Besides plain vectors, these cases fix how loosely the digits are read. A trailing lone digit is
// a byte of its own, so "4B7" is read as "4B07". Each pair is read as its leading hex digits, so
// "ZZ" and "0G" give the FCS of "00", which is "78F0". Lower-case digits give the same FCS as
// upper-case ones.
INSTANTIATE_TEST_SUITE_P(
    Table, FcsVectors,
    testing::Values(FcsCase{"CheckDigits", "313233343536373839", "6E90"},
                    FcsCase{"Empty", "", "0000"}, FcsCase{"Zero", "00", "78F0"},
                    FcsCase{"Flag", "7E", "816A"}, FcsCase{"StatusRead", "4B0100", "C4F0"},
                    FcsCase{"EscapeByteInData", "4B7D00", "A0A9"},
                    FcsCase{"LowerCaseDigitsReadAsHex", "4b7d00", "A0A9"},
                    // A final single digit is a byte of its own: "7" reads as 07.
                    FcsCase{"OddLengthLastDigitIsAByte", "4B7", fcsOf("4B07")},
                    // A pair reads as its leading hex digits, none as 0.
                    FcsCase{"PairWithoutDigitsReadsZero", "ZZ", "78F0"},
                    FcsCase{"PairWithOneLeadingDigit", "0G", fcsOf("00")}),
    caseName);

// Only a sample of entries is checked here. The table holds lower-case texts, while CalculateCRC
// writes upper-case ones.
TEST(FcsTable, FirstEntriesAreThoseOfTheReflectedPolynomial) {
  const auto& table = talvix::fcs16TableTexts();
  EXPECT_EQ(table[0], "0000");
  EXPECT_EQ(table[1], "1189");
  EXPECT_EQ(table[2], "2312");
  EXPECT_EQ(table[3], "329b");
  EXPECT_EQ(table[255], "0f78");
}

// The FCS of a body followed by its own FCS is the fixed good-frame value
// of RFC 1662 (F0B8 before the final complement, 0F47 after it).
TEST(FcsTable, BodyWithItsFcsGivesTheGoodFrameResidue) {
  // Appending a body's own FCS makes CalculateCRC end on the fixed residue for every body,
  // including the empty one, whose FCS is "0000". The residue is shown low byte first, so 0F47
  // reads "470F".
  for (const std::string body : {"4B0100", "313233343536373839", "7E7D00FF", ""}) {
    EXPECT_EQ(fcsOf(body + fcsOf(body)), "470F") << body;
  }
}

// Installs a recording notifier before each test and removes it after, so message boxes from
// CalculateCRC are captured rather than shown and do not reach other tests.
class FcsOddLengthCheck : public testing::Test {
 protected:
  void SetUp() override { corvel::notify::install(notifier_); }
  void TearDown() override { corvel::notify::install(nullptr); }
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier_ =
      std::make_shared<corvel::notify::RecordingNotifier>();
};

TEST_F(FcsOddLengthCheck, ShowsOneBoxAndLeavesTheOutputAlone) {
  std::string out = "as passed";
  // "4B0" has three digits. With the check on, CalculateCRC raises one box and returns without
  // touching the output. With the check off, as in OddLengthLastDigitIsAByte, the same text would
  // be hashed.
  qc::CalculateCRC(threadState(), "4B0", out, true);
  EXPECT_EQ(out, "as passed");
  const auto messages = notifier_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Not a Valid Frame - Incorrect Number of Bytes");
  EXPECT_EQ(messages[0].title, "Error");
  EXPECT_EQ(messages[0].icon, corvel::notify::Icon::Error);
}

TEST_F(FcsOddLengthCheck, EvenLengthWithCheckComputesAndShowsNothing) {
  std::string out;
  // With the check on, an even-length body gives the same FCS as with it off, here the status
  // read's "C4F0", and raises no box.
  qc::CalculateCRC(threadState(), "4B0100", out, true);
  EXPECT_EQ(out, "C4F0");
  EXPECT_TRUE(notifier_->messages().empty());
}

// Each pair is checked in both directions, so every escaped text must unescape back to its plain
// text exactly.
struct EscapeCase {
  std::string name;
  std::string plain;
  std::string escaped;
};

class EscapeVectors : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeVectors, ToEscape) {
  std::string out = "unset";
  qc::Convert_To_Escape(GetParam().plain, out);
  EXPECT_EQ(out, GetParam().escaped);
}

// The text read may be the one written: the result is still the escaped
// text, not one that read its own output.
TEST_P(EscapeVectors, ToEscapeInPlace) {
  std::string text = GetParam().plain;
  qc::Convert_To_Escape(text, text);
  EXPECT_EQ(text, GetParam().escaped);
  std::string tail = "00" + GetParam().plain;
  // The view aliases tail's own buffer, two digits after its start, while tail is also the output.
  // The converter must read all its input before it writes, or it would escape text it had already
  // overwritten.
  qc::Convert_To_Escape(std::string_view(tail).substr(2), tail);
  EXPECT_EQ(tail, GetParam().escaped);
}

TEST_P(EscapeVectors, FromEscapeIsTheInverse) {
  std::string out = "unset";
  qc::Convert_From_Escape(GetParam().escaped, out);
  EXPECT_EQ(out, GetParam().plain);
}

// Digits are taken two at a time from the start. Only a whole byte 7D or 7E is escaped, as 7D5D
// and 7D5E; a 7E that spans two bytes is left as it is, and an odd final digit is copied
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeVectors,
    testing::Values(EscapeCase{"BothSpecialBytes", "7D7E00", "7D5D7D5E00"},
                    EscapeCase{"NothingToEscape", "4B0100", "4B0100"}, EscapeCase{"Empty", "", ""},
                    EscapeCase{"EscapeThenFiveE", "7D5E", "7D5D5E"},
                    // Digits that only look like 7E across a byte boundary.
                    EscapeCase{"SevenEAcrossBytes", "47E0", "47E0"},
                    EscapeCase{"OddTailCopied", "7E7", "7D5E7"}),
    caseName);

// These inputs are ones the escaper never produces. They show that 7D is removed only when it is
// followed on a byte boundary by upper-case 5D or 5E.
struct UnescapeCase {
  std::string name;
  std::string hexIn;
  std::string hexOut;
};

class UnescapeOnly : public testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeOnly, FromEscape) {
  std::string out = "unset";
  qc::Convert_From_Escape(GetParam().hexIn, out);
  EXPECT_EQ(out, GetParam().hexOut);
}

INSTANTIATE_TEST_SUITE_P(Table, UnescapeOnly,
                         testing::Values(UnescapeCase{"EscapeBeforeOtherByteStays", "7D41", "7D41"},
                                         UnescapeCase{"FinalEscapeStays", "007D", "007D"},
                                         UnescapeCase{"LowerCaseIsNoEscape", "7d5d", "7d5d"},
                                         UnescapeCase{"EscapeAcrossBytesIsNone", "07D5D0", "07D5D0"}),
                         caseName);

// Builds all 256 byte values as upper-case pairs. Only 7D and 7E are escaped, and each grows by
// one byte (two digits), hence size + 4.
TEST(EscapeRoundTrip, EveryByteValueSurvives) {
  std::string all;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    all += kDigits[b >> 4];
    all += kDigits[b & 0xF];
  }
  std::string escaped, back;
  qc::Convert_To_Escape(all, escaped);
  EXPECT_EQ(escaped.size(), all.size() + 4);
  qc::Convert_From_Escape(escaped, back);
  EXPECT_EQ(back, all);
}

TEST(EscapeCase, LowerCaseSevenEIsNotEscaped) {
  // The converters compare upper-case pairs; the driver upper-cases its data
  // before it frames it, which its own tests show.
  std::string out;
  // Lower-case "7d" is not recognised, so it is copied unescaped.
  qc::Convert_To_Escape("7d", out);
  EXPECT_EQ(out, "7d");
}

// type selects the check; any text other than "RAW" or "DIAGMODE" runs the normal check. cmdData
// is the sent frame for RAW and the unframed command for DIAGMODE. reply is the received hex, and
// result and hexOut are what the check must give.
struct CheckCase {
  std::string name;
  std::string type;
  std::string cmdCode;
  std::string cmdData;
  std::string reply;
  int16_t result;
  std::string hexOut;
};

class ReplyChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(ReplyChecks, ResultAndData) {
  const auto& c = GetParam();
  // Starts as "unset", so each case also proves hexOut is written on its path, including failures
  // that leave it "" or the body.
  std::string hexOut = "unset";
  EXPECT_EQ(qc::ValidateCmdQC(threadState(), c.type, c.cmdCode, c.cmdData, c.reply, hexOut),
            c.result);
  EXPECT_EQ(hexOut, c.hexOut);
}

constexpr int16_t kPass = talvix::TCSuccess_DataQC;
constexpr int16_t kFail = talvix::Fail_ValidateCmdQC;

// The reply is unescaped and must end in the 7E flag, and the FCS before the flag must match the
// body. A passing body drops its opcode byte only when it is matched on a byte boundary. A leading
// 13, 14, 15 or 18 fails with no data, and an FCS mismatch fails with the body. An empty body
// passes with FCS 0000, the FCS of "".
INSTANTIATE_TEST_SUITE_P(
    Normal, ReplyChecks,
    testing::Values(
        CheckCase{"GoodReplyGivesDataAfterOpcode", "NORMAL", "4B", "", "4B0100C4F07E", kPass, "0100"},
        CheckCase{"OneDigitChangedFailsWithBody", "NORMAL", "4B", "", "4B0101C4F07E", kFail,
                  "4B0101"},
        CheckCase{"ErrorByteThirteen", "NORMAL", "4B", "", "134B0100C4F07E", kFail, ""},
        CheckCase{"ErrorByteFourteen", "NORMAL", "4B", "", "144B7E", kFail, ""},
        CheckCase{"ErrorByteFifteen", "NORMAL", "4B", "", "154B7E", kFail, ""},
        CheckCase{"ErrorByteEighteen", "NORMAL", "4B", "", "184B7E", kFail, ""},
        CheckCase{"NoClosingFlag", "NORMAL", "4B", "", "4B0100C4F0", kFail, ""},
        CheckCase{"EscapedBodyAndFcs", "NORMAL", "4B", "", "4B7D5D00A0A97E", kPass, "7D00"},
        CheckCase{"OpcodeMissingKeepsWholeBody", "NORMAL", "0C", "", "4B0100C4F07E", kPass,
                  "4B0100"},
        // "B0" stands in 4B0100 only across a byte boundary: no match there.
        CheckCase{"OpcodeOnlyAcrossBytesIsNoMatch", "NORMAL", "B0", "", "4B0100C4F07E", kPass,
                  "4B0100"},
        CheckCase{"EmptyBodyWrongFcs", "NORMAL", "4B", "", "FFFF7E", kFail, ""},
        CheckCase{"EmptyBodyRightFcs", "NORMAL", "4B", "", "00007E", kPass, ""},
        CheckCase{"AnyOtherTypeIsNormal", "SOMETHING", "4B", "", "4B0100C4F07E", kPass, "0100"}),
    caseName);

// No FCS is checked. The reply's first byte must equal the command's byte, and a reply led by 13
// fails. A passing reply is returned whole and unescaped, so "4B7D5E00" gives "4B7E00".
INSTANTIATE_TEST_SUITE_P(
    Raw, ReplyChecks,
    testing::Values(
        CheckCase{"EchoedFirstByteUnescaped", "RAW", "4B", "4B0100C4F07E", "4B7D5E00", kPass,
                  "4B7E00"},
        CheckCase{"ErrorByte", "RAW", "4B", "4B0100C4F07E", "1300", kFail, ""},
        CheckCase{"FirstByteNotEchoed", "RAW", "4B", "4B0100C4F07E", "0C00", kFail, ""},
        CheckCase{"EchoOnlyAcrossBytes", "RAW", "4B", "4B0100C4F07E", "04B0", kFail, ""},
        CheckCase{"EmptyReply", "RAW", "4B", "4B", "", kFail, ""}),
    caseName);

// The reply must contain the first eight digits of the sent data on a byte boundary, or all of it
// when it is shorter. Empty data accepts any non-empty reply, and hexOut stays "" on every path.
INSTANTIATE_TEST_SUITE_P(
    DiagMode, ReplyChecks,
    testing::Values(
        CheckCase{"FirstEightDigitsEchoed", "DIAGMODE", "", "41542B434D4F0D",
                  "41542B434D4F0D0D0A4F4B0D0A", kPass, ""},
        CheckCase{"ShortDataSearchedWhole", "DIAGMODE", "", "41540D", "0041540D", kPass, ""},
        CheckCase{"NotEchoed", "DIAGMODE", "", "41540D", "4F4B", kFail, ""},
        CheckCase{"EmptyDataAnyReplyPasses", "DIAGMODE", "", "", "00", kPass, ""},
        CheckCase{"EmptyReplyFails", "DIAGMODE", "", "", "", kFail, ""},
        CheckCase{"EchoOnlyAcrossBytes", "DIAGMODE", "", "4154", "041540", kFail, ""}),
    caseName);

struct ShortCase {
  std::string name;
  std::string reply;
};

class TooShortNormalReply : public testing::TestWithParam<ShortCase> {};

// A reply too short to hold an FCS and its flag is the invalid-argument
// error, never a read past its end.
TEST_P(TooShortNormalReply, RaisesInvalidArgument) {
  std::string hexOut;
  // Every reply below leaves fewer than two bytes before the flag once unescaped. For example,
  // "7D5D7E" unescapes to 7D7E, only one byte and the flag.
  EXPECT_EQ(corvel::testing::automationErrorOf([&] {
              qc::ValidateCmdQC(threadState(), "NORMAL", "4B", "", GetParam().reply, hexOut);
            }),
            5);
}

INSTANTIATE_TEST_SUITE_P(Table, TooShortNormalReply,
                         testing::Values(ShortCase{"FlagAlone", "7E"}, ShortCase{"Empty", ""},
                                         ShortCase{"OneDigit", "E"},
                                         ShortCase{"OneByteAndFlag", "007E"},
                                         ShortCase{"EscapesShrinkBelowFcs", "7D5D7E"}),
                         caseName);

}  // namespace
