/*
 * Builds command lookup tables from tab-separated ".tci" text files. parseTci turns each line into
 * an upper-cased name and an opcode text, and CommandTables::load reads four technology files in a
 * fixed order and then qc.tci. Opcodes of one or two bytes go into two maps, name to opcode and
 * opcode to name; longer ones go into a name-to-bytes map, and qc.tci rows go into an ordered
 * diagnostic list. Names are stored upper-cased, so each name lookup upper-cases its argument
 * first.
 */
#include "corvel/sim/tci.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "corvel/sim/hex.h"
#include "corvel/text/ascii.h"

namespace corvel::sim {

using corvel::text::upper;

namespace {

// The opcode column: "0x" and hex digits bare, else the same wrapped in
// three leading and one trailing character, quotes in pairs. A column whose
// shape cannot be told gives no opcode, and the tables leave its row out.
std::string opcodeText(std::string_view column) {
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // A column ending in a hex digit counts as the bare form. Only its "0x" prefix is checked here,
  // and hexToBytes later decides whether the digits are valid.
  if (!column.empty() && isHex(column.back())) {
    if (column.size() < 3 || column[0] != '0' || (column[1] != 'x' && column[1] != 'X')) return {};
    return std::string(column.substr(2));
  }
  // Example: the six characters quote, 0, x, 1, C, quote give substr(3, 2), which is "1C".
  if (column.size() <= 4 || (column.front() == '"') != (column.back() == '"')) return {};
  return std::string(column.substr(3, column.size() - 4));
}

}  // namespace

std::vector<TciRow> parseTci(std::string_view text) {
  std::vector<TciRow> rows;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that contains "SEQ" anywhere is skipped, and the first line that contains "EOF"
    // anywhere ends the parse.
    if (line.find("SEQ") != std::string_view::npos) continue;
    if (line.find("EOF") != std::string_view::npos) break;

    std::vector<std::string_view> columns;
    std::size_t start = 0;
    while (true) {
      const auto tab = line.find('\t', start);
      columns.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (columns.size() < 2) continue;
    std::string_view name = columns[1];
    // The name is column 1 up to its first '-', trimmed: "rdelem - read" gives "RDELEM" after
    // upper().
    name = corvel::text::trimSpaces(name.substr(0, name.find('-')));
    if (name.empty()) continue;
    TciRow row;
    row.name = upper(name);
    // A row with no third column keeps an empty opcode, which hexToBytes refuses, so load drops
    // that row.
    if (columns.size() >= 3) row.opcode = opcodeText(columns[2]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TciRow> readTciFile(const std::filesystem::path& path) {
  // A missing or unreadable file yields no rows rather than an error. Binary mode keeps any '\r',
  // which parseTci strips.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parseTci(text.str());
}

std::optional<Bytes> hexToBytes(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  return fromHex(hex);
}

CommandTables CommandTables::load(const std::filesystem::path& folder) {
  CommandTables tables;
  // This order sets precedence. emplace never overwrites, so for a repeated name or opcode the
  // earliest file and row win. Absent files are skipped, and loaded_ lists only the files found.
  for (const char* file : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci"}) {
    const auto path = folder / file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    tables.loaded_.push_back(file);
    for (const auto& row : readTciFile(path)) {
      auto bytes = hexToBytes(row.opcode);
      if (!bytes) continue;
      // One byte 20 gives opcode 0x0020; two bytes 01 23 give 0x0123.
      if (bytes->size() <= 2) {
        const auto opcode = static_cast<std::uint16_t>(
            bytes->size() == 1 ? (*bytes)[0] : ((*bytes)[0] << 8) | (*bytes)[1]);
        // The first row of a name gives its opcode, but a phone of any of the
        // technologies answers every opcode the files list for the name.
        if (!tables.textByName_.count(row.name)) tables.byName_.emplace(row.name, opcode);
        tables.byOpcode_.emplace(opcode, row.name);
      } else if (!tables.byName_.count(row.name)) {
        tables.textByName_.emplace(row.name, std::move(*bytes));
      }
    }
  }
  const auto qc = folder / "qc.tci";
  std::error_code ec;
  if (std::filesystem::is_regular_file(qc, ec)) {
    tables.loaded_.push_back("qc.tci");
    for (const auto& row : readTciFile(qc)) {
      auto bytes = hexToBytes(row.opcode);
      if (!bytes) continue;
      // Only the first qc.tci row of each name is kept. The list keeps file order, which settles
      // ties in matchDiagnostic.
      const bool known = std::any_of(tables.diagnostic_.begin(), tables.diagnostic_.end(),
                                     [&](const auto& entry) { return entry.second == row.name; });
      if (!known) tables.diagnostic_.emplace_back(std::move(*bytes), row.name);
    }
  }
  return tables;
}

std::optional<std::string> CommandTables::nameOf(std::uint16_t opcode) const {
  if (auto it = byOpcode_.find(opcode); it != byOpcode_.end()) return it->second;
  // Serial and "Z3R" USB frames carry the opcode with its top four bits
  // cleared.
  const auto masked = static_cast<std::uint16_t>(opcode & 0x0FFF);
  // The fallback returns whichever stored opcode with the same low 12 bits the map's iteration
  // reaches first.
  for (const auto& [code, name] : byOpcode_) {
    if ((code & 0x0FFF) == masked) return name;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> CommandTables::opcodeOf(std::string_view name) const {
  if (auto it = byName_.find(upper(name)); it != byName_.end()) return it->second;
  return std::nullopt;
}

std::optional<Bytes> CommandTables::textOpcodeOf(std::string_view name) const {
  if (auto it = textByName_.find(upper(name)); it != textByName_.end()) return it->second;
  return std::nullopt;
}

std::optional<CommandTables::DiagMatch> CommandTables::matchDiagnostic(ByteView body) const {
  std::optional<DiagMatch> best;
  for (const auto& [opcode, name] : diagnostic_) {
    if (opcode.size() > body.size()) continue;
    if (!std::equal(opcode.begin(), opcode.end(), body.begin())) continue;
    // The longest matching prefix wins, and strict '>' keeps the earlier entry on equal lengths.
    // For body AA BB 00 with entries AA and AA BB, the match is AA BB with length 2.
    if (!best || opcode.size() > best->opcodeLength) best = DiagMatch{name, opcode.size()};
  }
  return best;
}

std::optional<Bytes> CommandTables::diagnosticOpcodeOf(std::string_view name) const {
  const auto wanted = upper(name);
  for (const auto& [opcode, entry] : diagnostic_) {
    if (entry == wanted) return opcode;
  }
  return std::nullopt;
}

}  // namespace corvel::sim
