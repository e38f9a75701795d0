// Command tables: command name -> opcode text, read from the ".tci" files
// beside the library.
#pragma once

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

// Adds the rows of one ".tci" text to `table`; a name already present keeps
// its first opcode.
void readTciRows(std::istream& in, CommandTable& table);

// The Z3R table from "CDMA.tci", "3GSM.tci", "umts.tci" and "GSM.tci" in
// `folder`, in that order; missing files are passed over.
CommandTable loadCommandTableZ3R(const std::filesystem::path& folder);
// The QC table from "qc.tci" in `folder` (empty when it is missing).
CommandTable loadCommandTableQC(const std::filesystem::path& folder);

// The opcode of a command: the "OPCODE" item of `cmd` when it has one, else
// the entry of `table` under the upper-cased `cmd`. Raises 5 for a name the
// table does not hold and 9 for a malformed item list.
std::string opcodeOfCommand(const CommandTable& table, std::string_view cmd);

// Adds one command's name, data and frame to the script buffer,
// "|"-separated.
void appendToScript(GlobalModuleVars& state, std::string_view cmd, std::string_view hexIn,
                    std::string_view fullSendData);

// appendToScript with script recording on. The switch is looked at here:
// nearly every command runs with it off.
inline void recordInScript(GlobalModuleVars& state, std::string_view cmd, std::string_view hexIn,
                           std::string_view fullSendData) {
  if (state.bScriptBufferState) appendToScript(state, cmd, hexIn, fullSendData);
}

}  // namespace talvix
