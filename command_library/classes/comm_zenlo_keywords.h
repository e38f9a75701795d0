// The function interface of CommZenlo: the "Log" and "Function" keys and the
// log lines of every class (log "TalvixLogZENLO.txt"), keywords of its own
// over the link library's wrappers, and two rules of its own:
//  - every keyword but "ZENLOSTART" is refused with -3 ("Zenlo not started
//    yet") while the thread's `bZenloActive` is False; "ZENLOSTART" sets it
//    and "ZENLOSTOP" clears it, whatever the link library answered;
//  - a call whose result is not 0 has "|pStrErr=" and the link library's
//    text of that result appended to its answer.
//
// Errors are not caught: a malformed item list (9), a bad strict number
// (13), a number out of range (6) and the binding errors of the link
// library (53, 48, 453) reach the client, with the log closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvix {
class CommZenlo;
}

namespace talvix::function_interface {

inline constexpr int32_t kZenloNotStarted = -3;
inline constexpr const char* kZenloNotStartedText = "Zenlo not started yet";

int32_t zenloFunctionInterface(CommZenlo& comm, std::string_view stringIn, std::string& stringOut);

}  // namespace talvix::function_interface
