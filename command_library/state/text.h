// Hex-digit helpers shared by the engines. Case and trimming come from
// corvel/text/ascii.h.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/automation/error.h"
#include "corvel/text/ascii.h"

namespace talvix::text {

// The value of every character as a hex digit, -1 for a character that is
// not one: a payload of tens of kilobytes of hex text is checked and read
// one look-up a character.
inline constexpr auto kHexDigitValues = [] {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  for (int c = '0'; c <= '9'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) {
    values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
    values[static_cast<std::size_t>(c - 'A' + 'a')] = static_cast<signed char>(c - 'A' + 10);
  }
  return values;
}();

// Value of a hex digit, -1 for any other character.
inline int hexDigitValue(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// The value of a text of at most eight hex digits (an empty text is 0);
// nullopt when a character is not a hex digit. The digits are looked up
// and then judged once: a character that is not one looks up as -1, which
// leaves its mark in `misfit`.
inline std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned value = 0;
  int misfit = 0;
  for (char c : digits) {
    const int digit = hexDigitValue(c);
    misfit |= digit;
    value = (value << 4) | static_cast<unsigned>(digit & 0xF);
  }
  if (misfit < 0) return std::nullopt;
  return value;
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
  // Folded over the whole text rather than stopping at the first misfit,
  // with compares instead of look-ups: the loop then has no branch to take
  // and runs many characters at a time over a payload of tens of
  // kilobytes. Refused texts are rare.
  unsigned char misfit = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const unsigned char digit = static_cast<unsigned char>(c - '0') < 10;
    const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 6;
    misfit |= static_cast<unsigned char>((digit | letter) ^ 1);
  }
  return misfit == 0;
}

// The one rule for hex text that goes out as bytes, framed or not (a
// frame's opcode and data, an AT or raw text sent as it is): whole pairs of
// hex digits, in either case. A lone final digit or a character that is not
// a hex digit would put half a byte or a guess on the line, so such text is
// refused before anything is framed or sent. The refusal is a run-time error
// of the command (invalid call, 5) whose description says what is wrong
// with which text; the command drivers log it and return their run-time
// failure code.
inline void requireWholeHexBytes(std::string_view hex, std::string_view what) {
  namespace automation = corvel::automation;
  if (hex.size() % 2 != 0) {
    automation::raise(automation::err::InvalidCall,
                      std::string(what) + " must be hex text of whole bytes (even length)");
  }
  if (!isHexText(hex)) {
    automation::raise(automation::err::InvalidCall,
                      std::string(what) + " contains a character that is not a hex digit");
  }
}

// The value of a character already known to be a hex digit, without a
// branch or a look-up.
inline unsigned checkedHexDigitValue(char ch) {
  const auto c = static_cast<unsigned>(static_cast<unsigned char>(ch));
  return c <= '9' ? c - '0' : (c | 0x20U) - 'a' + 10;
}

// ASCII letters of `chars` in upper case, as corvel::text::toUpper turns
// each character; every other byte stays.
inline void upperInPlace(char* chars, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) chars[i] = corvel::text::toUpper(chars[i]);
}

}  // namespace talvix::text
