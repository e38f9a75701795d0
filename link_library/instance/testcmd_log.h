// The test-command log: one line per command sent, reply received and device
// event, each starting with the elapsed time of a timer the caller can
// restart. The same timer measures each test command.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvel/clock/clock.h"

namespace zenlo {

class LinkInstance;

// Milliseconds since the timer base, with fractions (monotonic clock).
double ElapsedMs(LinkInstance& link);
// The same at `now`, a reading of the clock in use that the caller took
// already for something else.
double ElapsedMsAt(LinkInstance& link, corvel::clock::SteadyTime now);
// Moves the timer base to now.
void ResetTimerBase(LinkInstance& link);
// ExecTimeMs := ElapsedMs() - ExecTimeMs: a start time becomes a duration.
void FinishExecTime(LinkInstance& link);
// A non-empty path is used as it is; else a new default name (empty, so no
// log, when there is no log folder).
int SetTcLogPath(LinkInstance& link, const char* path);
// 1 written, 0 not (no path, or the path is a link or not a regular file,
// or the line could not be written whole: then none of it stays). A path
// that fails is told on standard error once, until it is written again,
// and the tray tip says the log is failing until a line is written.
// direction 0 = sent, 1 = received.
int WriteTestCmdLog(LinkInstance& link, const char* text, int32_t transport, int direction);
// The log was switched on or off, or given a new path: a failure of the
// last one no longer shows in the tray tip.
void ForgetTcLogFailure(LinkInstance& link);

// Appends `bytes` to a regular file (never through a final link, never to
// a FIFO or device); when the file cannot be made because its folder is
// missing and `makeFolder` is set, makes that folder and tries once more.
// Writing nothing to a file that opens is a success.
bool AppendToRegularFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         bool makeFolder);

// The line for a text: "%011.3f ms: ", the text cut by transport, CR LF.
std::string TestCmdLogLine(double elapsedMs, std::string_view text, int32_t transport,
                           int direction);
// The default log name: the log folder, YY_MM_DD_HH_MM_SS and ".log"; empty
// when there is no log folder.
std::string DefaultTcLogName(const std::tm& localTime);

}  // namespace zenlo
