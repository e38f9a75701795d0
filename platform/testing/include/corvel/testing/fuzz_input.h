// What the fuzz targets share: splitting one fuzz input into the pieces a
// target needs, and a rule check that stops the fuzzer (which then reports
// the input). Scratch folders are corvel::testing::TempFolder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzing {

// A broken rule is a fault: the fuzzer reports it with the input.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte as a small choice (0 when the input is used up).
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Text up to the next NUL byte (or the end), so that a corpus file can hold
  // several texts separated by NUL.
  std::string text() {
    const auto end = rest_.find('\0');
    std::string out(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }

  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace fuzzing
