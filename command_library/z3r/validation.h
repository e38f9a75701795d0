// Checks of Z3R replies: each decides a command's result and extracts the
// reply's data into hexOut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

int16_t ValidateCmdZ3R(GlobalModuleVars& state, std::string_view cmdType, std::string_view hexIn,
                       std::string& hexOut);
int16_t ValidateCmdZ3RUSB(GlobalModuleVars& state, std::string_view cmdType,
                          std::string_view hexIn, std::string& hexOut);
int16_t ValidateCmdZ3R05(GlobalModuleVars& state, std::string_view cmdType,
                         std::string_view hexIn, std::string& hexOut);

}  // namespace talvix
