// Z3R frame building. Frames are written as upper-case hex text except for
// the Z3R05 USB frame, which carries the caller's opcode and data text as
// given. Every builder checks its inputs before it touches the sequence
// counter, so a refused frame does not use up a sequence number.
#include "z3r/frames.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "corvel/automation/error.h"
#include "corvel/text/ascii.h"
#include "state/text.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;

constexpr int32_t kMaxFrameBytes = 32767;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The byte `value` as two upper-case hex digits at `at`.
void putHexByte(char* at, unsigned value) {
  at[0] = kHexDigits[(value >> 4) & 0xFU];
  at[1] = kHexDigits[value & 0xFU];
}

// Number of data bytes of a data text. Data that is not whole hex bytes is
// refused, as every text that goes out as bytes; so is data that would make
// the frame longer than its 16-bit length fields can say.
int32_t dataByteCount(std::string_view data, int32_t fixedBytes) {
  text::requireWholeHexBytes(data, "Command data");
  const std::size_t n = data.size() / 2;
  if (n > static_cast<std::size_t>(kMaxFrameBytes - fixedBytes)) {
    automation::raise(automation::err::Overflow);
  }
  return static_cast<int32_t>(n);
}

// The opcode text checked for the frames that carry it as is: at most four
// hex digits. Its value comes with the check, in the same pass.
unsigned checkedOpcodeValue(std::string_view opcode) {
  if (opcode.size() > 4) {
    automation::raise(automation::err::InvalidCall, "Opcode must be at most four hex digits");
  }
  const std::optional<unsigned> value = text::hexValue(opcode);
  if (!value) {
    automation::raise(automation::err::InvalidCall,
                      "Opcode contains a character that is not a hex digit");
  }
  return *value;
}

// The 12-bit opcode of the serial and "Z3R" USB frames: the top four bits of
// the 16-bit opcode are not part of the command number. An empty text is 0.
unsigned opcode12(std::string_view opcode) { return checkedOpcodeValue(opcode) & 0x0FFFU; }

// The next Z3R05 sequence byte: the counter starts at -1 so that a thread's
// first frame carries 00, and wraps from FF to 00.
unsigned nextSequence(GlobalModuleVars& state) {
  int next = state.intSeqNumber + 1;
  if (next > 255 || next < 0) next = 0;
  state.intSeqNumber = static_cast<int16_t>(next);
  char text[2];
  putHexByte(text, static_cast<unsigned>(next));
  state.strLastSeq.assign(text, 2);
  return static_cast<unsigned>(next);
}

// A frame written straight as hex text, with the running sum of the bytes
// that the serial checksum covers: the frame is built once, in the form it
// is handed on in, whatever the size of its data. Header bytes gather in a
// small array and go out as hex together; finish() writes what is left.
class HexFrame {
 public:
  // `summed`: whether the frame carries the checksum, which only the serial
  // frame does; the others skip the sum over their data.
  HexFrame(std::string& out, bool summed) : out_(out), summed_(summed) {}
  void byte(unsigned value) {
    if (count_ == pending_.size()) flush();
    pending_[count_++] = static_cast<unsigned char>(value & 0xFFU);
    sum_ += value & 0xFFU;
  }
  void bytes(std::initializer_list<unsigned> values) {
    for (unsigned v : values) byte(v);
  }
  void bigEndian16(unsigned value) { bytes({(value >> 8) & 0xFFU, value & 0xFFU}); }
  // Data already checked to be whole pairs of hex digits: copied as it is,
  // in upper case whatever case it came in.
  void data(std::string_view hex) {
    flush();
    // One pass over the data from the caller's text into the frame.
    const std::size_t at = out_.size();
    out_.resize(at + hex.size());
    std::transform(hex.begin(), hex.end(), out_.begin() + static_cast<std::ptrdiff_t>(at),
                   corvel::text::toUpper);
    if (!summed_) return;
    // Each byte's high digit counts 16 times, its low digit once.
    unsigned high = 0;
    unsigned low = 0;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      high += text::checkedHexDigitValue(hex[i]);
      low += text::checkedHexDigitValue(hex[i + 1]);
    }
    sum_ += 16 * high + low;
  }
  // Forgets what was summed so far (the start bytes lie outside the sum).
  void restartSum() { sum_ = 0; }
  unsigned sum() const { return sum_; }
  void finish() { flush(); }

 private:
  void flush() {
    const std::size_t at = out_.size();
    out_.resize(at + 2 * count_);
    for (std::size_t i = 0; i < count_; ++i) putHexByte(out_.data() + at + 2 * i, pending_[i]);
    count_ = 0;
  }

  std::string& out_;
  std::array<unsigned char, 24> pending_{};
  std::size_t count_ = 0;
  bool summed_;
  unsigned sum_ = 0;
};

}  // namespace

