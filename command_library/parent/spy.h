// "Spy" lines for the host application: one DisplaySerialSpyMessage call on
// the parent application's utilities object per line.
#pragma once

#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// Sends one spy line. Without a parent utilities object (the host never
// called Initialize) there is nobody to show it to and the line is dropped.
void sendSpyMessage(GlobalModuleVars& state, std::string_view message);

// The lines that close a command's spy report: whether its reply passed its
// check, then a line of a single space.
void sendValidationSpy(GlobalModuleVars& state, bool passed);

}  // namespace talvix
