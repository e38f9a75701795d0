#include "hex/hex_text.h"

#include <array>
#include <cstring>

#include "results/link_errors.h"

namespace zenlo {

namespace {

// A character's value as a hex digit: 'A'-'F' and 'a'-'f' count 10-15, any
// other character its code minus 48, kept to 8 bits. A pair's byte is
// (high << 4 | low) cut to 8 bits, so the low value's upper bits still
// reach the byte, as they always have for characters that are not digits.
constexpr uint8_t DigitValue(unsigned char c) {
  const auto letter = static_cast<uint8_t>((c | 0x20u) - 'a');  // 'A'-'F' and 'a'-'f': 0-5
  return letter < 6 ? static_cast<uint8_t>(letter + 10) : static_cast<uint8_t>(c - '0');
}

uint8_t PairValue(const char* pair) {
  const unsigned high = DigitValue(static_cast<unsigned char>(pair[0]));
  const unsigned low = DigitValue(static_cast<unsigned char>(pair[1]));
  return static_cast<uint8_t>((high << 4) | low);
}

// The upper-case hex digit of a value 0-15: 'A' lies seven characters
// past the one after '9'. Written with a mask, which the compiler keeps in
// vector code as one compare and one "and".
constexpr char Digit(unsigned value) {
  const auto v = static_cast<signed char>(value);
  return static_cast<char>(v + '0' + (-(v > 9) & 7));
}

// The same rules as tables, for the bytes that do not fill a block: one
// look-up a character or a byte costs less there than the arithmetic.
constexpr std::array<uint8_t, 256> kDigitValue = [] {
  std::array<uint8_t, 256> value{};
  for (unsigned c = 0; c < 256; ++c) value[c] = DigitValue(static_cast<unsigned char>(c));
  return value;
}();

constexpr std::array<std::array<char, 2>, 256> kDigitPair = [] {
  std::array<std::array<char, 2>, 256> pair{};
  for (unsigned b = 0; b < 256; ++b) pair[b] = {Digit(b >> 4), Digit(b & 0x0Fu)};
  return pair;
}();

// Payloads of kilobytes go through in blocks of this many bytes: a loop of
// a fixed count into a local array is one the compiler turns into vector
// code at every optimisation level, where the tables would cost a load a
// character.
constexpr size_t kBlock = 32;

}  // namespace

void DecodeHexPairs(const char* text, size_t length, uint8_t* bytes) {
  const size_t n = length / 2;
  // The pairs are the last 2n characters; an odd leading character is skipped.
  // Byte i is written at or before the first character of its pair, and a
  // block's bytes only after all its characters are read, so the decoding
  // may also work in place.
  const char* pair = text + (length - 2 * n);
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::array<uint8_t, kBlock> block;
    for (size_t k = 0; k < kBlock; ++k) block[k] = PairValue(pair + 2 * (i + k));
    std::memcpy(bytes + i, block.data(), kBlock);
  }
  for (; i < n; ++i) {
    const unsigned high = kDigitValue[static_cast<unsigned char>(pair[2 * i])];
    const unsigned low = kDigitValue[static_cast<unsigned char>(pair[2 * i + 1])];
    bytes[i] = static_cast<uint8_t>(((high << 4) | low) & 0xFFu);
  }
}

int HexTextToBinary(char* text, int32_t size) {
  if (!text || size > 65536) return 0;
  const size_t length = size > 1 ? static_cast<size_t>(size - 1) : 0;
  DecodeHexPairs(text, length, reinterpret_cast<uint8_t*>(text));
  text[length / 2] = '\0';
  return 1;
}

int BinaryToHexText(char* bytes, int32_t count) {
  if (!bytes || count < 0 || count > 32768) return 0;
  // From the back, so that each byte is read before its place is written.
  for (int32_t i = count - 1; i >= 0; --i) {
    std::memcpy(bytes + 2 * i, kDigitPair[static_cast<unsigned char>(bytes[i])].data(), 2);
  }
  bytes[2 * count] = '\0';
  return 1;
}

void BytesToHexText(const uint8_t* bytes, size_t count, char* text) {
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    std::array<char, 2 * kBlock> block;
    for (size_t k = 0; k < kBlock; ++k) {
      block[2 * k] = Digit(bytes[i + k] >> 4u);
      block[2 * k + 1] = Digit(bytes[i + k] & 0x0Fu);
    }
    std::memcpy(text + 2 * i, block.data(), block.size());
  }
  for (; i < count; ++i) std::memcpy(text + 2 * i, kDigitPair[bytes[i]].data(), 2);
  text[2 * count] = '\0';
}

int32_t CountReplyMessages(const uint8_t* bytes, int32_t byteCount, int32_t* count) {
  if (count) *count = 0;
  if (!bytes || !count || byteCount < 12) return rc::IncompleteBulkReply;
  // 64-bit positions: a huge length field cannot wrap back into the reply.
  int64_t position = 8;
  int32_t messages = 0;
  do {
    ++messages;
    if (position + 4 > byteCount) break;
    const auto p = static_cast<size_t>(position);
    const uint32_t length = (uint32_t{bytes[p]} << 24) | (uint32_t{bytes[p + 1]} << 16) |
                            (uint32_t{bytes[p + 2]} << 8) | uint32_t{bytes[p + 3]};
    position += int64_t{length} + 12;
  } while (position < byteCount);
  *count = messages;
  return rc::Ok;
}

}  // namespace zenlo
