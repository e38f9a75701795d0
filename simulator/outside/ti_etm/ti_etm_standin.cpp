// libTiEtmWrapper.so: the stand-in for the outside TI ETM wrapper. It keeps
// no port of its own: it records every call (with the parameter block that
// execEtmCmd receives), answers each command with a canned text, and fails
// any step on request (TiEtmSimControl). The record and the switches live
// while the library is loaded; a host that wants them across the link
// library's unloads keeps the library loaded itself.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "corvel/outside/ti_etm_wrapper.h"
#include "corvel/sim/call_record.h"
#include "corvel/sim/control.h"

#define TI_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

struct StandIn {
  std::mutex mutex;
  std::string calls;
  std::set<std::string, std::less<>> failing;
  std::string answer = "TI_ETM OK";
  bool fillArea = false;  // an answer that fills the whole area, unterminated
};

StandIn& state() {
  static StandIn s;
  return s;
}

void record(const std::string& line) {
  std::lock_guard lock(state().mutex);
  state().calls += line;
  state().calls += '\n';
}

bool fails(std::string_view entry) {
  std::lock_guard lock(state().mutex);
  return state().failing.count(entry) != 0;
}

int32_t control(std::string_view command) {
  StandIn& s = state();
  std::lock_guard lock(s.mutex);
  if (command == "reset") {
    s.calls.clear();
    s.failing.clear();
    s.answer = "TI_ETM OK";
    s.fillArea = false;
    return 0;
  }
  if (command.starts_with("fail ")) {
    const std::string_view entry = command.substr(5);
    static constexpr std::string_view kEntries[] = {"initForTPA", "openPort", "execEtmCmd"};
    if (std::find(std::begin(kEntries), std::end(kEntries), entry) == std::end(kEntries)) return -1;
    s.failing.emplace(entry);
    return 0;
  }
  if (command.starts_with("answer ")) {
    s.answer = std::string(command.substr(7));
    s.fillArea = false;
    return 0;
  }
  if (command == "fill") {
    s.fillArea = true;
    return 0;
  }
  return -1;
}

}  // namespace

#ifndef TI_ETM_SIM_OMIT_initForTPA
TI_ENTRY int32_t initForTPA(const char* name) {
  record(std::string("initForTPA ") + (name ? name : "(null)"));
  return fails("initForTPA") ? -1 : 0;
}
#endif

#ifndef TI_ETM_SIM_OMIT_openPort
TI_ENTRY int32_t openPort(int32_t port, int32_t baudRate, int32_t timeOut) {
  record("openPort " + std::to_string(port) + " " + std::to_string(baudRate) + " " +
         std::to_string(timeOut));
  if (fails("openPort")) return -1;
  // A handle that differs from the port number, so that a caller mixing
  // them up is seen.
  return 100 + port;
}
#endif

#ifndef TI_ETM_SIM_OMIT_closePort
TI_ENTRY void closePort(int32_t portHandle) { record("closePort " + std::to_string(portHandle)); }
#endif

#ifndef TI_ETM_SIM_OMIT_execEtmCmd
TI_ENTRY int32_t execEtmCmd(const char* command, TiEtmParams* params) {
  if (params == nullptr) {
    record(std::string("execEtmCmd ") + (command ? command : "(null)") + " (no block)");
    return -1;
  }
  char line[256];
  std::snprintf(line, sizeof line, "execEtmCmd %s %d %d %d %d %d %d %d %s",
                command ? command : "(null)", params->portHandle, params->parameter1,
                params->parameter2, params->constant199, params->reserved, params->zero,
                params->readSize, params->readData ? "area" : "(null)");
  record(line);
  if (fails("execEtmCmd")) return 3;
  if (params->readData == nullptr || params->readSize <= 0) return -1;
  const auto size = static_cast<std::size_t>(params->readSize);
  std::string answer;
  bool fill = false;
  {
    std::lock_guard lock(state().mutex);
    answer = state().answer + " " + (command ? command : "");
    fill = state().fillArea;
  }
  if (fill) {
    std::memset(params->readData, 'F', size);
  } else {
    const std::size_t n = std::min(answer.size(), size - 1);
    std::memcpy(params->readData, answer.data(), n);
    params->readData[n] = '\0';
  }
  return 0;
}
#endif

#ifndef TI_ETM_SIM_OMIT_closeForTPA
TI_ENTRY void closeForTPA(void) { record("closeForTPA"); }
#endif

TI_ENTRY int32_t TiEtmSimControl(const char* command) {
  try {
    return command ? control(command) : -1;
  } catch (...) {
    return -1;
  }
}

TI_ENTRY int32_t TiEtmSimCalls(char* out, int32_t capacity) {
  try {
    std::string text;
    {
      std::lock_guard lock(state().mutex);
      text = state().calls;
    }
    return corvel::sim::copyCallRecord(text, out, capacity);
  } catch (...) {
    return -1;
  }
}
