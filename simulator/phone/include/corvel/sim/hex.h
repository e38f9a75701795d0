// The simulator's one hex codec: bytes as text of two digits each, without
// separators, as the stand-ins' callers and the phone's state file write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvel/sim/types.h"

namespace corvel::sim {

// Upper-case digits ("00 2F" -> "002F").
std::string toHex(ByteView bytes);

// The bytes of `hex` (digits of either case): nullopt when the text has an
// odd length or a character that is no hex digit; an empty text gives no
// bytes.
std::optional<Bytes> fromHex(std::string_view hex);

}  // namespace corvel::sim
