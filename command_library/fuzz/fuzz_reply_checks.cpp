// The three reply checks over arbitrary replies, command types, formats and
// transport modes. Whatever arrives, a check returns one of its result codes
// and takes the reply's data from the reply itself.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "corvel/testing/fuzz_input.h"
#include "state/global_module_vars.h"
#include "z3r/validation.h"

namespace {

// Linear scan of the allowed codes; an empty list gives false.
bool oneOf(int16_t value, std::initializer_list<int16_t> allowed) {
  for (int16_t a : allowed) {
    if (a == value) return true;
  }
  return false;
}

// A trap rather than an exception, so the fuzzer records any broken rule as a crash.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const uint8_t choice = input.byte();
  const uint8_t seq = input.byte();

  static const char* const kCmdTypes[] = {"TestCommand", "RawData", "ATCMND", "testcommand"};
  static const char* const kFormats[] = {"Z3R", "Z3R05", "", "z3r05"};
  static const char* const kModes[] = {"USB", "TCPIPUSB", "RS232", ""};
  // One choice byte picks three settings from its bit pairs. For example, 0x25 gives command type
  // 1 ("RawData"), format (0x25>>2)&3 = 1 ("Z3R05") and mode (0x25>>4)&3 = 2 ("RS232").
  const std::string cmdType = kCmdTypes[choice & 3U];

  talvix::GlobalModuleVars state;
  state.strCommandFormat = kFormats[(choice >> 2) & 3U];
  state.strCommMode = kModes[(choice >> 4) & 3U];
  char seqText[16];
  // Two upper-case hex digits, so seq 10 is stored as "0A".
  std::snprintf(seqText, sizeof seqText, "%02X", static_cast<unsigned>(seq));
  state.strLastSeq = seqText;

  const std::string reply(input.rest());
  // A sentinel: a check either leaves it in place, or what it writes must be found in the reply.
  std::string hexOut = "untouched";

  const int16_t serial = talvix::ValidateCmdZ3R(state, cmdType, reply, hexOut);
  require(oneOf(serial, {8, 6, 9, 10, 0, -4, -5, -6, -7}));
  require(hexOut == "untouched" || reply.find(hexOut) != std::string::npos);

  // Reset before each check, so one check's output is not judged as the next one's.
  hexOut = "untouched";
  const int16_t usb = talvix::ValidateCmdZ3RUSB(state, cmdType, reply, hexOut);
  require(oneOf(usb, {8, 6, -4, -5}));
  require(hexOut == "untouched" || reply.find(hexOut) != std::string::npos);

  hexOut = "untouched";
  const int16_t z3r05 = talvix::ValidateCmdZ3R05(state, cmdType, reply, hexOut);
  require(oneOf(z3r05, {8, 6, 9, 10, -4, -5, -6, -7}));  // 8: an AT reply with OK
  require(hexOut == "untouched" || reply.find(hexOut) != std::string::npos);

  // None of the three checks may change the stored last sequence.
  require(state.strLastSeq == seqText);
  return 0;
}
