/*
 * Turns the address panel's four boxes into the 16-hex-digit element address, and reads hex and
 * decimal text for the rest of the core. BuildElementAddress converts Decimal boxes to hex, pads
 * the parts, and stores them in the shared state; PrepareElementAddress adds the refusal of a
 * malformed result. The Set*Address helpers fill the record, offset and length boxes in the
 * panel's current base for a numbered flex bit or feature. ComposeFlexByte rebuilds a byte from
 * the bits kept in the state.
 */
#include "dravik/core/address.h"

#include <array>
#include <limits>

namespace dravik::core {
namespace {

// The int32 maximum held as int64, so that sums can be compared with it before they are narrowed.
constexpr int64_t kLongMax = std::numeric_limits<int32_t>::max();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An empty part stays empty, and a part longer than four is left as it is; for example "A" becomes
// "000A".
std::string PadToFour(std::string part) {
  if (!part.empty() && part.size() < 4) part.insert(0, 4 - part.size(), '0');
  return part;
}

std::string InBase(NumberBase base, int64_t value) {
  return base == NumberBase::Hex ? ToHexText(value) : std::to_string(value);
}

}  // namespace

std::string HexValue::Text() const {
  return kind == Kind::Value ? std::to_string(value) : std::string("Error");
}

// Any non-hex character gives Error, even after an overflow; from an overflow on, digits are still
// checked but the value stops growing. Empty text gives the value 0. For example, "80000000" is
// 2147483648, above the maximum, so the result is Overflow.
HexValue HexToLong(std::string_view text) {
  int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return {HexValue::Kind::Error, 0};
    if (!overflow) {
      value = value * 16 + digit;
      overflow = value > kLongMax;
    }
  }
  if (overflow) return {HexValue::Kind::Overflow, 0};
  return {HexValue::Kind::Value, static_cast<int32_t>(value)};
}

// Only the first `length` characters are checked, clipped to the text's size; a length of 0 or
// less checks nothing and gives 0.
int16_t ContainsNonHex(int16_t length, std::string_view text) {
  const size_t n = length > 0 ? std::min(static_cast<size_t>(length), text.size()) : 0;
  for (size_t i = 0; i < n; ++i) {
    if (HexDigit(text[i]) < 0) return 1;
  }
  return 0;
}

// No sign is accepted. The loop stops as soon as the value passes the int32 maximum, so the int64
// never overflows.
std::optional<int32_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kLongMax) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// Zero and negative values give "0"; otherwise the digits are upper-case and unpadded, so 255
// gives "FF".
std::string ToHexText(int64_t value) {
  if (value <= 0) return "0";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (; value > 0; value /= 16) out.insert(out.begin(), kDigits[value % 16]);
  return out;
}

// In Decimal, a box that fails stops the build before the state changes, and the boxes keep their
// decimal text. The element ID is not padded in CDMA. For example, the Hex boxes "2A", "1", "0",
// "1" outside CDMA give "002A000100000001". An empty box stays empty and shortens the address,
// which RefuseUnsafeAddress then catches.
std::optional<std::string> BuildElementAddress(ToolState& state, AddressPanel& panel, bool cdma) {
  std::array<std::string, 4> parts{panel.elementId, panel.recordNo, panel.offset, panel.length};
  if (panel.base == NumberBase::Decimal) {
    for (auto& part : parts) {
      const auto value = ParseDecimal(part);
      if (!value) return std::nullopt;
      part = ToHexText(*value);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0 || !cdma) parts[i] = PadToFour(parts[i]);
  }
  state.strElementID = parts[0];
  state.strRecordNo = parts[1];
  state.strOffset = parts[2];
  state.strLength = parts[3];
  if (panel.base == NumberBase::Hex) {
    panel.elementId = parts[0];
    panel.recordNo = parts[1];
    panel.offset = parts[2];
    panel.length = parts[3];
  }
  return parts[0] + parts[1] + parts[2] + parts[3];
}

std::optional<Message> RefuseUnsafeAddress(std::string_view address) {
  if (address.size() == 16 && ContainsNonHex(16, address) == 0) return std::nullopt;
  return Message{"ERROR",
                 "The element address \"" + std::string(address) +
                     "\" is not 16 hex digits (4 each for element ID, record, offset and "
                     "length). Nothing was sent.",
                 MessageIcon::Critical};
}

SendAddress PrepareElementAddress(ToolState& state, AddressPanel& panel, bool cdma) {
  const auto address = BuildElementAddress(state, panel, cdma);
  if (!address) {
    return {"", Message{"ERROR",
                        "Every address box must hold a decimal number (digits only). Nothing "
                        "was sent.",
                        MessageIcon::Critical}};
  }
  return {*address, RefuseUnsafeAddress(*address)};
}

// Flex bit n, counted from 1, lies in byte (n-1)/8 at bit (n-1)%8; for example, n=10 gives offset
// 1 and bit index 1. The caller sets the element ID.
void SetFlexBitAddress(ToolState& state, AddressPanel& panel, int32_t n) {
  panel.recordNo = InBase(panel.base, 1);
  panel.offset = InBase(panel.base, (n - 1) / 8);
  panel.length = InBase(panel.base, 1);
  state.intBitIndex = static_cast<int16_t>((n - 1) % 8);
}

void SetFeatureStateAddress(AddressPanel& panel, int32_t n) {
  panel.recordNo = InBase(panel.base, 1);
  panel.offset = InBase(panel.base, n - 1);
  panel.length = InBase(panel.base, 1);
}

void SetFeatureValueAddress(AddressPanel& panel, int32_t n) {
  panel.recordNo = InBase(panel.base, 1);
  // Each feature value takes 4 bytes, so n=3 gives offset 8 and length 4; int64 keeps 4*(n-1) from
  // overflowing.
  panel.offset = InBase(panel.base, 4 * static_cast<int64_t>(n - 1));
  panel.length = InBase(panel.base, 4);
}

// Sets the selected bit (the index masked to 0-7), then packs bits 0-7 with bit i worth 2^i;
// intFlexBits[8] is ignored. For example, all bits 0 with bit 2 set gives 4.
int16_t ComposeFlexByte(ToolState& state, int16_t bit) {
  const auto index = static_cast<size_t>(state.intBitIndex & 7);
  state.intFlexBits[index] = bit != 0 ? 1 : 0;
  int value = 0;
  for (size_t i = 0; i < 8; ++i) value |= (state.intFlexBits[i] != 0 ? 1 : 0) << i;
  return static_cast<int16_t>(value);
}

}  // namespace dravik::core
