/*
 * Tests the shared routines: key=value parameter lookup, two's-complement binary digit texts in
 * both directions, summing an array from index one, a command's start, end and elapsed times, the
 * FCS-16 table and its copy into thread state, the message-pumping Delay, and in-place
 * upper-casing. Tests that depend on time install a ManualClock in SetUp and remove it in
 * TearDown; Delay also gets a pump hook. Between those two calls, time moves only when the test,
 * the clock or the hook moves it. Failures are checked with automationErrorOf, which returns the
 * code of the automation error a call raises.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/testing/automation_error.h"
#include "state/command_times.h"
#include "state/global_module_vars.h"
#include "state/routines.h"
#include "state/text.h"
#include "corvel/text/ascii.h"

using corvel::testing::automationErrorOf;

namespace {

using corvel::automation::AutomationError;
namespace err = corvel::automation::err;
using talvix::FromBinaryString;
using talvix::GetParameter;
using talvix::ToBinaryString;

// Build the expected digit texts used by the binary conversion cases.
std::string ones(std::size_t n) { return std::string(n, '1'); }
std::string zeros(std::size_t n) { return std::string(n, '0'); }

// ---------------------------------------------------------------------------
// GetParameter: the key=value grammar.

struct ParameterCase {
  const char* name;
  std::string text;
  std::string key;
  std::string expected;
};

class GetParameterValues : public testing::TestWithParam<ParameterCase> {};

TEST_P(GetParameterValues, ReturnsValue) {
  const auto& c = GetParam();
  EXPECT_EQ(GetParameter(c.text, c.key, "|"), c.expected);
}

// Items are split on the delimiter, and a single leading delimiter is dropped. Key and value are
// cut at the first "=", and the value also stops at a second "=". Spaces, but not tabs, are
// trimmed from both, keys compare case-insensitively, and the first match wins. The scan stops at
// a match, so empty items after it are never reached.
INSTANTIATE_TEST_SUITE_P(
    Grammar, GetParameterValues,
    testing::Values(
        ParameterCase{"KeyIsCaseInsensitive", "|Function=TESTCMD|Cmd=RDELEM", "cmd", "RDELEM"},
        ParameterCase{"FirstItem", "|Function=TESTCMD|Cmd=RDELEM", "Function", "TESTCMD"},
        ParameterCase{"NoLeadingDelimiter", "Function=TESTCMD|Cmd=RDELEM", "CMD", "RDELEM"},
        ParameterCase{"SpacesTrimmedAndSecondEqualsIgnored", "|  Cmd  =  rdElem  = more text",
                      " cmd ", "rdElem"},
        ParameterCase{"InnerSpacesKept", "Name= a b |X=1", "name", "a b"},
        ParameterCase{"TabsAreNotTrimmed", "Name=\tv", "name", "\tv"},
        ParameterCase{"EmptyText", "", "Cmd", ""}, ParameterCase{"OnlyDelimiter", "|", "Cmd", ""},
        ParameterCase{"ItemWithoutEqualsNotMatching", "RDELEM", "Cmd", ""},
        ParameterCase{"InlineOpcode", "RDELEM|OPCODE=0020", "OPCODE", "0020"},
        ParameterCase{"FirstOccurrenceWins", "A=1|a=2", "A", "1"},
        ParameterCase{"MatchBeforeEmptyItem", "Cmd=RDELEM||Other=1", "cmd", "RDELEM"},
        ParameterCase{"EmptyValue", "Cmd=", "cmd", ""},
        ParameterCase{"AbsentKey", "A=1|B=2", "C", ""},
        ParameterCase{"EmptyKeyMatchesEmptyKeyPart", "A=1| =x", "  ", "x"}),
    [](const auto& p) { return std::string(p.param.name); });

struct ParameterErrorCase {
  const char* name;
  std::string text;
  std::string key;
};

class GetParameterErrors : public testing::TestWithParam<ParameterErrorCase> {};

// The scan raises Subscript when it reaches an empty item before a match, including one made by a
// trailing delimiter. It also raises Subscript on a matching item with no "=", while a
// non-matching item without "=" is skipped. Only one leading delimiter is dropped, so "||Cmd=X"
// starts with an empty item.
TEST_P(GetParameterErrors, RaisesSubscriptError) {
  const auto& c = GetParam();
  EXPECT_EQ(automationErrorOf([&] { (void)GetParameter(c.text, c.key, "|"); }), err::Subscript);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, GetParameterErrors,
    testing::Values(ParameterErrorCase{"KeyBehindEmptyItem", "Cmd=A||B=1", "B"},
                    ParameterErrorCase{"AbsentKeyPastEmptyItem", "Cmd=A||B=1", "Z"},
                    ParameterErrorCase{"TrailingDelimiter", "Cmd=A|", "Z"},
                    ParameterErrorCase{"OnlyOneLeadingDelimiterDropped", "||Cmd=X", "cmd"},
                    ParameterErrorCase{"MatchingItemWithoutEquals", "A=1|Cmd", "cmd"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// ToBinaryString / FromBinaryString.

struct ToBinaryCase {
  const char* name;
  double value;
  std::string expected;
};

class ToBinary : public testing::TestWithParam<ToBinaryCase> {};

TEST_P(ToBinary, Digits) { EXPECT_EQ(ToBinaryString(GetParam().value), GetParam().expected); }

// The value is rounded half to even (2.5 and 1.5 both give 2). It is written in 16 digits when it
// fits a 16-bit signed integer, in 32 when it fits 32 bits, and in 64 otherwise, as two's
// complement at that width. For example, 32768 is past 32767, so it takes 32 digits.
INSTANTIATE_TEST_SUITE_P(
    Widths, ToBinary,
    testing::Values(ToBinaryCase{"Zero", 0, zeros(16)},
                    ToBinaryCase{"Byte", 255, "0000000011111111"},
                    ToBinaryCase{"MinusOne", -1, ones(16)},
                    ToBinaryCase{"Min16", -32768, "1" + zeros(15)},
                    ToBinaryCase{"Max16", 32767, "0" + ones(15)},
                    ToBinaryCase{"Just32", 32768, zeros(16) + "1" + zeros(15)},
                    ToBinaryCase{"Word", 65535, zeros(16) + ones(16)},
                    ToBinaryCase{"From40960", 40960, zeros(16) + "1010" + zeros(12)},
                    ToBinaryCase{"BelowMin16", -32769, ones(16) + "0" + ones(15)},
                    ToBinaryCase{"Max32", 2147483647.0, "0" + ones(31)},
                    ToBinaryCase{"Min32", -2147483648.0, "1" + zeros(31)},
                    ToBinaryCase{"Just64", 2147483648.0, zeros(32) + "1" + zeros(31)},
                    ToBinaryCase{"BelowMin32", -2147483649.0, ones(32) + "0" + ones(31)},
                    ToBinaryCase{"HalfRoundsToEvenDown", 2.5, "0000000000000010"},
                    ToBinaryCase{"HalfRoundsToEvenUp", 1.5, "0000000000000010"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ToBinaryOverflow, ValuesNoSixtyFourDigitTextHolds) {
  // NaN, 2^64, a value just below -2^63, and 1e300 fit in no 64-digit text, so each raises
  // Overflow.
  for (double v : {std::nan(""), 18446744073709551616.0, -9223372036854777856.0, 1e300}) {
    EXPECT_EQ(automationErrorOf([&] { (void)ToBinaryString(v); }), err::Overflow) << v;
  }
}

struct FromBinaryCase {
  const char* name;
  std::string bits;
  double expected;
  std::string padded;
};

class FromBinary : public testing::TestWithParam<FromBinaryCase> {};

// FromBinaryString pads the text in place with leading zeros to 16, 32 or 64 digits. It reads 16
// and 32 digits as signed and wider texts as unsigned. Eight digits are padded to 16 and so can
// never read negative.
TEST_P(FromBinary, ValueAndPaddedText) {
  std::string bits = GetParam().bits;
  EXPECT_EQ(FromBinaryString(bits), GetParam().expected);
  EXPECT_EQ(bits, GetParam().padded);
}

// A decimal digit above 1 is accepted, and a lone "2" reads as 2.
INSTANTIATE_TEST_SUITE_P(
    Widths, FromBinary,
    testing::Values(
        FromBinaryCase{"Nibble", "1111", 15,
                       "000000000000"
                       "1111"},
        FromBinaryCase{"Empty", "", 0, zeros(16)},
        FromBinaryCase{"EightDigitsNeverNegative", "11111111", 255, zeros(8) + ones(8)},
        FromBinaryCase{"MinusOne16", ones(16), -1, ones(16)},
        FromBinaryCase{"Min16", "1" + zeros(15), -32768, "1" + zeros(15)},
        FromBinaryCase{"SeventeenDigitsPadTo32", ones(17), 131071, zeros(15) + ones(17)},
        FromBinaryCase{"MinusOne32", ones(32), -1, ones(32)},
        FromBinaryCase{"Min32", "1" + zeros(31), -2147483648.0, "1" + zeros(31)},
        FromBinaryCase{"ThirtyThreeDigitsUnsigned64", ones(33), 8589934591.0, zeros(31) + ones(33)},
        FromBinaryCase{"SixtyFourDigitsUnsigned", "1" + zeros(63), 9223372036854775808.0,
                       "1" + zeros(63)},
        FromBinaryCase{"DigitCountsAsItsNumber", "2", 2, zeros(15) + "2"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FromBinaryErrors, NonDigitIsTypeMismatch) {
  // Spaces, signs, points and letters each raise TypeMismatch, including a letter placed past the
  // twentieth digit.
  for (const char* text : {"10a1", " 1", "-1", "1.0", "1111111111111111111x"}) {
    std::string bits = text;
    EXPECT_EQ(automationErrorOf([&] { (void)FromBinaryString(bits); }), err::TypeMismatch) << text;
  }
}

TEST(BinaryRoundTrip, SixteenAndThirtyTwoBitValuesComeBack) {
  // The range crosses ±32768, so the round trip covers both 16-digit and 32-digit widths.
  for (int64_t v = -70000; v <= 70000; v += 37) {
    std::string bits = ToBinaryString(static_cast<double>(v));
    EXPECT_EQ(FromBinaryString(bits), static_cast<double>(v)) << v;
  }
  // The bit-field reading the frame and reply code rely on: the low byte of a
  // 16-digit text read back from its last eight digits.
  std::string low = ToBinaryString(0x1234).substr(8);
  EXPECT_EQ(FromBinaryString(low), 0x34);
}

// ---------------------------------------------------------------------------
// SumArray.

struct SumCase {
  const char* name;
  std::vector<int64_t> values;
  int32_t expected;
};

class SumArrayValues : public testing::TestWithParam<SumCase> {};

// Index 0 is skipped: 170 + 176 + 48 = 394, and 999 never counts. An empty array or one with only
// index 0 sums to 0.
TEST_P(SumArrayValues, SumsFromIndexOne) {
  EXPECT_EQ(talvix::SumArray(GetParam().values), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sums, SumArrayValues,
                         testing::Values(SumCase{"Example", {999, 170, 176, 48}, 394},
                                         SumCase{"Empty", {}, 0}, SumCase{"OnlyIndexZero", {5}, 0},
                                         SumCase{"Negative", {0, 10, -25}, -15},
                                         SumCase{"Max32",
                                                 {0, std::numeric_limits<int32_t>::max() - 1, 1},
                                                 std::numeric_limits<int32_t>::max()}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SumArrayOverflow, RunningSumLeavingInt32Overflows) {
  // Overflow is raised as soon as the running sum leaves the 32-bit range, even when a later value
  // would bring it back, as in the third case. It is also raised for a single element outside that
  // range.
  const std::vector<std::vector<int64_t>> cases = {
      {0, std::numeric_limits<int32_t>::max(), 1},
      {0, std::numeric_limits<int32_t>::min(), -1},
      {0, std::numeric_limits<int32_t>::max(), 1, -1},
      {0, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& values : cases) {
    EXPECT_EQ(automationErrorOf([&] { (void)talvix::SumArray(values); }), err::Overflow);
  }
}

// ---------------------------------------------------------------------------
// A command's times: the end time of day is the start moved on by the
// elapsed time, wrapped at midnight, whatever the wall clock does meanwhile.

struct CommandTimesCase {
  const char* name;
  double startOfDay;
  double elapsed;
  // wallSetTo moves only the time of day, after the steady clock has advanced, so a correct end
  // time must not depend on it.
  double wallSetTo;  // the wall clock set to this during the command; < 0 not set
  double endOfDay;
};

class CommandTimesRecords : public testing::TestWithParam<CommandTimesCase> {
 protected:
  void SetUp() override { corvel::clock::install(&clock_); }
  void TearDown() override { corvel::clock::install(nullptr); }
  corvel::clock::ManualClock clock_;
};

TEST_P(CommandTimesRecords, StartEndAndElapsed) {
  const auto& c = GetParam();
  talvix::GlobalModuleVars g;
  clock_.setTimeOfDay(c.startOfDay);
  // The start is read at construction, so the time of day must be set before this line; finish()
  // then writes start, end and elapsed into g.
  talvix::CommandTimes times(g);
  clock_.advance(std::chrono::duration_cast<corvel::clock::Duration>(
      std::chrono::duration<double>(c.elapsed)));
  if (c.wallSetTo >= 0) clock_.setTimeOfDay(c.wallSetTo);
  times.finish();
  // Exact equality works only because each case's times are binary fractions a float holds
  // exactly, and new cases must keep that.
  EXPECT_EQ(g.sngCmdStartTime, static_cast<float>(c.startOfDay));
  EXPECT_EQ(g.sngCmdEndTime, static_cast<float>(c.endOfDay));
  EXPECT_EQ(g.sngCmdExecTime, static_cast<float>(c.elapsed));
  // The end wraps at 86400 seconds. 86399.5 + 1.25 gives 0.75, and 86000 + 86900 = 172900 gives
  // 172900 - 172800 = 100.
  EXPECT_EQ(talvix::TimeOfDayAfter(c.startOfDay, c.elapsed), c.endOfDay);
}

INSTANTIATE_TEST_SUITE_P(
    Times, CommandTimesRecords,
    testing::Values(CommandTimesCase{"WithinTheDay", 43200, 0.25, -1, 43200.25},
                    CommandTimesCase{"NoTimePassed", 1234.5, 0, -1, 1234.5},
                    CommandTimesCase{"StartsAtMidnight", 0, 0.125, -1, 0.125},
                    CommandTimesCase{"EndsOnMidnight", 86399.5, 0.5, -1, 0},
                    CommandTimesCase{"CrossesMidnight", 86399.5, 1.25, -1, 0.75},
                    CommandTimesCase{"LastsLongerThanADay", 86000, 86400 + 500, -1, 100},
                    CommandTimesCase{"WallClockSetForward", 3600, 0.5, 7200, 3600.5},
                    CommandTimesCase{"WallClockSetBack", 3600, 0.5, 10, 3600.5}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// FCS-16 table texts and LoadCRCTable.

TEST(Fcs16Table, KnownEntriesAndFormat) {
  const auto& table = talvix::fcs16TableTexts();
  EXPECT_EQ(table[0], "0000");
  EXPECT_EQ(table[1], "1189");
  EXPECT_EQ(table[2], "2312");
  EXPECT_EQ(table[3], "329b");
  // Besides sampled entries, every entry must be exactly four lower-case hex digits.
  EXPECT_EQ(table[128], "8408");
  EXPECT_EQ(table[255], "0f78");
  for (const auto& text : table) {
    ASSERT_EQ(text.size(), 4U);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

TEST(Fcs16Table, GivesTheStandardCheckValue) {
  // The table-driven FCS of "123456789" (start FFFF, complemented at the end)
  // is 906E, and appending the FCS low byte first leaves the good-frame
  // remainder F0B8.
  const auto& table = talvix::fcs16TableTexts();
  // One reflected-table step: the table entry indexed by the low byte of fcs XOR the input byte,
  // XORed with fcs shifted right by 8.
  auto update = [&](unsigned fcs, unsigned char byte) {
    return (fcs >> 8) ^ static_cast<unsigned>(std::stoul(table[(fcs ^ byte) & 0xFFU], nullptr, 16));
  };
  unsigned fcs = 0xFFFF;
  for (char c : std::string("123456789")) fcs = update(fcs, static_cast<unsigned char>(c));
  const unsigned sent = fcs ^ 0xFFFFU;
  EXPECT_EQ(sent, 0x906EU);
  // The sent FCS is fed back low byte first, matching the order in which frames carry it.
  fcs = update(fcs, static_cast<unsigned char>(sent & 0xFFU));
  fcs = update(fcs, static_cast<unsigned char>(sent >> 8));
  EXPECT_EQ(fcs, 0xF0B8U);
}

// Fills the form's list with markers, loads them, and keeps the loaded copy. It then restores the
// real list and reloads before checking, so the markers never stay in thread state for later
// tests.
TEST(LoadCRCTable, CopiesTheHiddenFormList) {
  auto& form = talvix::threadForm();
  const auto saved = form.listCRCArray;
  for (std::size_t i = 0; i < form.listCRCArray.size(); ++i) {
    form.listCRCArray[i] = "item" + std::to_string(i);
  }
  talvix::LoadCRCTable();
  const auto copied = talvix::threadState().strCRCTable;
  form.listCRCArray = saved;
  talvix::LoadCRCTable();
  for (std::size_t i = 0; i < copied.size(); ++i) {
    EXPECT_EQ(copied[i], "item" + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// Delay.

class DelayTest : public testing::Test {
 protected:
  void SetUp() override {
    corvel::clock::install(&clock_);
    // Each message pump is counted. When pumpAdvance_ is set, the hook also advances the clock,
    // which models time spent handling messages.
    corvel::messages::setPumpHook([this] {
      ++pumps_;
      if (pumpAdvance_ > corvel::clock::Duration::zero()) clock_.advance(pumpAdvance_);
    });
  }
  void TearDown() override {
    corvel::messages::setPumpHook({});
    corvel::clock::install(nullptr);
  }
  double elapsedSince(corvel::clock::SteadyTime start) {
    return corvel::clock::secondsBetween(start, clock_.now());
  }

  corvel::clock::ManualClock clock_;
  int pumps_ = 0;
  corvel::clock::Duration pumpAdvance_ = corvel::clock::Duration::zero();
};

TEST_F(DelayTest, ZeroRunsMessagesOnce) {
  const auto start = clock_.now();
  // Even a zero wait pumps messages once and lets no clock time pass.
  talvix::Delay(0);
  EXPECT_EQ(pumps_, 1);
  EXPECT_EQ(elapsedSince(start), 0.0);
}

TEST_F(DelayTest, WaitsTheGivenTimeAndRunsMessagesBetweenPolls) {
  const auto start = clock_.now();
  talvix::Delay(0.25);
  const double elapsed = elapsedSince(start);
  EXPECT_GE(elapsed, 0.25);
  // The upper bound allows one poll's overshoot past the 0.25 seconds.
  EXPECT_LE(elapsed, 0.2511);  // it stops at the first poll past the time
  EXPECT_GT(pumps_, 1);
}

TEST_F(DelayTest, TimeSpentInMessagesCounts) {
  // The single pump moves the clock 1 s, past the 0.5 s wait, so no second pump happens.
  pumpAdvance_ = std::chrono::seconds(1);
  talvix::Delay(0.5);
  EXPECT_EQ(pumps_, 1);
}

TEST_F(DelayTest, NegativeWaitReturnsAfterOnePump) {
  // A negative wait behaves like a zero one.
  talvix::Delay(-3);
  EXPECT_EQ(pumps_, 1);
}

// ---------------------------------------------------------------------------
// upperInPlace agrees with the character rule for every byte value at every
// place of texts of every length up to 17, and of longer ones, whichever way
// the compiler turns the loop into machine code.

std::string upperOneByOne(std::string text) {
  // Reference result, one character at a time through the library's own rule.
  for (char& c : text) c = corvel::text::toUpper(c);
  return text;
}

// Every byte value at every `step`-th place of a text of `length`, between
// neighbours that sit at the edges of the letter range, so that a carry or
// borrow between bytes would show.
void expectEveryByteUppered(std::size_t length, std::size_t step) {
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < length; at += step) {
      std::string text(length, '`');
      // Even places hold '{', just above 'z', and odd places hold '`', just below 'a'. Any
      // multi-byte arithmetic that spilled from the tested byte would turn a neighbour into a
      // letter and change it.
      for (std::size_t i = 0; i < length; i += 2) text[i] = '{';
      text[at] = static_cast<char>(value);
      const std::string expected = upperOneByOne(text);
      talvix::text::upperInPlace(text.data(), text.size());
      ASSERT_EQ(text, expected) << "byte " << value << " at " << at << " of " << length;
    }
  }
}

TEST(UpperInPlace, EveryByteAtEveryPlace) {
  struct LengthCase {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t step;
  };
  // The lengths up to 17 cover every tail left after whole blocks. Long texts test every seventh
  // place, which keeps the 256-values-per-place loop short.
  const LengthCase cases[] = {
      {"every length up to 17", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 1},
      {"longer texts", {18, 23, 31, 44, 57, 62}, 1},
      {"long texts", {63, 64, 65, 200}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t length : c.lengths) expectEveryByteUppered(length, c.step);
  }
}

TEST(UpperInPlace, MixedTextAndNothing) {
  // The literal is split after "\x80" so that 'a' is not read as part of that hex escape.
  std::string text = "0a1B2c3D4e5F6g7H8z9Y@[`{\xff\x80" "aZ";
  const std::string expected = upperOneByOne(text);
  talvix::text::upperInPlace(text.data(), text.size());
  EXPECT_EQ(text, expected);
  // A null pointer with length 0 must not be dereferenced.
  talvix::text::upperInPlace(nullptr, 0);  // an empty text is left alone
}

}  // namespace
