// "Spy" lines for the host application: one DisplaySerialSpyMessage call on
// the parent application's utilities object per line.
#pragma once

#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// Sends one spy line. Without a parent utilities object (the host switched
// the lines on but never called Initialize) raises the object-not-set error
// (91): a command fails for it before it sends anything, and a time-out set
// meanwhile is kept but reported to the caller as failed.
void sendSpyMessage(GlobalModuleVars& state, std::string_view message);

// The lines that close a command's spy report: whether its reply passed its
// check, then a line of a single space.
void sendValidationSpy(GlobalModuleVars& state, bool passed);

}  // namespace talvix
