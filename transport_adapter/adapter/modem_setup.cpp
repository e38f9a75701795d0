// The modem interface prepared as a serial port, on the handle the outside
// library gave for it (a terminal descriptor).

#include <limits>

#include "adapter/adapter.h"
#include "corvel/serial/modem_line.h"

namespace kjw {

namespace {

// Accepts only values from 0 to INT_MAX, so the narrowing cast to int is exact. Any other handle
// fails the step without touching a descriptor.
bool asDescriptor(intptr_t handle, int* fd) {
  if (handle < 0 || handle > std::numeric_limits<int>::max()) return false;
  *fd = static_cast<int>(handle);
  return true;
}

}  // namespace

ModemPort terminalModemPort() {
  using namespace corvel::serial;
  ModemPort port;
  // Each step checks the handle first and only then calls the line function; an unusable handle
  // makes the step return false.
  port.purge = [](intptr_t handle) {
    int fd = -1;
    return asDescriptor(handle, &fd) && purgeLine(fd, kPurgeAll) == 0;
  };
  port.setTimeouts = [](intptr_t handle) {
    CommTimeouts t;
    t.readInterval = 20;
    t.readTotalMultiplier = 1;
    t.readTotalConstant = 5000;
    t.writeTotalMultiplier = 2;
    t.writeTotalConstant = 8000;
    int fd = -1;
    return asDescriptor(handle, &fd) && setLineTimeouts(fd, t) == 0;
  };
  port.clearErrors = [](intptr_t handle) {
    int fd = -1;
    return asDescriptor(handle, &fd) && clearLineErrors(fd) == 0;
  };
  return port;
}

int32_t Adapter::setupModem() {
  // An acquisition failure returns one of the modem's own codes. The three steps then run in order
  // and stop at the first that fails, each with its own code, so the caller can tell which step
  // broke.
  if (int32_t r = acquireFor(kModemCodes); r != code::SetupOk) return r;
  if (!modem_.purge(state_.interfaceHandle)) return code::PurgeFailed;
  if (!modem_.setTimeouts(state_.interfaceHandle)) return code::TimeoutsFailed;
  if (!modem_.clearErrors(state_.interfaceHandle)) return code::ClearErrorsFailed;
  return code::SetupOk;
}

}  // namespace kjw
