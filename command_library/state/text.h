// Hex-digit helpers shared by the engines. Case and trimming come from
// corvel/text/ascii.h.
#pragma once

#include <string>
#include <string_view>

namespace talvix::text {

// Value of a hex digit, -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Bytes as upper-case hex text, two digits a byte.
inline std::string hexOfBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

inline bool isHexText(std::string_view s) {
  for (char c : s) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

}  // namespace talvix::text