void CreateCmd(GlobalModuleVars& state, std::string_view opcode, std::string_view data,
               std::string& frame) {
  frame.clear();
  const bool z3r05 = state.strCommandFormat == "Z3R05";
  if (!z3r05 && state.strCommandFormat != "Z3R") {
    automation::raise(automation::err::InvalidCall,
                      "Unknown command format '" + state.strCommandFormat + "'");
  }
  const int32_t n = dataByteCount(data, z3r05 ? 20 : 16);
  const unsigned op = opcode12(opcode);
  const auto un = static_cast<unsigned>(n);

  frame.reserve(2 * (un + 22));
  HexFrame out(frame, true);
  out.bytes({0xAA, 0xB0});
  // The checksum covers everything after the two start bytes.
  out.restartSum();
  out.bytes({0x30, 0x00});
  if (z3r05) {
    out.bigEndian16(un + 12);
    out.byte(0x00);
    out.byte(nextSequence(state));
    out.bigEndian16(op);
    out.bytes({0x00, 0x00, 0x00, 0x00});
    out.bigEndian16(0);  // n is below 32768, so its high half is 0
    out.bigEndian16(un);
  } else {
    out.bigEndian16(un + 8);
    out.bytes({0x00, 0x00});
    out.bigEndian16(op);
    out.bigEndian16(un);
    out.bytes({0x00, 0x00});
  }
  out.data(data);
  const unsigned sum = out.sum();
  out.bigEndian16(sum & 0xFFFFU);
  out.finish();
}

void CreateCmdUSB(GlobalModuleVars& /*state*/, std::string_view opcode, std::string_view data,
                  std::string& frame) {
  frame.clear();
  const int32_t n = dataByteCount(data, 16);
  const unsigned op = opcode12(opcode);
  const auto un = static_cast<unsigned>(n);

  // Bytes 1-8 are a vendor control-transfer setup packet; its length field
  // (the size of the rest of the frame) is little-endian like the rest of
  // the setup packet, while the Z3R header behind it is big-endian. The
  // frame is written straight into the caller's text, whose room every
  // command of a thread reuses: the header's constant digits as they
  // stand, then the data, then the header's three fields in their places.
  static constexpr std::string_view kHeader = "41020000080000000000000000000000";
  frame.reserve(kHeader.size() + data.size());
  frame.assign(kHeader);
  frame.append(data);
  char* const out = frame.data();
  const auto put = [out](std::size_t byteIndex, unsigned value) {
    putHexByte(out + 2 * byteIndex, value);
  };
  const unsigned rest = un + 8;
  put(6, rest & 0xFFU);
  put(7, (rest >> 8) & 0xFFU);
  put(10, op >> 8);
  put(11, op & 0xFFU);
  put(12, (un >> 8) & 0xFFU);
  put(13, un & 0xFFU);
  // The data is known to be whole pairs of hex digits: in upper case
  // whatever case it came in.
  text::upperInPlace(out + kHeader.size(), data.size());
}

void CreateCmdZ3R05(GlobalModuleVars& state, std::string_view opcode, std::string_view data,
                    std::string& frame) {
  frame.clear();
  const int32_t n = dataByteCount(data, 20);
  checkedOpcodeValue(opcode);
  const auto un = static_cast<unsigned>(n);

  // The 20-byte header is written in place as 40 hex digits, then the data
  // goes behind it as given.
  std::array<char, 40> head;
  const auto put = [&head](std::size_t at, unsigned value) { putHexByte(head.data() + at, value); };
  constexpr std::string_view kSetup = "410200000800";
  std::copy(kSetup.begin(), kSetup.end(), head.begin());
  put(12, (un + 12) & 0xFFU);
  put(14, ((un + 12) >> 8) & 0xFFU);
  put(16, 0x00);
  put(18, nextSequence(state));
  // Unlike the other frames the opcode goes out as written, unmasked.
  const std::size_t pad = 4 - opcode.size();
  std::fill_n(head.begin() + 20, pad, '0');
  std::copy(opcode.begin(), opcode.end(), head.begin() + 20 + static_cast<std::ptrdiff_t>(pad));
  std::fill_n(head.begin() + 24, 8, '0');
  for (std::size_t i = 0; i < 8; ++i) head[32 + i] = kHexDigits[(un >> (28 - 4 * i)) & 0xFU];
  frame.reserve(head.size() + data.size());
  frame.assign(head.data(), head.size());
  frame.append(data);
}

}  // namespace talvix
