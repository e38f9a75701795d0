// The arguments of a function-interface call: key=value items of the input
// text, read with GetParameter and converted the way each keyword needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvix::function_interface {

// Lenient reading of a number: spaces, tabs and line feeds are ignored
// wherever they stand; then an optional sign, decimal digits with an
// optional "." fraction and an optional exponent, or "&H" followed by hex
// digits, or "&O" followed by octal digits. Reading stops at the first
// character that does not fit; a text without a number reads as 0. A hex or
// octal number that fits in 16 bits is a signed 16-bit value (&HFFFF is -1),
// one that fits in 32 bits a signed 32-bit value; a larger one, or a decimal
// number beyond the range of a double, raises the overflow error (6).
double lenientNumber(std::string_view text);

// The lenient value converted to a target type, rounded half to even;
// out of range raises the overflow error (6).
int32_t lenientInt32(std::string_view text);
int16_t lenientInt16(std::string_view text);
float lenientSingle(std::string_view text);

// The whole text (spaces around it allowed) as a number in the system's
// format, decimal or "&H" hex, rounded half to even to 32 bits. An empty or
// non-numeric text raises the type-mismatch error (13), a value out of
// range the overflow error (6).
int32_t strictInt32(std::string_view text);

class Arguments {
 public:
  explicit Arguments(std::string_view stringIn) : stringIn_(stringIn) {}

  std::string_view stringIn() const { return stringIn_; }

  // The value as GetParameter returns it: "" when the key is absent. A
  // malformed item list raises the subscript error (9).
  std::string text(std::string_view key) const;
  // Lenient numbers of the key's value (0 when absent).
  int32_t number(std::string_view key) const { return lenientInt32(text(key)); }
  int16_t number16(std::string_view key) const { return lenientInt16(text(key)); }
  float numberSingle(std::string_view key) const { return lenientSingle(text(key)); }
  // Strict number of the key's value.
  int32_t strictNumber(std::string_view key) const { return strictInt32(text(key)); }
  // The value upper-cased: "TRUE" is true, "FALSE" false, anything else
  // (also an absent key) nullopt.
  std::optional<bool> flag(std::string_view key) const;

 private:
  std::string_view stringIn_;
};

}  // namespace talvix::function_interface
