// Element-list files over arbitrary contents: every row the parser gives is
// turned into address boxes in both bases and both technologies, and the
// boxes a row fills are sent only as 16 hex digits.
//
// Defined outcomes: an item never holds "," or "(", and no line break; a
// row whose fields fill the boxes in Hex gives boxes of hex digits only;
// the address built from them is either refused or exactly 16 hex digits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvel/testing/fuzz_input.h"
#include "dravik/core/address.h"
#include "dravik/core/element_list.h"

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& row : dravik::core::ParseElementList(text)) {
    require(row.item.find_first_of(",(\n") == std::string::npos);
    for (const bool cdma : {false, true}) {
      for (const auto base : {dravik::core::NumberBase::Hex, dravik::core::NumberBase::Decimal}) {
        auto panel = dravik::core::PanelFromRow(row, base, cdma);
        if (!panel) continue;
        if (base == dravik::core::NumberBase::Hex) {
          for (const std::string* box : {&panel->elementId, &panel->recordNo, &panel->offset,
                                         &panel->length}) {
            require(dravik::core::ContainsNonHex(static_cast<int16_t>(box->size()), *box) == 0);
          }
        }
        dravik::core::ToolState state;
        const auto sent = dravik::core::PrepareElementAddress(state, *panel, cdma);
        if (!sent.refusal) {
          require(sent.address.size() == 16);
        }
      }
    }
  }
  return 0;
}
