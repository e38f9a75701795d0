#include "dravik/core/number_base.h"

#include <array>
#include <string>
#include <utility>

namespace dravik::core {
namespace {

bool AllZeros(const std::string& text) {
  return text.size() <= 5 && text.find_first_not_of('0') == std::string::npos;
}

// A box of zeros (or an empty one) reads as 0; any other box as its hex value.
std::string DecimalText(const std::string& hex) {
  return AllZeros(hex) ? std::string("0") : HexToLong(hex).Text();
}

}  // namespace

void SwitchToDecimal(AddressPanel& panel) {
  if (panel.base == NumberBase::Decimal) return;
  for (std::string* box : {&panel.elementId, &panel.recordNo, &panel.offset, &panel.length}) {
    *box = DecimalText(*box);
  }
  panel.base = NumberBase::Decimal;
}

std::optional<Message> SwitchToHex(ToolState& state, AddressPanel& panel, bool cdma) {
  if (panel.base == NumberBase::Hex) return std::nullopt;
  const std::array<std::pair<const char*, std::string*>, 4> boxes{{
      {"Element ID", &panel.elementId},
      {"Record #", &panel.recordNo},
      {"Offset", &panel.offset},
      {"Length", &panel.length},
  }};
  std::array<std::string, 4> converted;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const auto value = ParseDecimal(*boxes[i].second);
    if (!value) {
      return Message{"ERROR",
                     std::string("The ") + boxes[i].first + " box does not hold a decimal number: \"" +
                         *boxes[i].second + "\". The boxes stay in Decimal.",
                     MessageIcon::Critical};
    }
    converted[i] = *value == 0 ? "0000" : ToHexText(*value);
  }
  for (size_t i = 0; i < boxes.size(); ++i) *boxes[i].second = converted[i];
  panel.base = NumberBase::Hex;
  BuildElementAddress(state, panel, cdma);
  return std::nullopt;
}

}  // namespace dravik::core
