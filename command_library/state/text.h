// Text helpers shared by the engines: hex digits, case and the trimming
// rules of the key=value and ".tci" readers.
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

inline bool isHexText(std::string_view s) {
  for (char c : s) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

// ASCII upper case; other bytes are left alone.
inline std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Leading and trailing spaces removed (spaces only, not tabs).
inline std::string_view trimSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

}  // namespace talvix::text
