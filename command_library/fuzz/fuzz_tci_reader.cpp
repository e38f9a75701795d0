// The ".tci" reader over arbitrary bytes: every row it keeps has an upper-case
// name and an opcode that a frame can carry.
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
    require(!opcode.empty() && isHex(opcode));
    if (name == "AT_MODE" || name == "SET_BAUD") {
      require(opcode.size() % 2 == 0);
    } else {
      require(opcode.size() <= 4);
    }
  }
  return 0;
}
