// Running programs and starting one: the check for programs known to disturb
// USB enumeration, and the hand-over to the flashing program.
#pragma once

#include <string>
#include <string_view>

namespace zenlo {

// True when a running process has the name (compared after lower-casing
// A-Z) as its program's base name.
bool IsProgramRunning(std::string_view programName);

// Starts `program` directly (never through a shell) with no arguments, in
// `workingFolder` (the caller's when empty), without waiting for it.
bool LaunchProgram(const std::string& program, const std::string& workingFolder);

}  // namespace zenlo
