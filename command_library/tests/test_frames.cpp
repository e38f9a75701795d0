/*
 * Checks the four frame builders (Z3R and Z3R05, each serial and USB) against exact expected
 * frames, against inputs they must refuse, and against the Z3R05 sequence counter. A Builder value
 * picks the builder through build(). For the serial ones, build() first stores the format in
 * strCommandFormat, since CreateCmd reads its format from the state. Parameterised suites feed
 * FrameCase and RefusedCase rows through one test body each. Each frame case starts from a fresh
 * GlobalModuleVars, so a Z3R05 frame there always carries sequence byte 00. Expected frames are
 * written as spaced hex bytes and joined by hex().
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "corvel/automation/error.h"
#include "corvel/testing/automation_error.h"
#include "state/global_module_vars.h"
#include "z3r/frames.h"

namespace {

namespace err = corvel::automation::err;
using talvix::GlobalModuleVars;

// One value per builder, so that a single table of cases can cover all four; build() maps each
// value to its call.
enum class Builder { SerialZ3R, SerialZ3R05, UsbZ3R, UsbZ3R05 };

// Gives the builder's name for failure messages; the final "?" is reached only for a value outside
// the four enumerators.
const char* builderName(Builder b) {
  switch (b) {
    case Builder::SerialZ3R:
      return "SerialZ3R";
    case Builder::SerialZ3R05:
      return "SerialZ3R05";
    case Builder::UsbZ3R:
      return "UsbZ3R";
    case Builder::UsbZ3R05:
      return "UsbZ3R05";
  }
  return "?";
}

// Builds with `builder`; the serial builders take their format from the state.
void build(Builder builder, GlobalModuleVars& state, const std::string& opcode,
           const std::string& data, std::string& frame) {
  // Both serial cases go through the same CreateCmd and differ only in the format they store
  // first. That format stays in the state after the call.
  switch (builder) {
    case Builder::SerialZ3R:
      state.strCommandFormat = "Z3R";
      talvix::CreateCmd(state, opcode, data, frame);
      break;
    case Builder::SerialZ3R05:
      state.strCommandFormat = "Z3R05";
      talvix::CreateCmd(state, opcode, data, frame);
      break;
    case Builder::UsbZ3R:
      talvix::CreateCmdUSB(state, opcode, data, frame);
      break;
    case Builder::UsbZ3R05:
      talvix::CreateCmdZ3R05(state, opcode, data, frame);
      break;
  }
}

// Concatenates `times` copies of s, so repeat("FF", 3) is "FFFFFF"; zero or a negative count gives
// an empty string.
std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// Frames for given inputs.

// Frame text from bytes written with spaces between them, as frames are
// usually quoted.
std::string hex(const std::string& spaced) {
  // Drops every space and keeps all other characters unchanged, so hex("AA b0") is "AAb0"; case is
  // not touched.
  std::string out;
  for (char c : spaced) {
    if (c != ' ') out += c;
  }
  return out;
}

// One known-frame case. The name becomes the gtest case name, so it must be unique within its
// suite and use only characters gtest accepts.
struct FrameCase {
  const char* name;
  Builder builder;
  std::string opcode;
  std::string data;
  std::string expected;
};

class FrameContent : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameContent, BuildsExpectedFrame) {
  const auto& c = GetParam();
  GlobalModuleVars state;  // first frame of a thread: sequence byte 00
  // Seeded with text so the comparison proves the builder replaces the frame rather than appending
  // to it or leaving it alone.
  std::string frame = "stale";
  build(c.builder, state, c.opcode, c.data, frame);
  EXPECT_EQ(frame, c.expected);
}

// Names each instantiated case after its name field, so a failure shows the case rather than an
// index.
const auto frameCaseName = [](const auto& p) { return std::string(p.param.name); };

// clang-format off
INSTANTIATE_TEST_SUITE_P(KnownFrames, FrameContent, testing::Values(
    FrameCase{"Serial", Builder::SerialZ3R, "0123", "0102",
              hex("AA B0 30 00 00 0A 00 00 01 23 00 02 00 00 01 02 00 63")},
    FrameCase{"SerialZ3R05", Builder::SerialZ3R05, "0123", "0102",
              hex("AA B0 30 00 00 0E 00 00 01 23 00 00 00 00 00 00 00 02 01 02 00 67")},
    FrameCase{"Usb", Builder::UsbZ3R, "0123", "0102",
              hex("41 02 00 00 08 00 0A 00 00 00 01 23 00 02 00 00 01 02")},
    FrameCase{"UsbZ3R05", Builder::UsbZ3R05, "0123", "0102",
              hex("41 02 00 00 08 00 0E 00 00 00 01 23 00 00 00 00 00 00 00 02 01 02")}),
    frameCaseName);

// The top four bits are not part of the command number, except in the Z3R05
// USB frame, which carries the opcode text as written.
INSTANTIATE_TEST_SUITE_P(Opcodes, FrameContent, testing::Values(
    FrameCase{"SerialClearsTopBits", Builder::SerialZ3R, "F123", "0102",
              hex("AA B0 30 00 00 0A 00 00 01 23 00 02 00 00 01 02 00 63")},
    FrameCase{"SerialZ3R05ClearsTopBits", Builder::SerialZ3R05, "F123", "0102",
              hex("AA B0 30 00 00 0E 00 00 01 23 00 00 00 00 00 00 00 02 01 02 00 67")},
    FrameCase{"UsbClearsTopBits", Builder::UsbZ3R, "F123", "0102",
              hex("41 02 00 00 08 00 0A 00 00 00 01 23 00 02 00 00 01 02")},
    FrameCase{"UsbZ3R05KeepsTopBits", Builder::UsbZ3R05, "F123", "0102",
              hex("41 02 00 00 08 00 0E 00 00 00 F1 23 00 00 00 00 00 00 00 02 01 02")},
    FrameCase{"SerialShortOpcode", Builder::SerialZ3R, "20", "",
              hex("AA B0 30 00 00 08 00 00 00 20 00 00 00 00 00 58")},
    FrameCase{"UsbZ3R05ShortOpcodePadded", Builder::UsbZ3R05, "20", "",
              hex("41 02 00 00 08 00 0C 00 00 00 00 20 00 00 00 00 00 00 00 00")},
    FrameCase{"SerialEmptyOpcodeIsZero", Builder::SerialZ3R, "", "",
              hex("AA B0 30 00 00 08 00 00 00 00 00 00 00 00 00 38")},
    FrameCase{"UsbZ3R05EmptyOpcode", Builder::UsbZ3R05, "", "",
              hex("41 02 00 00 08 00 0C 00 00 00 00 00 00 00 00 00 00 00 00 00")},
    FrameCase{"UsbLowerCaseOpcode", Builder::UsbZ3R, "0a1b", "",
              hex("41 02 00 00 08 00 08 00 00 00 0A 1B 00 00 00 00")}),
    frameCaseName);

// Length fields grow with the data. The Serial frame carries 0A for two data bytes against 08 for
// none. UsbLongDataLengths carries 0x134 = 308, that is 300 data bytes plus 8, and the Z3R05 USB
// frame 0x138 = 312.
INSTANTIATE_TEST_SUITE_P(Data, FrameContent, testing::Values(
    FrameCase{"SerialEmptyData", Builder::SerialZ3R, "0123", "",
              hex("AA B0 30 00 00 08 00 00 01 23 00 00 00 00 00 5C")},
    FrameCase{"SerialZ3R05EmptyData", Builder::SerialZ3R05, "0123", "",
              hex("AA B0 30 00 00 0C 00 00 01 23 00 00 00 00 00 00 00 00 00 60")},
    FrameCase{"UsbEmptyData", Builder::UsbZ3R, "0123", "",
              hex("41 02 00 00 08 00 08 00 00 00 01 23 00 00 00 00")},
    FrameCase{"SerialLowerCaseDataUpperCased", Builder::SerialZ3R, "0123", "abcd",
              hex("AA B0 30 00 00 0A 00 00 01 23 00 02 00 00 AB CD 01 D8")},
    FrameCase{"UsbLowerCaseDataUpperCased", Builder::UsbZ3R, "0123", "abcd",
              hex("41 02 00 00 08 00 0A 00 00 00 01 23 00 02 00 00 AB CD")},
    // Every digit and letter of both cases in data of a word and a part.
    FrameCase{"UsbMixedCaseWordData", Builder::UsbZ3R, "0123", "0aF9bC8dE7fA",
              hex("41 02 00 00 08 00 0E 00 00 00 01 23 00 06 00 00 0A F9 BC 8D E7 FA")},
    FrameCase{"UsbZ3R05KeepsCase", Builder::UsbZ3R05, "0a1b", "abcd",
              hex("41 02 00 00 08 00 0E 00 00 00 0a 1b 00 00 00 00 00 00 00 02 ab cd")},
    // 257 bytes of FF: the bytes from byte 3 on sum to 0x1005F, of which only
    // the low 16 bits are kept.
    FrameCase{"SerialChecksumWraps", Builder::SerialZ3R, "0123", repeat("FF", 257),
              hex("AA B0 30 00 01 09 00 00 01 23 01 01 00 00") + repeat("FF", 257) + "005F"},
    // 300 data bytes: the length fields get a non-zero high byte, which the
    // setup packet's little-endian field puts second.
    FrameCase{"UsbLongDataLengths", Builder::UsbZ3R, "0123", repeat("00", 300),
              hex("41 02 00 00 08 00 34 01 00 00 01 23 01 2C 00 00") + repeat("00", 300)},
    FrameCase{"UsbZ3R05LongDataLengths", Builder::UsbZ3R05, "0123", repeat("00", 300),
              hex("41 02 00 00 08 00 38 01 00 00 01 23 00 00 00 00 00 00 01 2C") +
                  repeat("00", 300)},
    // Lower-case data longer than a few machine words: upper-cased and
    // summed as the bytes it stands for.
    FrameCase{"SerialLongLowerCaseDataSummedAsBytes", Builder::SerialZ3R, "0123", repeat("ab", 40),
              hex("AA B0 30 00 00 30 00 00 01 23 00 28 00 00") + repeat("AB", 40) + "1B64"},
    FrameCase{"UsbLongLowerCaseData", Builder::UsbZ3R, "0123", repeat("cD", 40),
              hex("41 02 00 00 08 00 30 00 00 00 01 23 00 28 00 00") + repeat("CD", 40)}),
    frameCaseName);
// clang-format on

TEST(FrameLimits, LargestFramesThatFitSixteenBitLengths) {
  // n plus the fixed bytes may reach 32767 exactly.
  struct Limit {
    Builder builder;
    int maxBytes;
  };
  // For the Z3R builders, 32751 data bytes plus 16 fixed bytes make 32767. The Z3R05 builders
  // carry 20 fixed bytes, so 32747 plus 20 reaches the same 32767.
  for (const Limit& limit : {Limit{Builder::SerialZ3R, 32751}, Limit{Builder::SerialZ3R05, 32747},
                             Limit{Builder::UsbZ3R, 32751}, Limit{Builder::UsbZ3R05, 32747}}) {
    GlobalModuleVars state;
    std::string frame;
    build(limit.builder, state, "0123", repeat("01", limit.maxBytes), frame);
    // The frame text holds two hex characters per byte, hence 2 × 32767 characters.
    EXPECT_EQ(frame.size(), 2U * 32767U) << builderName(limit.builder);
  }
}

// ---------------------------------------------------------------------------
// Refused inputs.

struct RefusedCase {
  // The name doubles as the gtest case name: the builder label followed by what is wrong with the
  // input.
  std::string name;
  Builder builder;
  std::string format;  // for the serial builder; "" leaves the builder's own
  std::string opcode;
  std::string data;
  // The automation error number the build must raise.
  int error;
};

class RefusedFrame : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFrame, RaisesAndLeavesNoFrameNorSequence) {
  const auto& c = GetParam();
  GlobalModuleVars state;
  // Seeded with text so the check that it ends empty shows that a refused build clears the frame.
  std::string frame = "previous frame";
  const int32_t number = corvel::testing::automationErrorOf([&] {
    // An empty format goes through build(), which stores the builder's own format. Otherwise the
    // case's format text is stored and CreateCmd is called directly, to reach formats no Builder
    // stands for.
    if (c.format.empty()) {
      build(c.builder, state, c.opcode, c.data, frame);
    } else {
      state.strCommandFormat = c.format;
      talvix::CreateCmd(state, c.opcode, c.data, frame);
    }
  });
  EXPECT_EQ(number, c.error);
  EXPECT_EQ(frame, "");
  // A fresh state holds -1 and "", and its first Z3R05 frame gives 00. So these checks show that a
  // refused build, even a Z3R05 one, does not advance the counter.
  EXPECT_EQ(state.intSeqNumber, -1);
  EXPECT_EQ(state.strLastSeq, "");
}

// The same set of bad inputs is made for each of the four builders, followed by three format-text
// cases that only the serial CreateCmd can meet.
std::vector<RefusedCase> refusedCases() {
  std::vector<RefusedCase> cases;
  const std::pair<Builder, const char*> builders[] = {{Builder::SerialZ3R, "SerialZ3R"},
                                                      {Builder::SerialZ3R05, "SerialZ3R05"},
                                                      {Builder::UsbZ3R, "UsbZ3R"},
                                                      {Builder::UsbZ3R05, "UsbZ3R05"}};
  for (const auto& entry : builders) {
    const Builder builder = entry.first;
    const std::string label = entry.second;
    // add captures label and builder by reference. Both live for the current loop turn, and
    // push_back copies them into the case before the turn ends.
    auto add = [&](const std::string& what, std::string opcode, std::string data, int error) {
      cases.push_back({label + what, builder, "", std::move(opcode), std::move(data), error});
    };
    add("OddData", "0123", "010", err::InvalidCall);
    add("OneCharData", "0123", "1", err::InvalidCall);
    add("NonHexData", "0123", "01G2", err::InvalidCall);
    add("SpaceInData", "0123", "01 2", err::InvalidCall);
    add("FiveDigitOpcode", "01234", "", err::InvalidCall);
    add("NonHexOpcode", "01X3", "", err::InvalidCall);
    add("PrefixedOpcode", "&H12", "", err::InvalidCall);
    // The characters just outside the digits and the letters, a byte above
    // 7-bit ASCII, and a misfit at the end of long data.
    const std::pair<const char*, const char*> misfits[] = {
        {"Slash", "/"},    {"Colon", ":"},  {"At", "@"},          {"UpperG", "G"},
        {"Backtick", "`"}, {"LowerG", "g"}, {"HighByte", "\xC1"}, {"HighLetter", "\xE1"}};
    // Each misfit is tried as the third character of two-byte data and as the eleventh character
    // of six-byte data. A misfit is thus refused in both short and longer data.
    for (const auto& [what, c] : misfits) {
      add(std::string("DataWith") + what, "0123", std::string("01") + c + "2", err::InvalidCall);
      // The same misfit in longer data, near its end.
      add(std::string("WordDataWith") + what, "0123", std::string("0102030405") + c + "6",
          err::InvalidCall);
    }
    // The G is the second digit of the sixth and last byte.
    add("MisfitInTheLastPartWord", "0123", "01020304050G", err::InvalidCall);
    // The misfit is the very first character of the data.
    add("MisfitInTheFirstWord", "0123", "G1020304", err::InvalidCall);
    // 1000 valid characters come first, and the g is the last of 1002 characters.
    add("MisfitAtEndOfLongData", "0123", repeat("01", 500) + "0g", err::InvalidCall);
    // Z3R05 frames carry four more fixed bytes than Z3R frames. Both 32748 + 20 and 32752 + 16
    // give 32768, one byte past the 32767 that FrameLimits shows fitting, so these cases raise
    // Overflow.
    const bool twelveByteHeader = builder == Builder::SerialZ3R05 || builder == Builder::UsbZ3R05;
    add("TooLong", "0123", repeat("01", twelveByteHeader ? 32748 : 32752), err::Overflow);
  }
  // Z3R06 is not one of the formats the serial builder accepts.
  cases.push_back(
      {"UnknownSerialFormat", Builder::SerialZ3R, "Z3R06", "0123", "0102", err::InvalidCall});
  // Lower-case z3r is refused, so the format text is compared with its case.
  cases.push_back(
      {"LowerCaseSerialFormat", Builder::SerialZ3R, "z3r", "0123", "0102", err::InvalidCall});
  // A format text of a single space is refused like any other unknown text.
  cases.push_back(
      {"EmptySerialFormatText", Builder::SerialZ3R, " ", "0123", "0102", err::InvalidCall});
  return cases;
}

// Names each refused case by its name field.
INSTANTIATE_TEST_SUITE_P(Inputs, RefusedFrame, testing::ValuesIn(refusedCases()),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// Z3R05 sequence numbers.

TEST(Z3R05Sequence, SerialAndUsbFramesShareOneCounterThatWraps) {
  GlobalModuleVars state;
  state.strCommandFormat = "Z3R05";
  std::string frame;
  // Even frames use the serial CreateCmd and odd frames the USB CreateCmdZ3R05. The substr offsets
  // count hex characters, two per byte.
  auto seqOfFrame = [&](int i) {
    // Alternate the two Z3R05 builders; the sequence byte is byte 8 of the
    // serial frame and byte 10 of the USB frame.
    if (i % 2 == 0) {
      talvix::CreateCmd(state, "0123", "", frame);
      return frame.substr(14, 2);
    }
    talvix::CreateCmdZ3R05(state, "0123", "", frame);
    return frame.substr(18, 2);
  };
  // 258 frames cover 00 to FF and two more: frame 257 shows the wrap back to 00 and frame 258
  // gives 01.
  for (int i = 0; i < 258; ++i) {
    const std::string seq = seqOfFrame(i);
    char expected[16];
    // %02X gives two upper-case hex digits of i mod 256; for example, i = 256 gives "00".
    std::snprintf(expected, sizeof expected, "%02X", i % 256);
    ASSERT_EQ(seq, expected) << "frame " << i + 1;
    ASSERT_EQ(state.strLastSeq, expected) << "frame " << i + 1;
  }
  // After 258 frames the counter holds 257 mod 256 = 1, the number the last frame carried.
  EXPECT_EQ(state.intSeqNumber, 1);
}

TEST(Z3R05Sequence, Z3RFramesDoNotCount) {
  GlobalModuleVars state;
  std::string frame;
  talvix::CreateCmd(state, "0123", "01", frame);  // format "Z3R"
  talvix::CreateCmdUSB(state, "0123", "01", frame);
  // Neither Z3R builder moves the counter, so it stays at the fresh state's -1.
  EXPECT_EQ(state.intSeqNumber, -1);
  EXPECT_EQ(state.strLastSeq, "");
  // CreateCmdZ3R05 counts without any format set in the state; from -1 its first frame carries 00.
  talvix::CreateCmdZ3R05(state, "0123", "01", frame);
  EXPECT_EQ(state.strLastSeq, "00");
}

TEST(Z3R05Sequence, SequenceDigitsAreUpperCaseAndLaterSeqBytesChecksummed) {
  GlobalModuleVars state;
  state.strCommandFormat = "Z3R05";
  // The counter holds the last number used, so 0x09 makes the next frame carry 0x0A. That value
  // also shows the digits are upper-cased.
  state.intSeqNumber = 0x09;
  std::string frame;
  talvix::CreateCmd(state, "0123", "", frame);
  EXPECT_EQ(state.strLastSeq, "0A");
  // 30 + 0C + 0A + 01 + 23 = 0x6A
  EXPECT_EQ(frame, hex("AA B0 30 00 00 0C 00 0A 01 23 00 00 00 00 00 00 00 00 00 6A"));
  // 0xFE advances to 0xFF, the last value before the wrap to 00.
  state.intSeqNumber = 0xFE;
  talvix::CreateCmdZ3R05(state, "0123", "", frame);
  EXPECT_EQ(frame.substr(18, 2), "FF");
  EXPECT_EQ(state.strLastSeq, "FF");
}

}  // namespace
