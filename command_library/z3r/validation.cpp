// Checks of Z3R replies. A reply is whatever the phone or the line
// delivered, so every field is read tolerantly: a field that is cut short
// or holds characters that are not hex digits reads as far as its digits go,
// and a data length never reaches past the end of the reply.
#include "z3r/validation.h"

#include <cstdint>
#include <optional>

#include "corvel/text/ascii.h"
#include "state/status.h"
#include "state/text.h"
#include "transports/usb_transfer.h"

namespace talvix {

namespace {

constexpr std::string_view kOkText = "4F4B";  // "OK" of an AT reply

// Characters [first, first + count) of the text, 0-based; what lies past the
// end is simply missing.
std::string_view field(std::string_view text, std::size_t first, std::size_t count) {
  if (first >= text.size()) return {};
  return text.substr(first, count);
}

// An unsigned hex field; reading stops at the first character that is not a
// hex digit, so an empty or garbled field reads as the digits before it.
uint64_t hexField(std::string_view text, std::size_t firstByte, std::size_t byteCount) {
  uint64_t value = 0;
  for (char c : field(text, (firstByte - 1) * 2, byteCount * 2)) {
    const int digit = text::hexDigitValue(c);
    if (digit < 0) break;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

int16_t checkAtReply(std::string_view hexIn, std::string& hexOut) {
  hexOut = std::string(hexIn);
  return hexIn.find(kOkText) != std::string_view::npos ? TCSuccess_DataZ3R : Fail_NoOKResponse;
}

// The Z3R05 rules on a reply in the Z3R05 layout (flags at byte 7).
int16_t judgeZ3R05Layout(GlobalModuleVars& state, std::string_view cmdType, std::string_view reply,
                         std::string& hexOut) {
  hexOut.clear();
  if (reply.size() < 36) return Fail_NotEnoughReturnData;

  const uint64_t flags = hexField(reply, 7, 1);
  const bool failFlag = (flags & 0x04U) != 0;
  const bool dataPresentFlag = (flags & 0x02U) != 0;
  const std::string_view seq = field(reply, 14, 2);
  const std::string_view code = field(reply, 22, 2);
  // The length is unsigned 32-bit; a length larger than the reply takes
  // just the data that arrived.
  const uint64_t n = hexField(reply, 15, 4);
  hexOut = std::string(field(reply, 36, static_cast<std::size_t>(n * 2)));

  if (seq != state.strLastSeq && cmdType == "TestCommand") {
    // The sequencer keeps the stale reply queued; drop it so that the next
    // command does not read it as its own.
    if (state.strCommMode == "TCPIPUSB" || state.strCommMode == "USB") ClearUSBInput(state);
    return Fail_SequenceTagMismatch;
  }
  const bool accepted = code == "06";
  if (!accepted || failFlag) {
    return accepted && failFlag ? TCSuccess_FailBitSet : Fail_ValidateCmdZ3R;
  }
  if (hexOut.empty() || dataPresentFlag) return TCSuccess_NoDataZ3R;
  return TCSuccess_DataPresentBitNotSet;
}

constexpr std::string_view kSerialStart = "AAB03000";
constexpr std::string_view kUsbSetup = "41020000";
// The marker of a reply message, in front of its Z3R or Z3R05 header.
constexpr std::string_view kMessageMarker = "010000000000";

// Whether `s` starts with `prefix`, upper-case hex text, in either case:
// only the text's side needs its case folded.
bool startsWithHex(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (corvel::text::toUpper(s[i]) != prefix[i]) return false;
  }
  return true;
}

// What the helpers below give when the text has no opcode where they look.
// (Plain integers rather than optionals: these run on every reply, and an
// optional returned from a call comes back through memory.)
constexpr int kNoOpcode = -1;

// The 16-bit value of the four hex digits at character `at`; kNoOpcode when
// they are missing or not all hex digits.
int opcodeAt(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < 4) return kNoOpcode;
  const std::optional<unsigned> value = text::hexValue(text.substr(at, 4));
  return value ? static_cast<int>(*value) : kNoOpcode;
}

// The opcode the frame sent carries. The set-up packet's start and the
// reply marker are digits alone, so case does not come into them: they are
// looked for as they stand, here and in echoedOpcode.
int sentOpcode(std::string_view sent) {
  if (startsWithHex(sent, kSerialStart)) return opcodeAt(sent, 16);
  if (sent.starts_with(kUsbSetup)) return opcodeAt(sent, 20);
  return kNoOpcode;
}

// The opcode field of a reply whose frame start and marker are in place.
int echoedOpcode(std::string_view reply) {
  if (startsWithHex(reply, kSerialStart)) {
    if (!field(reply, 16, std::string_view::npos).starts_with(kMessageMarker)) {
      return kNoOpcode;
    }
    return opcodeAt(reply, 32);
  }
  if (reply.starts_with(kMessageMarker)) return opcodeAt(reply, 16);
  return kNoOpcode;
}

}  // namespace

SentFrameEcho::SentFrameEcho(std::string_view format, std::string_view sent)
    : opcode_(sentOpcode(sent)),
      // The top four bits of a "Z3R" reply's field are its response nibble.
      mask_(format == "Z3R05" ? 0xFFFFU : 0x0FFFU) {}

bool SentFrameEcho::answeredBy(std::string_view reply) const {
  if (opcode_ == kNoOpcode) return true;
  const int echo = echoedOpcode(reply);
  if (echo == kNoOpcode) return true;
  return ((static_cast<unsigned>(opcode_) ^ static_cast<unsigned>(echo)) & mask_) == 0;
}

bool ReplyAnswersFrame(std::string_view format, std::string_view sent, std::string_view reply) {
  return SentFrameEcho(format, sent).answeredBy(reply);
}

int16_t ValidateCmdZ3RUSB(GlobalModuleVars& /*state*/, std::string_view cmdType,
                          std::string_view hexIn, std::string& hexOut) {
  if (hexIn.empty()) return Fail_ValidateCmdZ3R;
  if (cmdType == "ATCMND") return checkAtReply(hexIn, hexOut);

  hexOut.clear();
  // First digit of the response byte (byte 9), read as a decimal digit: a
  // letter or a missing character counts as 0.
  const std::string_view digit = field(hexIn, 16, 1);
  const int done = !digit.empty() && digit[0] >= '0' && digit[0] <= '9' ? digit[0] - '0' : 0;
  if (done == 6) return TCSuccess_NoDataZ3R;
  if (done == 8) {
    hexOut.assign(field(hexIn, 28, std::string_view::npos));
    return TCSuccess_DataZ3R;
  }
  return Fail_ValidateCmdZ3R;
}

int16_t ValidateCmdZ3R05(GlobalModuleVars& state, std::string_view cmdType, std::string_view hexIn,
                         std::string& hexOut) {
  if (hexIn.empty()) return Fail_ValidateCmdZ3R;
  if (cmdType == "ATCMND") return checkAtReply(hexIn, hexOut);
  return judgeZ3R05Layout(state, cmdType, hexIn, hexOut);
}

int16_t ValidateCmdZ3R(GlobalModuleVars& state, std::string_view cmdType, std::string_view hexIn,
                       std::string& hexOut) {
  int16_t result = hexIn.empty() ? Fail_ValidateCmdZ3R : NoErrorZ3R;
  if (cmdType == "ATCMND") return checkAtReply(hexIn, hexOut);

  if (state.strCommandFormat == "Z3R") {
    hexOut.clear();
    const uint64_t done = hexField(hexIn, 17, 1) >> 4;
    if (done == 6) return TCSuccess_NoDataZ3R;
    if (done == 8) {
      const uint64_t m = hexField(hexIn, 19, 2);
      if (m > 0) hexOut = std::string(field(hexIn, 44, static_cast<std::size_t>(m * 2)));
      return TCSuccess_DataZ3R;
    }
    return Fail_ValidateCmdZ3R;
  }

  if (state.strCommandFormat == "Z3R05") {
    hexOut.clear();
    // The serial reply carries 14 bytes of line header in front of the
    // Z3R05 header and three characters of trailer behind the data. Without
    // room for both there is nothing to judge.
    if (hexIn.size() < 31) return Fail_NotEnoughReturnData;
    std::string reply = "000000000000";
    reply += hexIn.substr(28, hexIn.size() - 31);
    return judgeZ3R05Layout(state, cmdType, reply, hexOut);
  }

  return result;
}

}  // namespace talvix
