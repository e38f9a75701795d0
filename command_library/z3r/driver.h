// The Z3R test-command driver: TESTCMD and its worker RunTestCmd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// `spyOn` is the calling object's spy switch.
int16_t TESTCMD(GlobalModuleVars& state, bool spyOn, std::string_view cmd, std::string_view hexIn,
                std::string& hexOut, std::string& fullSendData, std::string& fullReturnData,
                bool writePort);

int16_t RunTestCmd(GlobalModuleVars& state, bool spyOn, std::string_view opcode,
                   std::string_view cmdType, std::string_view hexIn, std::string& hexOut,
                   std::string& fullSendData, std::string& fullReturnData, bool writePort);

}  // namespace talvix
