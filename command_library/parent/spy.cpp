/*
 * Both senders go through sendSpyMessage, which checks for the parent utilities object before each
 * invoke; sendValidationSpy makes two calls and can fail at the first.
 */
#include "parent/spy.h"

#include <vector>

#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"

namespace talvix {

void sendSpyMessage(GlobalModuleVars& state, std::string_view message) {
  if (!state.objParentUtilities) corvel::automation::raise(corvel::automation::err::ObjectNotSet);
  std::vector<corvel::automation::Variant> args{corvel::automation::Variant(std::string(message))};
  corvel::automation::invoke(*state.objParentUtilities, "DisplaySerialSpyMessage", args);
}

void sendValidationSpy(GlobalModuleVars& state, bool passed) {
  sendSpyMessage(state, passed ? "Command Successfully Validated" : "Command Failed Validation");
  sendSpyMessage(state, " ");
}

}  // namespace talvix
