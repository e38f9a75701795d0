// The command library's serial line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// 2 sent; -1 the port is not open; -2 the send failed.
int16_t SendSerial(GlobalModuleVars& state, std::string_view hex);
// 3 received; -3 nothing or too little before the time-out.
int16_t ReceiveSerialZ3R(GlobalModuleVars& state, std::string_view cmdType, std::string& reply);

}  // namespace talvix
