// Z3R frame building: the serial frame (formats "Z3R" and "Z3R05") and the
// USB frames with the 8-byte Z3R header and the 12-byte Z3R05 header. The
// frames are hex text; failures are automation errors that the command
// driver turns into -999.
#pragma once

#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// Serial frame in the format state.strCommandFormat.
void CreateCmd(GlobalModuleVars& state, std::string_view opcode, std::string_view data,
               std::string& frame);
// USB frame, format "Z3R".
void CreateCmdUSB(GlobalModuleVars& state, std::string_view opcode, std::string_view data,
                  std::string& frame);
// USB frame, format "Z3R05"; advances the sequence and sets strLastSeq.
void CreateCmdZ3R05(GlobalModuleVars& state, std::string_view opcode, std::string_view data,
                    std::string& frame);

}  // namespace talvix
