#include "parent/spy.h"

#include <vector>

#include "corvel/automation/dispatch.h"

namespace talvix {

void sendSpyMessage(GlobalModuleVars& state, std::string_view message) {
  if (!state.objParentUtilities) return;
  std::vector<corvel::automation::Variant> args{corvel::automation::Variant(std::string(message))};
  corvel::automation::invoke(*state.objParentUtilities, "DisplaySerialSpyMessage", args);
}

void sendValidationSpy(GlobalModuleVars& state, bool passed) {
  sendSpyMessage(state, passed ? "Command Successfully Validated" : "Command Failed Validation");
  sendSpyMessage(state, " ");
}

}  // namespace talvix
