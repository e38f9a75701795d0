/*
 * Converts automation Variants to plain numbers, truth values and text, and back to text. A value
 * that does not fit raises Overflow, and one that cannot be read raises TypeMismatch. Conversions
 * from a Variant not already of an integer target's kind go through numericValue, which turns any
 * readable Variant into a double. Half-even rounding and a range check then narrow that double.
 * Text is read by parseNumber, which accepts only decimal notation and "&H"/"&O" literals. Numbers
 * are written with a fixed count of significant digits.
 */
#include "corvel/automation/conversions.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "corvel/automation/error.h"
#include "corvel/text/ascii.h"

namespace corvel::automation {

double roundHalfEven(double v) {
  // nearbyint rounds with the current mode, which is to-nearest-even unless
  // someone changed it; do it by hand so a host's FPU settings cannot matter.
  double floorV = std::floor(v);
  // For finite v, diff lies in [0, 1), and only an exact .5 reaches the tie rule below.
  double diff = v - floorV;
  if (diff < 0.5) return floorV;
  if (diff > 0.5) return floorV + 1.0;
  // Ties go to the even neighbour: 2.5 has floor 2 and fmod 0, giving 2; -2.5 has floor -3 and
  // fmod -1, giving -2.
  return std::fmod(floorV, 2.0) == 0.0 ? floorV : floorV + 1.0;
}

namespace {

template <typename Int>
Int narrowRounded(double v) {
  // NaN fails every comparison, so without this check it would pass the range test below and reach
  // the cast.
  if (std::isnan(v)) raise(err::Overflow);
  double r = roundHalfEven(v);
  // Bounds are compared after rounding: for int16, -32768.4 rounds to -32768 and passes, while
  // -32768.6 rounds to -32769 and overflows; for int32, 2147483647.5 ties to the even 2147483648
  // and overflows.
  if (r < static_cast<double>(std::numeric_limits<Int>::min()) ||
      r > static_cast<double>(std::numeric_limits<Int>::max())) {
    raise(err::Overflow);
  }
  return static_cast<Int>(r);
}

template <typename Int>
Int narrowWhole(int64_t v) {
  // Integer inputs are range-checked exactly, with no trip through double.
  if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
    raise(err::Overflow);
  }
  return static_cast<Int>(v);
}

// Spaces and tabs around a number or a truth value do not count.
constexpr std::string_view kSpaceAndTab = " \t";

// "&H..." and "&O..." literals: up to four hex digits are a 16-bit value,
// up to eight a 32-bit value, as the language reads such literals.
std::optional<double> parseRadixLiteral(std::string_view s) {
  // Reached only when s has more than two characters and starts with '&', so s[1] and at least one
  // digit exist.
  int base = 0;
  char tag = corvel::text::toUpper(s[1]);
  if (tag == 'H') base = 16;
  if (tag == 'O') base = 8;
  if (base == 0) return std::nullopt;
  std::string_view digits = s.substr(2);
  // The limit is 8 hex or 11 octal digits; 11 octal digits can still exceed 32 bits, which the
  // check after the loop catches.
  if (digits.empty() || digits.size() > (base == 16 ? 8U : 11U)) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      d = corvel::text::toUpper(c) - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects 8 and 9 in an octal literal.
    if (d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (value > 0xFFFFFFFFULL) return std::nullopt;
  // The width is chosen by value: anything up to 0xFFFF is reinterpreted as int16, so "&HFFFF" is
  // -1 and "&H10" is 16.
  if (value <= 0xFFFF) return static_cast<double>(static_cast<int16_t>(value));
  // Larger values are reinterpreted as int32, so "&H10000" stays 65536 and "&HFFFFFFFF" is -1.
  return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

}  // namespace

int16_t toInt16(double v) { return narrowRounded<int16_t>(v); }
int32_t toInt32(double v) { return narrowRounded<int32_t>(v); }
int16_t toInt16(int64_t v) { return narrowWhole<int16_t>(v); }
int32_t toInt32(int64_t v) { return narrowWhole<int32_t>(v); }

// Returns nullopt for text that is not a number, and raises Overflow only for a well-formed
// decimal beyond double's range.
std::optional<double> parseNumber(std::string_view text) {
  std::string_view s = corvel::text::trim(text, kSpaceAndTab);
  if (s.empty()) return std::nullopt;
  // A lone "&" or "&H" falls through to the decimal scan and fails there for lack of digits.
  if (s.size() > 2 && s[0] == '&') return parseRadixLiteral(s);
  // Plain decimal: sign, digits, one point, exponent. strtod alone would also
  // take hex floats, "inf" and "nan", which are not numbers here.
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    ++i;
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      digits = true;
    }
  }
  // At least one digit is needed before or after the point, so "." and "-" are rejected while "5."
  // and ".5" are accepted.
  if (!digits) return std::nullopt;
  std::string buffer(s.substr(0, i));
  // 'D' and 'd' also mark an exponent and are rewritten as 'e' for strtod: " -1.5D+2 " becomes
  // "-1.5e+2", read as -150.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t expStart = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // A marker without exponent digits, as in "1e" or "1e+", makes the whole text invalid.
    if (j == expStart) return std::nullopt;
    buffer += 'e';
    buffer += s.substr(i + 1, j - i - 1);
    i = j;
  }
  // Anything left over, such as "12abc" or the 'x' of "0x10", rejects the text.
  if (i != s.size()) return std::nullopt;
  double v = std::strtod(buffer.c_str(), nullptr);
  // strtod gives infinity for a decimal too large for double, such as "1e999"; that counts as
  // Overflow, not as a type mismatch.
  if (std::isinf(v)) raise(err::Overflow);
  return v;
}

