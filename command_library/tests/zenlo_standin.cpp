// A stand-in for the link library in a scratch program folder, for what the
// real one never does: it records how each export was called, and answers
// with texts that fill a whole buffer, carry spaces or come in lower case,
// so that the wrappers' refusals, trimming and upper-casing show.
//
// Not thread-safe: one test thread calls it at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "zenlo.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string& calls() {
  static std::string record;
  return record;
}

void note(const std::string& call) { calls() += call + "\n"; }

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

// The calls so far, one a line, copied into `out` (NUL-terminated, cut to
// `size`), and forgotten.
STANDIN_EXPORT int32_t ZenloStandInCalls(char* out, int32_t size);
STANDIN_EXPORT int32_t ZenloStandInCalls(char* out, int32_t size) {
  if (size <= 0) return 0;
  const std::size_t n = std::min(calls().size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, calls().data(), n);
  out[n] = '\0';
  calls().clear();
  return static_cast<int32_t>(n);
}

STANDIN_EXPORT int32_t ZenloGetVersParm(char* version) {
  std::strcpy(version, " Version of the stand-in ");
  return 0;
}

STANDIN_EXPORT int32_t ZenloStart(int32_t modemSwitch, int32_t loggerState, int32_t circSize,
                                  const char* logFile, int32_t historySize, const char* trigger,
                                  int32_t triggerSize) {
  note("ZenloStart " + std::to_string(modemSwitch) + " " + std::to_string(loggerState) + " " +
       std::to_string(circSize) + " [" + text(logFile) + "] " + std::to_string(historySize) + " [" +
       text(trigger) + "] " + std::to_string(triggerSize));
  return 3;
}

STANDIN_EXPORT int32_t ZenloStop() { return 0; }

STANDIN_EXPORT int32_t ZenloSendTestCmd(const char* data, int32_t seq, int32_t type) {
  note("ZenloSendTestCmd [" + text(data) + "] " + std::to_string(seq) + " " + std::to_string(type));
  return 0;
}

// Lower-case hex, the length in bytes, and the length the caller offered
// noted. Slot 99 fills the whole buffer the caller offered, leaving no NUL.
STANDIN_EXPORT int32_t ZenloRecvTestCmd(char* data, int32_t* length, int32_t timeOut,
                                        int32_t* messages, int32_t seq, int32_t type) {
  note("ZenloRecvTestCmd " + std::to_string(*length) + " " + std::to_string(timeOut) + " " +
       std::to_string(seq) + " " + std::to_string(type));
  if (seq == 99) {
    std::memset(data, 'a', static_cast<std::size_t>(*length));
    *messages = 1;
    return 0;
  }
  std::strcpy(data, "0a1b2c");
  *length = 3;
  *messages = 1;
  return 0;
}

STANDIN_EXPORT const char* ZenloSigExcep(int32_t* state) {
  *state = 5;
  return nullptr;
}

// Texts with spaces around them; the code's text for any code but -7,
// whose text fills all of the 65535 bytes the command library offers.
STANDIN_EXPORT int32_t ZenloGetErrorStr(int32_t code, char* out) {
  if (code == -7) {
    std::memset(out, 'E', 65535);
    return 1;
  }
  std::strcpy(out, ("  text of " + std::to_string(code) + "   ").c_str());
  return 0;
}

STANDIN_EXPORT int32_t ZenloGetCurrentBLANInfo(char* ip, char* port, int32_t seq) {
  std::strcpy(ip, " 10.0.0.7 ");
  std::strcpy(port, (" " + std::to_string(seq) + " ").c_str());
  return 0;
}

STANDIN_EXPORT int32_t ZenloAddBLANIntfc(const char* ip, const char* port, int32_t type) {
  note("ZenloAddBLANIntfc [" + text(ip) + "] [" + text(port) + "] " + std::to_string(type));
  return 0;
}

STANDIN_EXPORT int32_t ZenloTICommInit(const char* appPath, int32_t port, int32_t baud,
                                       int32_t timeOut) {
  note("ZenloTICommInit [" + text(appPath) + "] " + std::to_string(port) + " " +
       std::to_string(baud) + " " + std::to_string(timeOut));
  return 0;
}

// "FILL" fills the whole 5000-byte answer buffer without a NUL; any other
// command is echoed with its numbers.
STANDIN_EXPORT int32_t ZenloTIExecCmd(const char* command, int32_t p1, int32_t p2, int32_t p3,
                                      char* readData) {
  const std::string c = text(command);
  note("ZenloTIExecCmd [" + c + "] " + std::to_string(p1) + " " + std::to_string(p2) + " " +
       std::to_string(p3));
  if (c == "FILL") {
    std::memset(readData, 'R', 5000);
  } else {
    std::strcpy(readData, (" " + c + " done ").c_str());
  }
  return 0;
}

STANDIN_EXPORT int32_t ZenloTICommClose() { return 41; }
