// What every export file shares: the guard that keeps exceptions inside the
// library, and the copy of a text into a caller's buffer of a fixed size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "results/link_errors.h"

namespace zenlo {

// Copies `text` into `out` of `size` bytes, cut to fit, always terminated.
inline void CopyText(char* out, size_t size, std::string_view text) {
  if (!out || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Runs an export's body; an exception becomes `onFailure`.
template <typename F>
int32_t Guarded(F&& body, int32_t onFailure = rc::NoMemory) {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace zenlo
