// Hex text as the command library hands it over and takes it back: two
// characters per byte, no separators; and the caller's text buffers, which
// the adapter fills by appending behind the text already there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kjw {

// 'A'-'F' and 'a'-'f' are 10-15, digits their value, anything else 0; the
// first character is the high half.
uint8_t HexPairToByte(char high, char low) noexcept;
// Upper-case digits and letters.
void ByteToHexPair(uint8_t value, char out[2]) noexcept;

// Bytes from pairs firstPair .. firstPair + count - 1 (from 0) of `hex`,
// which must hold them.
std::vector<uint8_t> bytesFromHex(std::string_view hex, std::size_t firstPair, std::size_t count);

// Whether "OK" (4F 4B) occurs in the bytes: a match in the hex text only
// counts where it starts on a byte.
bool containsOk(std::span<const uint8_t> bytes) noexcept;

// A caller's NUL-terminated text buffer of a given capacity (characters,
// the terminating NUL included). Text is appended behind what is there and
// never past the capacity.
class OutputText {
 public:
  OutputText(char* buffer, std::size_t capacity) noexcept;
  // A buffer whose capacity the caller does not tell: what is appended must
  // be bounded by the caller's contract.
  static OutputText unbounded(char* buffer) noexcept;

  // A buffer was given and its text ends within the capacity.
  bool usable() const noexcept { return buffer_ != nullptr && used_ < capacity_; }
  // Appends all of `text`, or nothing when it does not fit.
  bool append(std::string_view text) noexcept;
  // Appends the bytes as hex, or nothing when they do not fit.
  bool appendHex(std::span<const uint8_t> bytes) noexcept;
  // Leaves the buffer empty (first character NUL).
  void clear() noexcept;

 private:
  std::size_t room() const noexcept { return usable() ? capacity_ - 1 - used_ : 0; }

  char* buffer_;
  std::size_t capacity_;
  std::size_t used_;
};

}  // namespace kjw
