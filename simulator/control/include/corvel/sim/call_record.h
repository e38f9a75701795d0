// How a stand-in hands its call record to a C host: the text copied into
// the host's buffer as far as its capacity (terminator included) allows,
// and the length of the whole record as the result.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace corvel::sim {

inline int32_t copyCallRecord(std::string_view text, char* out, int32_t capacity) {
  if (out != nullptr && capacity > 0) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<int32_t>::max()));
}

}  // namespace corvel::sim
