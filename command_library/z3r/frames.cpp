// Z3R frame building. Frames are written as upper-case hex text except for
// the Z3R05 USB frame, which carries the caller's opcode and data text as
// given. Every builder checks its inputs before it touches the sequence
// counter, so a refused frame does not use up a sequence number.
#include "z3r/frames.h"

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/automation/error.h"
#include "state/text.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;

constexpr int32_t kMaxFrameBytes = 32767;
constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendByte(std::string& out, unsigned value) {
  out += kHexDigits[(value >> 4) & 0xFU];
  out += kHexDigits[value & 0xFU];
}

// Number of data bytes of a data text. An odd length or a character that is
// not a hex digit would put a half byte or garbage on the wire, so such data
// is refused; so is data that would make the frame longer than its 16-bit
// length fields can say.
int32_t dataByteCount(std::string_view data, int32_t fixedBytes) {
  if (data.size() % 2 != 0) {
    automation::raise(automation::err::InvalidCall,
                      "Command data must be hex text of whole bytes (even length)");
  }
  if (!text::isHexText(data)) {
    automation::raise(automation::err::InvalidCall,
                      "Command data contains a character that is not a hex digit");
  }
  const std::size_t n = data.size() / 2;
  if (n > static_cast<std::size_t>(kMaxFrameBytes - fixedBytes)) {
    automation::raise(automation::err::Overflow);
  }
  return static_cast<int32_t>(n);
}

// The opcode text checked for the frames that carry it as is: at most four
// hex digits.
void checkOpcodeText(std::string_view opcode) {
  if (opcode.size() > 4) {
    automation::raise(automation::err::InvalidCall, "Opcode must be at most four hex digits");
  }
  if (!text::isHexText(opcode)) {
    automation::raise(automation::err::InvalidCall,
                      "Opcode contains a character that is not a hex digit");
  }
}

// The 12-bit opcode of the serial and "Z3R" USB frames: the top four bits of
// the 16-bit opcode are not part of the command number. An empty text is 0.
unsigned opcode12(std::string_view opcode) {
  checkOpcodeText(opcode);
  unsigned value = 0;
  for (char c : opcode) value = (value << 4) | static_cast<unsigned>(text::hexDigitValue(c));
  return value & 0x0FFFU;
}

// The next Z3R05 sequence byte: the counter starts at -1 so that a thread's
// first frame carries 00, and wraps from FF to 00.
unsigned nextSequence(GlobalModuleVars& state) {
  int next = state.intSeqNumber + 1;
  if (next > 255 || next < 0) next = 0;
  state.intSeqNumber = static_cast<int16_t>(next);
  std::string text;
  appendByte(text, static_cast<unsigned>(next));
  state.strLastSeq = text;
  return static_cast<unsigned>(next);
}

void appendData(std::vector<unsigned>& bytes, std::string_view data) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    bytes.push_back(static_cast<unsigned>(text::hexDigitValue(data[i]) * 16 + text::hexDigitValue(data[i + 1])));
  }
}

void pushBigEndian16(std::vector<unsigned>& bytes, unsigned value) {
  bytes.push_back((value >> 8) & 0xFFU);
  bytes.push_back(value & 0xFFU);
}

std::string toHex(const std::vector<unsigned>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned b : bytes) appendByte(out, b);
  return out;
}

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

  std::vector<unsigned> bytes{0xAA, 0xB0, 0x30, 0x00};
  bytes.reserve(un + 20);
  if (z3r05) {
    pushBigEndian16(bytes, un + 12);
    bytes.push_back(0x00);
    bytes.push_back(nextSequence(state));
    pushBigEndian16(bytes, op);
    bytes.insert(bytes.end(), {0x00, 0x00, 0x00, 0x00});
    pushBigEndian16(bytes, 0);  // n is below 32768, so its high half is 0
    pushBigEndian16(bytes, un);
  } else {
    pushBigEndian16(bytes, un + 8);
    bytes.insert(bytes.end(), {0x00, 0x00});
    pushBigEndian16(bytes, op);
    pushBigEndian16(bytes, un);
    bytes.insert(bytes.end(), {0x00, 0x00});
  }
  appendData(bytes, data);

  // The checksum covers everything after the two start bytes.
  unsigned sum = 0;
  for (std::size_t i = 2; i < bytes.size(); ++i) sum += bytes[i];
  pushBigEndian16(bytes, sum & 0xFFFFU);
  frame = toHex(bytes);
}

void CreateCmdUSB(GlobalModuleVars& /*state*/, std::string_view opcode, std::string_view data,
                  std::string& frame) {
  frame.clear();
  const int32_t n = dataByteCount(data, 16);
  const unsigned op = opcode12(opcode);
  const auto un = static_cast<unsigned>(n);

  // Bytes 1-8 are a vendor control-transfer setup packet; its length field
  // (the size of the rest of the frame) is little-endian like the rest of
  // the setup packet, while the Z3R header behind it is big-endian.
  std::vector<unsigned> bytes{0x41, 0x02, 0x00, 0x00, 0x08, 0x00};
  bytes.reserve(un + 16);
  bytes.push_back((un + 8) & 0xFFU);
  bytes.push_back(((un + 8) >> 8) & 0xFFU);
  bytes.insert(bytes.end(), {0x00, 0x00});
  pushBigEndian16(bytes, op);
  pushBigEndian16(bytes, un);
  bytes.insert(bytes.end(), {0x00, 0x00});
  appendData(bytes, data);
  frame = toHex(bytes);
}

void CreateCmdZ3R05(GlobalModuleVars& state, std::string_view opcode, std::string_view data,
                    std::string& frame) {
  frame.clear();
  const int32_t n = dataByteCount(data, 20);
  checkOpcodeText(opcode);
  const auto un = static_cast<unsigned>(n);

  std::string out = "410200000800";
  out.reserve(40 + data.size());
  appendByte(out, (un + 12) & 0xFFU);
  appendByte(out, ((un + 12) >> 8) & 0xFFU);
  out += "00";
  appendByte(out, nextSequence(state));
  // Unlike the other frames the opcode goes out as written, unmasked.
  out.append(4 - opcode.size(), '0');
  out += opcode;
  out += "00000000";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(un >> shift) & 0xFU];
  out += data;
  frame = out;
}

}  // namespace talvix
