// The ".tci" reader over arbitrary bytes: every row it keeps has a non-empty
// upper-case name and an opcode of hex digits (of any length, none included).
#include <cstdint>
#include <sstream>
#include <string>

#include "tables/command_table.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool isHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  talvix::CommandTable table;
  talvix::readTciRows(in, table);

  for (const auto& [name, opcode] : table) {
    for (char c : name) require(!(c >= 'a' && c <= 'z'));
    require(name.find('-') == std::string::npos);
    require(name.find('\t') == std::string::npos);
    require(!name.empty());
    require(isHex(opcode));
  }
  return 0;
}
