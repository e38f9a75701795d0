/*
 * Checks how each reply validator judges a reply and which data it hands back, and whether a reply
 * may answer the frame that was sent. The helpers build hex reply strings in the serial and USB
 * layouts of the "Z3R" and "Z3R05" frames. Each ReplyCase row names one of the three validators
 * and the status and data it should give. One parameterised test runs every row against fresh
 * state. Separate tests cover the sequence-tag comparison and the opcode-echo check of
 * ReplyAnswersFrame.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "state/global_module_vars.h"
#include "state/status.h"
#include "z3r/validation.h"

namespace {

using talvix::GlobalModuleVars;

// Reply to the "Z3R" USB frame: response byte at byte 9, data from byte 15.
std::string usbReply(const std::string& response, const std::string& data = "") {
  // Eight zero bytes, the response byte, then five zero bytes. usbReply("80", "0102") is 32
  // characters, and its data starts at character 28.
  return std::string(16, '0') + response + std::string(10, '0') + data;
}

// Reply to the "Z3R" serial frame: response byte 17, length bytes 19-20,
// data from byte 23, then a two-byte checksum.
std::string serialReply(const std::string& response, const std::string& length,
                        const std::string& data = "") {
  // Sixteen zero bytes, the response byte, a zero byte, the two length bytes and two zero bytes,
  // then the data and "C0DE". The checksum sits right after the data, so a length larger than the
  // data reaches into it.
  return std::string(32, '0') + response + "00" + length + "0000" + data + "C0DE";
}

// The Z3R05 header from its flags byte on: flags, sequence, three bytes,
// response code, two bytes, 32-bit length; then the data.
std::string z3r05Body(const std::string& flags, const std::string& seq, const std::string& code,
                      const std::string& length, const std::string& data) {
  // Twelve bytes of header. For example, z3r05Body("02", "00", "06", "00000002", "0102") gives
  // "020000000006000000000002" followed by "0102".
  return flags + seq + "000000" + code + "0000" + length + data;
}

// Reply to the "Z3R05" USB frame: six bytes in front of the flags byte.
std::string usbZ3R05Reply(const std::string& flags, const std::string& seq, const std::string& code,
                          const std::string& length, const std::string& data = "") {
  // The full header is 18 bytes, or 36 characters. Rows that pass a three-byte length make it 17
  // bytes, which the check refuses with -6.
  return "410200000800" + z3r05Body(flags, seq, code, length, data);
}

// Reply to the "Z3R05" serial frame: fourteen bytes of line header in front
// of the flags byte and three characters of trailer.
std::string serialZ3R05Reply(const std::string& flags, const std::string& seq,
                             const std::string& code, const std::string& length,
                             const std::string& data = "") {
  // The line header is 28 characters and the trailer is 3. A reply with no data is therefore 28 +
  // 24 + 3 = 55 characters, the shortest the serial check still examines.
  return "AAB030000012" + std::string(16, '0') + z3r05Body(flags, seq, code, length, data) + "ABC";
}

// Picks the validator a row runs. Serial goes to ValidateCmdZ3R, which picks its layout from the
// row's format, so Serial rows can exercise "Z3R", "Z3R05" and other formats.
enum class Check { Serial, Usb, UsbZ3R05 };

struct ReplyCase {
  std::string name;
  Check check;
  std::string format;  // strCommandFormat, read by the serial check
  std::string cmdType;
  std::string reply;
  // The status the validator must return, for example 6, 8, 9, 10, -4, -5, -6 or -7.
  int16_t expected;
  std::optional<std::string> hexOut;  // nullopt: not examined
};

class ReplyCheck : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheck, ResultAndData) {
  const auto& c = GetParam();
  GlobalModuleVars state;
  state.strCommandFormat = c.format;
  // The tag that most rows put in their reply. A TestCommand row with any other tag expects -7.
  state.strLastSeq = "00";
  std::string hexOut;
  // Each enumerator is handled by the switch, so the 0 is always overwritten.
  int16_t result = 0;
  switch (c.check) {
    case Check::Serial:
      result = talvix::ValidateCmdZ3R(state, c.cmdType, c.reply, hexOut);
      break;
    case Check::Usb:
      result = talvix::ValidateCmdZ3RUSB(state, c.cmdType, c.reply, hexOut);
      break;
    case Check::UsbZ3R05:
      result = talvix::ValidateCmdZ3R05(state, c.cmdType, c.reply, hexOut);
      break;
  }
  EXPECT_EQ(result, c.expected);
  if (c.hexOut) {
    EXPECT_EQ(hexOut, *c.hexOut);
  }
}

// gtest names each instance after its row, so names must be unique within a suite and use only
// letters, digits and underscores.
const auto caseName = [](const auto& p) { return p.param.name; };

constexpr const char* kTest = "TestCommand";
constexpr const char* kRaw = "RawData";
constexpr const char* kAt = "ATCMND";
const std::string kAtOk = "41540D0D0A4F4B0D0A";
// kAtEcho is the first five bytes of kAtOk. An ATCMND reply gives 8 with the extra four bytes and
// -5 without them, and the reply is handed back whole either way.
const std::string kAtEcho = "41540D0D0A";

// For "Z3R" USB replies only the response byte's high digit counts: 6 gives 6, 8 gives 8 and
// copies the data from byte 15 on, and any other digit, a reply too short to hold the byte, or an
// empty reply gives -4. RawData is judged like TestCommand. The AT text inside a TestCommand's
// data does not make it pass.
INSTANTIATE_TEST_SUITE_P(
    UsbZ3R, ReplyCheck,
    testing::Values(
        ReplyCase{"Empty", Check::Usb, "Z3R", kTest, "", -4, std::nullopt},
        ReplyCase{"AtWithOk", Check::Usb, "Z3R", kAt, kAtOk, 8, kAtOk},
        ReplyCase{"AtWithoutOk", Check::Usb, "Z3R", kAt, kAtEcho, -5, kAtEcho},
        ReplyCase{"DoneNoData", Check::Usb, "Z3R", kTest, usbReply("60"), 6, ""},
        ReplyCase{"DoneWithData", Check::Usb, "Z3R", kTest, usbReply("80", "0102"), 8, "0102"},
        ReplyCase{"DoneWithDataButNone", Check::Usb, "Z3R", kTest, usbReply("8F"), 8, ""},
        ReplyCase{"RawDataJudgedTheSameWay", Check::Usb, "Z3R", kRaw, usbReply("80", "AB"), 8,
                  "AB"},
        ReplyCase{"OtherDigit", Check::Usb, "Z3R", kTest, usbReply("70", "0102"), -4, ""},
        ReplyCase{"LetterDigit", Check::Usb, "Z3R", kTest, usbReply("A0", "0102"), -4, ""},
        ReplyCase{"TooShortForResponseByte", Check::Usb, "Z3R", kTest, std::string(16, '8'), -4,
                  ""},
        ReplyCase{"OkTextOutsideAtIsIgnored", Check::Usb, "Z3R", kTest, usbReply("00", "4F4B"), -4,
                  ""}),
    caseName);

// The response code must be 06, otherwise the result is -4, which is checked before the fail flag
// 0x04. The fail flag gives 10. With a nonzero length the result is 6 if flag 0x02 is set and 9 if
// it is not; with a zero length it is 6 either way. F9 has bits 0x02 and 0x04 clear, so it gives
// 9. The length is read as hex up to the first non-hex character, so "0000001G" reads as 1. Then
// as many data bytes are taken as the length asks for and the reply holds: 0x10 with two bytes
// present takes "0102". The data is copied even on -4, -7 and 10. RawData skips only the sequence
// test.
INSTANTIATE_TEST_SUITE_P(
    UsbZ3R05, ReplyCheck,
    testing::Values(ReplyCase{"Empty", Check::UsbZ3R05, "Z3R05", kTest, "", -4, std::nullopt},
                    ReplyCase{"AtWithOk", Check::UsbZ3R05, "Z3R05", kAt, kAtOk, 8, kAtOk},
                    ReplyCase{"AtWithoutOk", Check::UsbZ3R05, "Z3R05", kAt, kAtEcho, -5, kAtEcho},
                    ReplyCase{"DataWithoutDataPresentFlag", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "00000002", "0102"), 9, "0102"},
                    ReplyCase{"DataWithDataPresentFlag", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("02", "00", "06", "00000002", "0102"), 6, "0102"},
                    ReplyCase{"NoDataFlagClear", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "00000000"), 6, ""},
                    ReplyCase{"NoDataFlagSet", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("02", "00", "06", "00000000"), 6, ""},
                    ReplyCase{"FailFlag", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("04", "00", "06", "00000000"), 10, ""},
                    ReplyCase{"FailFlagWithData", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("06", "00", "06", "00000001", "EE"), 10, "EE"},
                    ReplyCase{"OtherBitsIgnored", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("F9", "00", "06", "00000001", "EE"), 9, "EE"},
                    ReplyCase{"CodeNotAccepted", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "05", "00000001", "EE"), -4, "EE"},
                    ReplyCase{"CodeNotAcceptedWithFailFlag", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("04", "00", "05", "00000000"), -4, ""},
                    ReplyCase{"SequenceMismatch", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("02", "01", "06", "00000002", "0102"), -7, "0102"},
                    ReplyCase{"SequenceCompareIsExact", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("02", "0 ", "06", "00000000"), -7, ""},
                    ReplyCase{"SequenceNotTestedForRawData", Check::UsbZ3R05, "Z3R05", kRaw,
                              usbZ3R05Reply("02", "01", "06", "00000002", "0102"), 6, "0102"},
                    ReplyCase{"SequenceMismatchRawDataStillJudged", Check::UsbZ3R05, "Z3R05", kRaw,
                              usbZ3R05Reply("00", "01", "05", "00000000"), -4, ""},
                    ReplyCase{"SeventeenBytes", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "000000"), -6, ""},
                    ReplyCase{"EighteenBytesExamined", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("04", "00", "06", "00000000"), 10, ""},
                    ReplyCase{"LengthPastTheReplyTakesWhatIsThere", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "00000010", "0102"), 9, "0102"},
                    ReplyCase{"TopBitLengthIsJustLarge", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "80000000", "0102"), 9, "0102"},
                    ReplyCase{"LengthShorterThanData", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "00000001", "010203"), 9, "01"},
                    ReplyCase{"LengthReadUpToNonHex", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("00", "00", "06", "0000001G", "010203"), 9, "01"},
                    ReplyCase{"GarbledFlagsReadAsZero", Check::UsbZ3R05, "Z3R05", kTest,
                              usbZ3R05Reply("G6", "00", "06", "00000001", "01"), 9, "01"}),
    caseName);

// For serial "Z3R" replies, an empty TestCommand reply gives -4 and an empty ATCMND reply gives
// -5. For the response byte's high digit, 6 gives 6 and 8 gives 8, and the length at bytes 19-20
// decides how much data is copied. In "LengthPastTheReply" the length 0x10 asks for 16 bytes but
// only "0102C0DE" remains, so the checksum comes back as data.
INSTANTIATE_TEST_SUITE_P(
    SerialZ3R, ReplyCheck,
    testing::Values(
        ReplyCase{"EmptyIsNotDone", Check::Serial, "Z3R", kTest, "", -4, ""},
        ReplyCase{"EmptyAtReply", Check::Serial, "Z3R", kAt, "", -5, ""},
        ReplyCase{"AtWithOk", Check::Serial, "Z3R", kAt, kAtOk, 8, kAtOk},
        ReplyCase{"DoneNoData", Check::Serial, "Z3R", kTest, serialReply("60", "0000"), 6, ""},
        ReplyCase{"DoneWithData", Check::Serial, "Z3R", kTest, serialReply("80", "0002", "0102"), 8,
                  "0102"},
        ReplyCase{"DoneWithZeroLength", Check::Serial, "Z3R", kTest, serialReply("80", "0000"), 8,
                  ""},
        ReplyCase{"LowNibbleIgnored", Check::Serial, "Z3R", kTest, serialReply("8F", "0001", "AB"),
                  8, "AB"},
        ReplyCase{"OtherResponse", Check::Serial, "Z3R", kTest, serialReply("70", "0000"), -4, ""},
        ReplyCase{"LengthPastTheReply", Check::Serial, "Z3R", kTest,
                  serialReply("80", "0010", "0102"), 8, "0102C0DE"},
        ReplyCase{"RawDataJudgedTheSameWay", Check::Serial, "Z3R", kRaw, serialReply("60", "0000"),
                  6, ""}),
    caseName);

// Same judgement as the USB "Z3R05" rows, over the serial layout. The 55-character reply is
// examined, a 53-character one gives -6, and so do 31 characters, 30 characters and an empty
// reply. An ATCMND reply is not laid out as a frame and passes on its own.
INSTANTIATE_TEST_SUITE_P(
    SerialZ3R05, ReplyCheck,
    testing::Values(
        ReplyCase{"DataWithDataPresentFlag", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("02", "00", "06", "00000002", "0102"), 6, "0102"},
        ReplyCase{"DataWithoutDataPresentFlag", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("00", "00", "06", "00000002", "0102"), 9, "0102"},
        ReplyCase{"FailFlag", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("04", "00", "06", "00000000"), 10, ""},
        ReplyCase{"CodeNotAccepted", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("00", "00", "01", "00000000"), -4, ""},
        ReplyCase{"SequenceMismatch", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("02", "05", "06", "00000001", "AA"), -7, "AA"},
        // The trailer is cut off before the data is taken, so a length past
        // the data does not reach into it.
        ReplyCase{"TrailerNotData", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("02", "00", "06", "00000008", "0102"), 6, "0102"},
        ReplyCase{"ShortestExamined", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("00", "00", "06", "00000000"), 6, ""},
        ReplyCase{"OneByteShortAfterRewrite", Check::Serial, "Z3R05", kTest,
                  serialZ3R05Reply("00", "00", "06", "000000"), -6, ""},
        ReplyCase{"ThirtyOneCharacters", Check::Serial, "Z3R05", kTest, std::string(31, '0'), -6,
                  ""},
        ReplyCase{"TooShortToRewrite", Check::Serial, "Z3R05", kTest, std::string(30, '0'), -6, ""},
        ReplyCase{"Empty", Check::Serial, "Z3R05", kTest, "", -6, ""},
        ReplyCase{"AtReplyNotRewritten", Check::Serial, "Z3R05", kAt, "4F4B", 8, "4F4B"}),
    caseName);

// With a format that is neither "Z3R" nor "Z3R05", a non-empty TestCommand reply gives 0 and an
// empty one gives -4. The ATCMND check runs regardless of the format.
INSTANTIATE_TEST_SUITE_P(
    SerialOtherFormat, ReplyCheck,
    testing::Values(ReplyCase{"NonEmpty", Check::Serial, "XYZ", kTest, serialReply("80", "0000"), 0,
                              std::nullopt},
                    ReplyCase{"Empty", Check::Serial, "XYZ", kTest, "", -4, std::nullopt},
                    ReplyCase{"AtStillChecked", Check::Serial, "XYZ", kAt, kAtOk, 8, kAtOk}),
    caseName);

TEST(SequenceMismatch, GivesMinusSevenInEveryTransportMode) {
  // In the sequencer's modes the check also drops the sequencer's pending
  // input; without an active driver that has nothing to do.
  for (const char* mode : {"USB", "TCPIPUSB", "RS232", "ZENLOUSB", ""}) {
    // Fresh state for each mode, so only strCommMode and the tag 07 differ from the defaults.
    GlobalModuleVars state;
    state.strCommMode = mode;
    state.strLastSeq = "07";
    std::string hexOut;
    EXPECT_EQ(talvix::ValidateCmdZ3R05(state, "TestCommand",
                                       usbZ3R05Reply("02", "08", "06", "00000000"), hexOut),
              talvix::Fail_SequenceTagMismatch)
        << mode;
    // The reply's tag 08 is not taken over as the last one sent.
    EXPECT_EQ(state.strLastSeq, "07");
  }
}

TEST(SequenceMatch, ComparesWithTheLastFrameSent) {
  // The state is reused across the loop. Each pass sets the reply's tag equal to strLastSeq, with
  // flag 0x02 and zero length, so a match gives the no-data success.
  GlobalModuleVars state;
  std::string hexOut;
  for (const char* seq : {"00", "7F", "FF"}) {
    state.strLastSeq = seq;
    EXPECT_EQ(talvix::ValidateCmdZ3R05(state, "TestCommand",
                                       usbZ3R05Reply("02", seq, "06", "00000000"), hexOut),
              talvix::TCSuccess_NoDataZ3R)
        << seq;
  }
}

}  // namespace

// Whether a reply may answer the frame sent: only an intact header whose
// opcode echo names another opcode says no.
TEST(ReplyAnswersFrame, RefusesOnlyAnIntactEchoOfAnotherOpcode) {
  // Frames as the builders make them: serial (opcode at bytes 9-10) and USB
  // (opcode at bytes 11-12, behind the set-up packet).
  const std::string serialRead = "AAB03000000C00000020000800000000";
  // The USB frame puts a twelve-character set-up packet in front. Both read frames carry opcode
  // 0020.
  const std::string usbRead = "4102000008000C0000000020000800000000";
  // In this frame the opcode bytes also hold 0020.
  const std::string usbZ3R05Read = "4102000008001400002A0020000000000000000800";
  // A reply whose bytes here differ from this marker is not taken as an intact header, so it may
  // answer any frame.
  const std::string marker = "010000000000";
  // In "Z3R" the echo's first hex digit is not compared: "8020" and "6020" answer a 0020 read,
  // while "8021" and "802a" do not. In "Z3R05" all 16 bits must match, so "1020" is refused. A
  // reply that is shifted, cut before its echo, or sent for an unknown frame layout always
  // answers.
  struct Case {
    const char* name;
    const char* format;
    std::string sent, reply;
    bool answers;
  } cases[] = {
      {"serial echo of the read", "Z3R", serialRead,
       "AAB03000001A0000" + marker + "00008020000500000012345678" + "C0DE", true},
      {"serial echo of the write", "Z3R", serialRead,
       "AAB03000001A0000" + marker + "0000802100010000" + "00C0DE", false},
      {"serial reply without its marker", "Z3R", serialRead,
       "AAB03000001A0000" + std::string(12, '1') + "0000802100010000" + "00C0DE", true},
      {"serial garbage in front", "Z3R", serialRead,
       "1234AAB03000001A0000" + marker + "0000802100010000" + "00C0DE", true},
      {"usb echo of the read", "Z3R", usbRead, marker + "0000602000000000", true},
      {"usb echo of the write", "Z3R", usbRead, marker + "0000802100010000" + "00", false},
      {"usb echo, lower-case hex", "Z3R", usbRead, marker + "0000802a00010000" + "00", false},
      {"usb reply cut before its echo", "Z3R", usbRead, marker + "0000", true},
      {"z3r05 echo of all 16 bits", "Z3R05", usbZ3R05Read,
       marker + "022A0020000600000000000100", true},
      {"z3r05 echo of another top nibble", "Z3R05", usbZ3R05Read,
       marker + "022A1020000600000000000100", false},
      {"z3r05 echo of the write", "Z3R05", usbZ3R05Read,
       marker + "022A0021000600000000000100", false},
      {"a frame of no known layout", "Z3R", "4154", marker + "0000802100010000", true},
  };
  // The row's name is printed when its expectation fails.
  for (const auto& c : cases) {
    EXPECT_EQ(talvix::ReplyAnswersFrame(c.format, c.sent, c.reply), c.answers) << c.name;
  }
}
