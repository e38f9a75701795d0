// Conversions with the rules of the automation language the clients are
// written in: numbers round half to even, out-of-range values raise the
// overflow error (6), text that is not a number raises the type-mismatch
// error (13). Every conversion in the deliverables goes through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/automation/variant.h"

namespace corvel::automation {

// Round half to even ("banker's rounding").
double roundHalfEven(double v);

// Narrowing of whole or fractional numbers; raises 6 when out of range.
int16_t toInt16(double v);
int32_t toInt32(double v);
int16_t toInt16(int64_t v);
int32_t toInt32(int64_t v);

// Variant conversions (CInt, CLng, CSng, CDbl, CStr, CBool).
int16_t toInt16(const Variant& v);
int32_t toInt32(const Variant& v);
float toSingle(const Variant& v);
double toDouble(const Variant& v);
std::string toText(const Variant& v);
bool toBool(const Variant& v);

// A text read as a number: spaces around it are allowed, "&H" and "&O"
// prefixes give hexadecimal and octal; anything else gives nullopt.
std::optional<double> parseNumber(std::string_view text);

// Number formatting as the language writes numbers: a single with up to
// seven significant digits, a double with up to fifteen ("0.5", "1E-05",
// "1.234568E+07").
std::string formatSingle(float v);
std::string formatDouble(double v);

}  // namespace corvel::automation
