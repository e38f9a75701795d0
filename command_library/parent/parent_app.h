// The host ("parent") application's hook: a host drives a command class
// through its Initialize member, which attaches the library to the host's
// automation objects, reads the transport settings from the host token by
// token, sets up the serial port or starts a USB transport and tells the
// host which driver family is in use. The host's utilities object also
// receives the spy lines (parent/spy.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// The class tags the command classes pass; any tag other than the Z3R one
// stands for CommQC.
inline constexpr std::string_view kClassTagZ3R = "COMMZ3R";
inline constexpr std::string_view kClassTagQC = "COMMQC";

// The first item of `list` that contains `key` followed by "=" (both
// compared in upper case, anywhere inside the item); its text after that
// "=", trimmed of spaces. "" when no item has it. One leading delimiter is
// ignored.
std::string FindTokenValue(std::string_view list, std::string_view key, std::string_view delimiter);

// 1 set up (or nothing to do), 0 failed (the message is shown and put into
// `output`), or the transport start's own code. Sets or clears the class's
// flag (bPortInitZ3R for kClassTagZ3R, else bPortInitQC), which its
// UnInitialize reads.
int16_t InitPortFromParent(GlobalModuleVars& state, const std::string& input, std::string& output,
                           std::string_view classTag);

}  // namespace talvix
