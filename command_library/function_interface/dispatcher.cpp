/*
 * Runs one function-interface call for any class. CallLog switches logging from the "Log" item and
 * holds the class log open. runFunctionInterface upper-cases "Function", hands it to the class
 * handler and writes the closing log lines. answerOnlyKeyword serves the two stateless keywords.
 */
#include "function_interface/dispatcher.h"

#include "corvel/automation/error.h"
#include "state/library_paths.h"
#include "state/routines.h"
#include "corvel/text/ascii.h"

namespace talvix::function_interface {

namespace automation = corvel::automation;

CallLog::CallLog(GlobalModuleVars& state, std::string_view stringIn, const char* logFileName) {
  // This is set on every call, so logging from an earlier call does not carry over; "yes" and
  // "Yes" also switch it on.
  state.bLogging = corvel::text::upper(GetParameter(stringIn, "Log", "|")) == "YES";
  if (!state.bLogging) return;
  // The held log writes nothing when its file cannot be opened; a call that
  // asked for logging must fail instead, before any keyword runs.
  if (!LogFile::openForAppend(logFileName)) {
    automation::raise(kPathFileAccessError, "Path/File access error");
  }
  // held_ is declared before writer_, so the writer is destroyed first and the held log is
  // released last.
  held_.emplace(logFileName);
  writer_.emplace(logFileName);
  writer_->emptyLine();
  writer_->plainLine("FunctionInterface called with StringIn = " + std::string(stringIn));
}

void CallLog::line(std::string_view text) {
  if (writer_) writer_->plainLine(text);
}

int32_t runFunctionInterface(GlobalModuleVars& state, std::string_view stringIn,
                             std::string& stringOut, const char* logFileName,
                             const KeywordHandler& handler) {
  CallLog log(state, stringIn, logFileName);
  const Arguments args(stringIn);
  std::string out;

  const std::string keyword = corvel::text::upper(args.text("Function"));
  // An absent key and an empty "Function=" both land here with -2.
  if (keyword.empty()) {
    out = kFunctionNotSpecifiedText;
    log.line(out);
    stringOut = std::move(out);
    return kFunctionNotSpecified;
  }
  log.line("Calling Function: " + keyword);

  std::optional<KeywordOutcome> outcome = handler(keyword, args, out);
  // An unknown keyword still gets the closing log lines, with result -1.
  if (!outcome) {
    out = kUnknownFunctionText;
    log.line(out);
    outcome = KeywordOutcome{kUnknownFunction, true};
  }
  if (outcome->reportResult) {
    log.line("Function return value: " + std::to_string(outcome->result));
    log.line("StringOut value: " + out);
  }
  // stringOut is assigned only here or at the -2 exit, so a raised error leaves the caller's text
  // as it was.
  stringOut = std::move(out);
  return outcome->result;
}

std::optional<KeywordOutcome> answerOnlyKeyword(const std::string& keyword, std::string& out) {
  if (keyword == "KELBRANTEST") {
    out = "KELBRANTEST=BECAUSEWEWANTTO";
    return KeywordOutcome{1, true};
  }
  if (keyword == "TVXVERSION") {
    out = "TVXVERS=" + std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
          std::to_string(kVersionRevision);
    return KeywordOutcome{1, true};
  }
  return std::nullopt;
}

}  // namespace talvix::function_interface
