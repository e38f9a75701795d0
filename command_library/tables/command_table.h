// Command tables: command name -> opcode text, read from the ".tci" files
// beside the library.
#pragma once

#include <filesystem>
#include <istream>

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

}  // namespace talvix
