// ASCII text helpers shared by every layer: case mapping, trimming and
// caseless comparison. Only the 7-bit letters change case; every other
// byte (UTF-8 included) is left as it is, so the results never depend on
// the process locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace corvel::text {

constexpr char toUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char toLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), toUpper);
  return out;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), toLower);
  return out;
}

// The characters trim() takes away by default: blanks and line ends.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// `s` without the leading and trailing characters found in `what`.
constexpr std::string_view trim(std::string_view s, std::string_view what = kBlanks) noexcept {
  const auto first = s.find_first_not_of(what);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(what);
  return s.substr(first, last - first + 1);
}

// Leading and trailing spaces removed (spaces only: tabs stay). A plain loop
// rather than trim(): command texts are trimmed on every command, and the
// set search costs more than the few characters it looks at.
constexpr std::string_view trimSpaces(std::string_view s) noexcept {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr bool equalsCaseless(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toUpper(a[i]) != toUpper(b[i])) return false;
  }
  return true;
}

constexpr bool startsWithCaseless(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && equalsCaseless(s.substr(0, prefix.size()), prefix);
}

}  // namespace corvel::text
