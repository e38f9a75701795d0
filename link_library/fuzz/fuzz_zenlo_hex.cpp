// The hex text of the test-command exports: any text decodes without
// reaching past its end, and bytes survive a round trip through the
// encoder and decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hex/hex_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const auto length = static_cast<int32_t>(std::strlen(text.data()));
  std::vector<char> decoded(text.begin(), text.begin() + length + 1);
  const int ok = zenlo::HexTextToBinary(decoded.data(), length + 1);
  if (length + 1 > 65536) {
    if (ok) __builtin_trap();
    return 0;
  }
  if (!ok) __builtin_trap();

  // Round trip: raw bytes -> hex -> bytes.
  const size_t count = size / 2;
  std::vector<char> buffer(2 * count + 1);
  std::memcpy(buffer.data(), data, count);
  if (!zenlo::BinaryToHexText(buffer.data(), static_cast<int32_t>(count))) return 0;
  if (std::strlen(buffer.data()) != 2 * count) __builtin_trap();
  if (!zenlo::HexTextToBinary(buffer.data(), static_cast<int32_t>(2 * count + 1))) __builtin_trap();
  if (std::memcmp(buffer.data(), data, count) != 0) __builtin_trap();
  return 0;
}
