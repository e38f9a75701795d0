// The three frame builders over arbitrary opcode and data texts. A frame is
// either refused with the invalid-call (5) or overflow (6) error and left
// empty, or built with consistent lengths and checksum.
#include <cstdint>
#include <string>

#include "corvel/automation/error.h"
#include "corvel/testing/fuzz_input.h"
#include "state/global_module_vars.h"
#include "z3r/frames.h"

namespace {

// Traps so that any broken property is recorded as a crash.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool isUpperHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

unsigned byteAt(const std::string& frame, std::size_t index) {
  return static_cast<unsigned>(std::stoul(frame.substr(index * 2, 2), nullptr, 16));
}

template <class Build>
bool tryBuild(Build build, std::string& frame) {
  // The frame is preset to a non-empty text, so the check below proves that a refused build
  // cleared it.
  frame = "previous";
  try {
    build();
    return true;
  } catch (const corvel::automation::AutomationError& e) {
    require(e.number() == corvel::automation::err::InvalidCall ||
            e.number() == corvel::automation::err::Overflow);
    require(frame.empty());
    return false;
  }
}

void checkSerialFrame(const std::string& frame, std::size_t n, std::size_t fixedBytes) {
  require(isUpperHex(frame));
  require(frame.size() == 2 * (n + fixedBytes));
  unsigned sum = 0;
  // Sums the bytes after the first two and before the last two; the last two hold the low 16 bits
  // of that sum, high byte first. For a 20-byte frame, bytes 2 to 17 are summed.
  for (std::size_t i = 2; i + 2 < frame.size() / 2; ++i) sum += byteAt(frame, i);
  const std::size_t last = frame.size() / 2 - 2;
  require(((byteAt(frame, last) << 8) | byteAt(frame, last + 1)) == (sum & 0xFFFFU));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const uint8_t choice = input.byte();
  const std::string opcode = input.text();
  const std::string hex = input.text();
  const std::size_t n = hex.size() / 2;

  talvix::GlobalModuleVars state;
  // Any byte minus one, so the starting sequence number ranges from -1 to 254.
  state.intSeqNumber = static_cast<int16_t>(static_cast<int>(input.byte()) - 1);
  static const char* const kFormats[] = {"Z3R", "Z3R05", "Z3R", "Z3X"};
  // "Z3R" appears twice, so half the inputs take the plain format.
  state.strCommandFormat = kFormats[choice & 3U];

  std::string frame;
  const int16_t seqBefore = state.intSeqNumber;
  if (tryBuild([&] { talvix::CreateCmd(state, opcode, hex, frame); }, frame)) {
    // Z3R05 frames carry 20 fixed bytes around the data and the others carry 16.
    checkSerialFrame(frame, n, state.strCommandFormat == "Z3R05" ? 20 : 16);
  } else {
    // A refused frame must not use up a sequence number.
    require(state.intSeqNumber == seqBefore);
  }

  if (tryBuild([&] { talvix::CreateCmdUSB(state, opcode, hex, frame); }, frame)) {
    require(isUpperHex(frame));
    require(frame.size() == 2 * (n + 16));
    // The USB length field is little-endian in bytes 6 and 7 and counts the data bytes plus 8.
    require((byteAt(frame, 6) | (byteAt(frame, 7) << 8)) == n + 8);
  }

  if (tryBuild([&] { talvix::CreateCmdZ3R05(state, opcode, hex, frame); }, frame)) {
    // The Z3R05 frame is a 40-digit header followed by the data hex unchanged, and its digits 18
    // and 19 equal strLastSeq.
    require(frame.size() == 40 + hex.size());
    require(frame.compare(40, std::string::npos, hex) == 0);
    require(frame.substr(18, 2) == state.strLastSeq);
  }
  return 0;
}
