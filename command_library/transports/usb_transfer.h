// The command library's layer over its USB driver libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

int16_t SendUSB(GlobalModuleVars& state, std::string_view hex);
int16_t ReceiveUSB(GlobalModuleVars& state, std::string_view cmdType, std::string& reply);
void ClearUSBInput(GlobalModuleVars& state);

}  // namespace talvix
