// The phone's own reader of the command-definition (".tci") files, so that
// the simulated phone answers exactly the opcodes the files define.
//
// File format: text lines; a line containing "SEQ" is skipped; a line
// containing "EOF" ends the file; other lines are tab-separated columns:
// column 2 is the command name (upper-cased, cut before the first "-",
// trimmed of spaces), column 3 the opcode wrapped in three leading and one
// trailing character ("0x0020" in quotes gives 0020).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/sim/types.h"

namespace corvel::sim {

struct TciRow {
  std::string name;    // upper case
  std::string opcode;  // the hex digits as written ("0020", "41542B4D...")
};

// Rows of one file's text, in order. Rows without a name are dropped; a row
// without an opcode column keeps an empty opcode.
std::vector<TciRow> parseTci(std::string_view text);

// Rows of one file; empty when it cannot be read.
std::vector<TciRow> readTciFile(const std::filesystem::path& path);

// Hex digits to bytes ("0029" -> 00 29); nullopt when the text is empty, of
// odd length or holds a non-hex character.
std::optional<Bytes> hexToBytes(std::string_view hex);

// The phone's command tables: the Z3R test commands of "CDMA.tci",
// "3GSM.tci", "umts.tci" and "GSM.tci" (in that order, the first row of a name
// wins) and the diagnostic commands of "qc.tci".
class CommandTables {
 public:
  // Reads the files in `folder`. Files that are missing are passed over;
  // `loadedFiles()` tells which were read.
  static CommandTables load(const std::filesystem::path& folder);

  // Z3R test commands by 16-bit opcode (opcodes of one to four hex digits).
  // Every opcode the files give a name answers to it, also where a later
  // file gives the name another opcode (the name's own opcode is the first
  // file's). A 12-bit opcode (top four bits cleared, as the serial and "Z3R"
  // USB frames carry it) also finds its command.
  std::optional<std::string> nameOf(std::uint16_t opcode) const;
  std::optional<std::uint16_t> opcodeOf(std::string_view name) const;
  // Rows whose opcode is text rather than a number (AT commands such as
  // AT_MODE): name -> bytes.
  std::optional<Bytes> textOpcodeOf(std::string_view name) const;

  // Diagnostic commands: the longest opcode that begins `body`, with its name
  // and length in bytes.
  struct DiagMatch {
    std::string name;
    std::size_t opcodeLength = 0;
  };
  std::optional<DiagMatch> matchDiagnostic(ByteView body) const;
  std::optional<Bytes> diagnosticOpcodeOf(std::string_view name) const;

  const std::vector<std::string>& loadedFiles() const { return loaded_; }
  bool hasTestCommands() const { return !byOpcode_.empty(); }

 private:
  std::map<std::uint16_t, std::string> byOpcode_;
  std::map<std::string, std::uint16_t, std::less<>> byName_;
  std::map<std::string, Bytes, std::less<>> textByName_;
  std::vector<std::pair<Bytes, std::string>> diagnostic_;
  std::vector<std::string> loaded_;
};

}  // namespace corvel::sim
