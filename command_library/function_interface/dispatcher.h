// The generic entry of the automation classes for scripting hosts: one text
// of key=value items names an operation ("Function") and its arguments, one
// text comes back with the operation's outputs, and a 32-bit result.
//
// Every class shares the handling of the "Log" and "Function" keys and the
// log lines; each class brings its own keywords as a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "function_interface/arguments.h"
#include "state/command_log.h"
#include "state/global_module_vars.h"

namespace talvix::function_interface {

// The dispatcher's own exits.
inline constexpr int32_t kUnknownFunction = -1;
inline constexpr int32_t kFunctionNotSpecified = -2;
inline constexpr int32_t kCmdNotSpecified = -3;
inline constexpr int32_t kWritePortNotSpecified = -4;
inline constexpr const char* kUnknownFunctionText = "Unknown or unsupported function";
inline constexpr const char* kFunctionNotSpecifiedText = "Function not specified in input string";
inline constexpr const char* kCmdNotSpecifiedText = "Cmd parameter not specified in StringIn";
inline constexpr const char* kWritePortNotSpecifiedText =
    "WritePort parameter not specified in StringIn";

// The automation error of a log file that cannot be opened.
inline constexpr int32_t kPathFileAccessError = 75;

// The library's own version, as "TVXVERSION" reports it.
inline constexpr int kVersionMajor = 5;
inline constexpr int kVersionMinor = 7;
inline constexpr int kVersionRevision = 1;

// The logging of one call. Construction switches the thread's logging by
// the "Log" item (on only for "YES", in any case) and, when it is on, holds
// the class's log open for the rest of the call, so that a command the call
// runs writes into the same open file. Destruction closes what this call
// opened, whatever the keyword did to the logging switch meanwhile.
class CallLog {
 public:
  // Raises the file error (75) when logging is on and the log cannot be
  // opened, and the subscript error (9) for a malformed item list.
  CallLog(GlobalModuleVars& state, std::string_view stringIn, const char* logFileName);
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  bool isOpen() const { return writer_.has_value(); }
  // One line without time stamp, when this call holds the log open.
  void line(std::string_view text);

 private:
  std::optional<HeldLog> held_;
  std::optional<CommandLog> writer_;
};

// What a keyword did: its result, and whether the closing log lines
// ("Function return value: ", "StringOut value: ") follow. The missing-
// argument exits of "TESTCMD" leave them out.
struct KeywordOutcome {
  int32_t result = 0;
  bool reportResult = true;
};

// Runs the keyword `keyword` (upper case) with `args`, writing its answer
// into `out`; nullopt for a keyword the class does not have.
using KeywordHandler = std::function<std::optional<KeywordOutcome>(
    const std::string& keyword, const Arguments& args, std::string& out)>;

// One call: logging switch and log, keyword, dispatch, closing lines.
// `stringOut` is set only when the call ends without an error; an error
// (malformed items, a bad number, whatever a member raises) leaves the call
// with the log closed.
int32_t runFunctionInterface(GlobalModuleVars& state, std::string_view stringIn,
                             std::string& stringOut, const char* logFileName,
                             const KeywordHandler& handler);

// The keywords that only answer, without state: "KELBRANTEST" and
// "TVXVERSION". Result 1 with the answer in `out`; nullopt for any other.
std::optional<KeywordOutcome> answerOnlyKeyword(const std::string& keyword, std::string& out);

}  // namespace talvix::function_interface
