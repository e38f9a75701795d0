/*
 * Converts between bytes and the two-character hex text used on both sides of the adapter, and
 * appends text to a caller's buffer without passing its capacity. bytesFromHex counts in whole
 * pairs, so a caller can skip a header by pair count. OutputText measures the text already in the
 * buffer when it is made, and both append calls keep the result NUL-terminated behind that text.
 */
#include "hex/hex_text.h"

#include <cstring>
#include <limits>

namespace kjw {

namespace {

// Any other character becomes 0, so a bad pair still yields a byte instead of an error: "G1" gives
// 0x01.
uint8_t nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

}  // namespace

uint8_t HexPairToByte(char high, char low) noexcept {
  return static_cast<uint8_t>((nibble(high) << 4) | nibble(low));
}

void ByteToHexPair(uint8_t value, char out[2]) noexcept {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[value >> 4];
  out[1] = kDigits[value & 0x0F];
}

// There is no bounds check, so hex must hold 2 * (firstPair + count) characters. With firstPair 8
// and count 3, characters 16 to 21 are read.
std::vector<uint8_t> bytesFromHex(std::string_view hex, std::size_t firstPair, std::size_t count) {
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 2 * (firstPair + i);
    bytes[i] = HexPairToByte(hex[at], hex[at + 1]);
  }
  return bytes;
}

// The loop stops one byte early, so an empty or one-byte span gives false.
bool containsOk(std::span<const uint8_t> bytes) noexcept {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0x4F && bytes[i + 1] == 0x4B) return true;
  }
  return false;
}

// A null buffer gets capacity 0, which makes it unusable. A buffer with no NUL within its capacity
// gets used_ equal to the capacity, which also makes it unusable.
OutputText::OutputText(char* buffer, std::size_t capacity) noexcept
    : buffer_(buffer),
      capacity_(buffer != nullptr ? capacity : 0),
      used_(buffer != nullptr ? ::strnlen(buffer, capacity) : 0) {}

OutputText OutputText::unbounded(char* buffer) noexcept {
  return OutputText(buffer, std::numeric_limits<std::size_t>::max());
}

// room() keeps one character for the NUL: with capacity 10 and 3 used, 6 characters fit.
bool OutputText::append(std::string_view text) noexcept {
  if (!usable() || text.size() > room()) return false;
  if (!text.empty()) std::memcpy(buffer_ + used_, text.data(), text.size());
  used_ += text.size();
  buffer_[used_] = '\0';
  return true;
}

// Each byte takes two characters, so room 7 fits 3 bytes and leaves one unused.
bool OutputText::appendHex(std::span<const uint8_t> bytes) noexcept {
  if (!usable() || bytes.size() > room() / 2) return false;
  for (uint8_t b : bytes) {
    ByteToHexPair(b, buffer_ + used_);
    used_ += 2;
  }
  buffer_[used_] = '\0';
  return true;
}

void OutputText::clear() noexcept {
  if (buffer_ == nullptr || capacity_ == 0) return;
  buffer_[0] = '\0';
  used_ = 0;
}

}  // namespace kjw
