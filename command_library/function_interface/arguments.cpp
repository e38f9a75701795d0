/*
 * Converts the text values of key=value items into the numbers and flags that keywords pass on.
 * lenientNumber scans a decimal, hex or octal number, and the typed wrappers narrow it with range
 * checks. Arguments reads each key from its input through GetParameter and keeps only a view, so
 * the input text must outlive it.
 */
#include "function_interface/arguments.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "state/routines.h"
#include "corvel/text/ascii.h"
#include "state/text.h"

namespace talvix::function_interface {

namespace automation = corvel::automation;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Octal takes only 0 to 7; any other character gives -1, which ends the scan in radixNumber.
int radixDigitValue(char c, unsigned radix) {
  const int v = radix == 16 ? text::hexDigitValue(c) : (c >= '0' && c <= '7' ? c - '0' : -1);
  return v;
}

// "&H..." or "&O...": the digits up to the first one that does not fit.
double radixNumber(std::string_view s, unsigned radix) {
  uint64_t value = 0;
  for (char c : s) {
    const int d = radixDigitValue(c, radix);
    if (d < 0) break;
    value = value * radix + static_cast<unsigned>(d);
    // Checked on every digit, so the sum can never wrap round.
    if (value > 0xFFFFFFFFULL) automation::raise(automation::err::Overflow);
  }
  // Values up to 16 bits read as signed 16-bit and the rest as signed 32-bit: &HFFFF gives -1,
  // &H10000 gives 65536 and &HFFFFFFFF gives -1.
  if (value <= 0xFFFFULL) return static_cast<int16_t>(static_cast<uint16_t>(value));
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

double lenientNumber(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // Blanks are dropped before parsing, so "1 2.5" reads as 12.5.
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n') s += c;
  }
  if (s.size() >= 2 && s[0] == '&') {
    if (s[1] == 'H' || s[1] == 'h') return radixNumber(std::string_view(s).substr(2), 16);
    if (s[1] == 'O' || s[1] == 'o') return radixNumber(std::string_view(s).substr(2), 8);
    // An ampersand followed by any other letter reads as 0, and so does "&H" with no digits.
    return 0.0;
  }

  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  while (i < s.size() && isDigit(s[i])) {
    ++i;
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) {
      ++i;
      digits = true;
    }
  }
  // A sign alone or a point alone is not a number: "-" and "." both read as 0.
  if (!digits) return 0.0;
  std::string number = s.substr(0, i);
  // A "D" exponent is rewritten as "e" for strtod, so "2D3" reads as 2000, while "2E" with no
  // digits reads as 2.
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t expDigits = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    // An exponent letter without digits is where the number stops.
    if (j > expDigits) {
      number += 'e';
      number += s.substr(i + 1, j - i - 1);
    }
  }
  const double v = std::strtod(number.c_str(), nullptr);
  if (std::isinf(v)) automation::raise(automation::err::Overflow);
  return v;
}

int32_t lenientInt32(std::string_view text) { return automation::toInt32(lenientNumber(text)); }

int16_t lenientInt16(std::string_view text) { return automation::toInt16(lenientNumber(text)); }

float lenientSingle(std::string_view text) {
  const double v = lenientNumber(text);
  // The check comes before the narrowing cast, so a value like 1e39 raises 6 rather than reaching
  // a float conversion outside its range.
  if (std::fabs(v) > static_cast<double>(FLT_MAX)) automation::raise(automation::err::Overflow);
  return static_cast<float>(v);
}

int32_t strictInt32(std::string_view text) {
  return automation::toInt32(automation::Variant(std::string(text)));
}

std::string Arguments::text(std::string_view key) const { return GetParameter(stringIn_, key, "|"); }

// Upper-casing makes "true" and "True" read as true, while "yes" or "1" give nullopt.
std::optional<bool> Arguments::flag(std::string_view key) const {
  const std::string value = corvel::text::upper(text(key));
  if (value == "TRUE") return true;
  if (value == "FALSE") return false;
  return std::nullopt;
}

}  // namespace talvix::function_interface
