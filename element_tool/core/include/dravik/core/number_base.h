// Switching a window's address boxes between Hex and Decimal.
#pragma once

#include <optional>

#include "dravik/core/address.h"
#include "dravik/core/ports.h"
#include "dravik/core/state.h"

namespace dravik::core {

// Box lengths the user may type in each base.
inline constexpr int kHexElementIdLimit = 5;
inline constexpr int kHexPartLimit = 4;
inline constexpr int kDecimalLimit = 5;

// Hex to Decimal: all-zero or empty boxes read "0", every other box its
// decimal value, or "Error" when it holds a character that is not a hex
// digit. Choosing the base already chosen changes nothing.
void SwitchToDecimal(AddressPanel& panel);

// Decimal to Hex: each box the hex form of its value, "0000" for 0, then the
// parts padded as they are sent (the element ID not in CDMA 1x). When a box
// holds no decimal number nothing is converted: the boxes stay as they are,
// the panel stays Decimal, and the returned "ERROR" box says which box.
std::optional<Message> SwitchToHex(ToolState& state, AddressPanel& panel, bool cdma);

}  // namespace dravik::core
