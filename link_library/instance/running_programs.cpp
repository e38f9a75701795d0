/*
 * Wraps the corvel process service so that program lookups and detached launches report any
 * failure as false instead of throwing.
 */
#include "instance/running_programs.h"

#include "corvel/process/process.h"

namespace zenlo {

bool IsProgramRunning(std::string_view programName) {
  try {
    return corvel::process::isRunning(programName);
  } catch (...) {
    return false;
  }
}

bool LaunchProgram(const std::string& program, const std::string& workingFolder) {
  try {
    corvel::process::LaunchRequest request;
    request.program = program;
    if (!workingFolder.empty()) request.workingFolder = workingFolder;
    request.detached = true;
    auto service = corvel::process::current();
    // A missing process service counts as a failed launch.
    return service && service->launch(request).ok();
  } catch (...) {
    return false;
  }
}

}  // namespace zenlo
