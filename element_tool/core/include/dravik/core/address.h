// Element addresses: the four address boxes of a window, hex texts, and the
// check every sender makes before an address leaves the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/core/ports.h"
#include "dravik/core/state.h"

namespace dravik::core {

enum class NumberBase { Hex, Decimal };

// The four address boxes of one window and the base they are shown in. The
// caller passes the panel of the window that sends.
struct AddressPanel {
  NumberBase base = NumberBase::Hex;
  std::string elementId = "0000";
  std::string recordNo = "0000";
  std::string offset = "0000";
  std::string length = "0000";
  bool operator==(const AddressPanel&) const = default;
};

// A hex text read as a 32-bit value.
struct HexValue {
  enum class Kind { Value, Error, Overflow };
  Kind kind = Kind::Value;
  int32_t value = 0;
  // The decimal value, or "Error" for anything that is not a value.
  std::string Text() const;
};

// Hex digits in either case; the empty text is 0; a character that is not a
// hex digit gives Error; a value above 2147483647 gives Overflow.
HexValue HexToLong(std::string_view text);

// 1 when one of the first `length` characters is not a hex digit, else 0.
int16_t ContainsNonHex(int16_t length, std::string_view text);

// A decimal box: digits only (no sign, blank or fraction), at most
// 2147483647. Anything else gives nullopt.
std::optional<int32_t> ParseDecimal(std::string_view text);

// Upper-case hex without leading zeros ("0" for 0).
std::string ToHexText(int64_t value);

// Builds the address from the panel: in Hex the texts as typed, in Decimal
// the hex form of each value; each part padded to four digits (the element ID
// not in CDMA 1x). Keeps the parts in the state and, in Hex, writes them back
// into the panel. nullopt when a Decimal box holds no decimal number; the
// state and panel are then left as they were.
std::optional<std::string> BuildElementAddress(ToolState& state, AddressPanel& panel, bool cdma);

// The check before anything is sent: an address that is not exactly 16 hex
// digits would shift the frame and can write the wrong element, so it is
// refused with an "ERROR" box and nothing is sent.
std::optional<Message> RefuseUnsafeAddress(std::string_view address);

// Builds the address and checks it; the result holds the address to send, or
// the refusal to show.
struct SendAddress {
  std::string address;
  std::optional<Message> refusal;
};
SendAddress PrepareElementAddress(ToolState& state, AddressPanel& panel, bool cdma);

// Record, offset and length from a flex-bit or feature number n (1-9999),
// written into the panel in its base. The element ID is left to the caller.
void SetFlexBitAddress(ToolState& state, AddressPanel& panel, int32_t n);
void SetFeatureStateAddress(AddressPanel& panel, int32_t n);
void SetFeatureValueAddress(AddressPanel& panel, int32_t n);

// Forces the selected bit of the flex byte last read to `bit` (0 or 1) and
// returns the byte, 0-255. The state keeps the change.
int16_t ComposeFlexByte(ToolState& state, int16_t bit);

}  // namespace dravik::core
