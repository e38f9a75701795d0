// Command tables from the ".tci" files: tab-separated lines whose second
// column names a command and whose third column holds its opcode, wrapped
// in three leading and one trailing character (for example "0x0020" in
// quotes) or bare after "0x" (0x0020).
#include "tables/command_table.h"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/automation/error.h"
#include "corvel/text/ascii.h"
#include "state/routines.h"
#include "state/text.h"

namespace talvix {

namespace {

// A row is usable with any opcode text of hex digits, whatever its length:
// the one- and two-byte opcodes of the test commands and diagnostic frames,
// the longer ones of subsystem commands, and the whole AT commands that rows
// such as "AT_MODE", "SET_BAUD" and "DIAGMODE" hold in place of an opcode.
// An empty opcode is usable too: a row may leave the whole frame to the
// caller's data. Whether a frame can carry the text is the frame builder's
// to judge, when the command is sent.
bool usableOpcode(std::string_view opcode) {
  for (char c : opcode) {
    if (text::hexDigitValue(c) < 0) return false;
  }
  return true;
}

// The opcode inside the third column, or nullopt when the column's shape
// cannot be told. An empty column is an empty opcode. A column ending in a
// hex digit is a bare opcode after "0x"; any other column wraps its opcode
// in three leading and one trailing character (so four characters wrap an
// empty one), and a quote at either end needs its pair at the other.
std::optional<std::string_view> unwrapOpcode(std::string_view column) {
  if (column.empty()) return std::string_view();
  if (text::hexDigitValue(column.back()) >= 0) {
    const bool prefixed =
        column.size() > 2 && column[0] == '0' && (column[1] == 'x' || column[1] == 'X');
    if (!prefixed) return std::nullopt;
    return column.substr(2);
  }
  if (column.size() < 4) return std::nullopt;  // no room for the wrapping
  if ((column.front() == '"') != (column.back() == '"')) return std::nullopt;
  return column.substr(3, column.size() - 4);
}

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> columns;
  std::size_t pos = 0;
  for (;;) {
    const auto tab = line.find('\t', pos);
    columns.push_back(line.substr(pos, tab == std::string_view::npos ? tab : tab - pos));
    if (tab == std::string_view::npos) return columns;
    pos = tab + 1;
  }
}

void addRowsFromFile(const std::filesystem::path& path, CommandTable& table) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return;  // a missing file is passed over
  readTciRows(in, table);
}

}  // namespace

void readTciRows(std::istream& in, CommandTable& table) {
  std::string line;
  while (std::getline(in, line)) {
    // Files edited on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("SEQ") != std::string::npos) continue;  // the column header
    if (line.find("EOF") != std::string::npos) break;

    const auto columns = splitTabs(line);
    if (columns.size() < 2) continue;  // no name (an empty line among them)

    std::string_view nameColumn = columns[1];
    nameColumn = nameColumn.substr(0, nameColumn.find('-'));
    std::string name = corvel::text::upper(corvel::text::trimSpaces(nameColumn));
    if (name.empty()) continue;  // nothing a client could ask for

    // A row without a third column has an empty opcode. A row whose opcode
    // cannot be read does not claim its name, so that a later file's good
    // row for the same name still counts.
    const auto opcode = columns.size() < 3 ? std::string_view() : unwrapOpcode(columns[2]);
    if (!opcode || !usableOpcode(*opcode)) continue;

    table.emplace(std::move(name), std::string(*opcode));  // the first row of a name wins
  }
}

CommandTable loadCommandTableZ3R(const std::filesystem::path& folder) {
  CommandTable table;
  for (const char* file : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci"}) {
    addRowsFromFile(folder / file, table);
  }
  return table;
}

CommandTable loadCommandTableQC(const std::filesystem::path& folder) {
  CommandTable table;
  addRowsFromFile(folder / "qc.tci", table);
  return table;
}

std::string opcodeOfCommand(const CommandTable& table, std::string_view cmd) {
  // A plain name, as nearly every command is given, has no "OPCODE" item for
  // the item reader to find: no item list, and not the bare key (which the
  // reader refuses). The bare key, in any case and padded with spaces, goes
  // to the item reader too, which refuses it.
  const bool itemList = cmd.find_first_of("|=") != std::string_view::npos;
  if (itemList || corvel::text::equalsCaseless(corvel::text::trimSpaces(cmd), "OPCODE")) {
    std::string opcode = GetParameter(cmd, "OPCODE", "|");
    if (!opcode.empty()) return opcode;
  }
  const auto it = table.find(corvel::text::upper(cmd));
  if (it == table.end()) {
    corvel::automation::raise(corvel::automation::err::InvalidCall, "Command not in table");
  }
  return it->second;
}

void appendToScript(GlobalModuleVars& state, std::string_view cmd, std::string_view hexIn,
                    std::string_view fullSendData) {
  if (!state.strScriptBuffer.empty()) state.strScriptBuffer += "|";
  state.strScriptBuffer +=
      std::string(cmd) + "|" + std::string(hexIn) + "|" + std::string(fullSendData);
}

}  // namespace talvix