namespace {

// Empty reads as 0 and a truth value as -1 or 0.
double numericValue(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty: return 0.0;
    case VarType::Int16: return v.int16();
    case VarType::Int32: return v.int32();
    case VarType::Single: return static_cast<double>(v.single());
    case VarType::Double: return v.dbl();
    case VarType::Bool: return v.boolValue() ? -1.0 : 0.0;
    // "True" and "False" are matched without regard to case and before the number parser, so
    // "true" converts to -1.
    case VarType::Text: {
      if (corvel::text::equalsCaseless(corvel::text::trim(v.text(), kSpaceAndTab), "True"))
        return -1.0;
      if (corvel::text::equalsCaseless(corvel::text::trim(v.text(), kSpaceAndTab), "False"))
        return 0.0;
      auto n = parseNumber(v.text());
      if (!n) raise(err::TypeMismatch);
      return *n;
    }
    case VarType::ObjectRef:
    case VarType::Missing:
      break;
  }
  raise(err::TypeMismatch);
}

}  // namespace

int16_t toInt16(const Variant& v) {
  if (v.type() == VarType::Int16) return v.int16();
  // An Int32 goes through the exact int64_t overload, so 32768 overflows with no rounding
  // involved.
  if (v.type() == VarType::Int32) return toInt16(static_cast<int64_t>(v.int32()));
  return toInt16(numericValue(v));
}

int32_t toInt32(const Variant& v) {
  if (v.type() == VarType::Int32) return v.int32();
  if (v.type() == VarType::Int16) return v.int16();
  return toInt32(numericValue(v));
}

float toSingle(const Variant& v) {
  if (v.type() == VarType::Single) return v.single();
  double d = numericValue(v);
  // Checked on the double so that 1e39 raises Overflow instead of becoming an infinite float.
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) raise(err::Overflow);
  return static_cast<float>(d);
}

double toDouble(const Variant& v) { return numericValue(v); }

bool toBool(const Variant& v) {
  if (v.type() == VarType::Bool) return v.boolValue();
  // Any nonzero number is true, so 1, -1 and " -1 " all give true; text that is neither a truth
  // word nor a number raises TypeMismatch.
  return numericValue(v) != 0.0;
}

namespace {

std::string formatGeneral(double v, int digits) {
  // Every zero, negative zero included, prints as "0".
  if (v == 0.0) return "0";
  char buffer[64];
  // %G picks fixed or exponent form from the exponent and drops trailing zeros: with 7 digits, 15
  // prints "15", 0.00001 prints "1E-05" and 12345678 prints "1.234568E+07".
  std::snprintf(buffer, sizeof buffer, "%.*G", digits, v);
  return buffer;
}

}  // namespace

std::string formatSingle(float v) { return formatGeneral(static_cast<double>(v), 7); }
std::string formatDouble(double v) { return formatGeneral(v, 15); }

std::string toText(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty: return "";
    case VarType::Int16: return std::to_string(v.int16());
    case VarType::Int32: return std::to_string(v.int32());
    case VarType::Single: return formatSingle(v.single());
    case VarType::Double: return formatDouble(v.dbl());
    case VarType::Text: return v.text();
    // Truth values are written as words, though they read as -1 and 0 as numbers.
    case VarType::Bool: return v.boolValue() ? "True" : "False";
    case VarType::ObjectRef:
    case VarType::Missing:
      break;
  }
  raise(err::TypeMismatch);
}

}  // namespace corvel::automation
