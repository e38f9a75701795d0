// The element-list files beside the program: one line per SEEM element,
// its name, then "," or "(" and four decimal fields (element ID, record,
// offset, length). The list shows each line's text before its first "," or
// "("; a click fills the address boxes from the line's fields.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/core/address.h"
#include "dravik/core/ports.h"
#include "dravik/core/state.h"

namespace dravik::core {

struct ElementListRow {
  std::string item;                  // what the list shows
  std::array<std::string, 4> fields;  // element ID, record, offset, length, as written
};

// "3G", "GSM" or "CDMA" to the file's name ("3G_Formatted.txt" ...).
std::string ElementListFileName(std::string_view technology);
// The box when the technology's file cannot be read.
Message ElementListMissingMessage(std::string_view technology);

// One row per line that holds a "," or a "("; other lines give none. Lines
// end with CR LF (a bare LF is taken as well).
std::vector<ElementListRow> ParseElementList(std::string_view text);

// The boxes for a row: the ID plus 10000 in CDMA 1x; in Hex every number in
// upper-case hex, in Decimal the ID as a number and the other fields as
// written. A field that is not a decimal number gives nullopt and the panel
// stays as it was.
std::optional<AddressPanel> PanelFromRow(const ElementListRow& row, NumberBase base, bool cdma);

// The search: the first item from `from` on (up to the end) that contains
// `text`, compared by character; nullopt when none does.
std::optional<size_t> FindItem(const std::vector<std::string>& items, std::string_view text,
                               size_t from);

// The element-list window's read checks, in order; nullopt when the boxes
// may be read.
std::optional<Message> CheckListRead(const AddressPanel& panel);

// The data a read of the element-list window shows: characters 3 and 4 of
// a 4-character reply, 3 to 10 of a 10-character one, else 3 to the end.
std::string ListReadData(std::string_view hexOut);

}  // namespace dravik::core
