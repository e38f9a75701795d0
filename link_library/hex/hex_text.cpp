#include "hex/hex_text.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "results/link_errors.h"

namespace zenlo {

namespace {

// Each character's value as a hex digit: 'A'-'F' and 'a'-'f' count 10-15,
// any other character its code minus 48, kept to 8 bits. A pair's byte is
// (high << 4 | low) cut to 8 bits, so the low value's upper bits still
// reach the byte, as they always have for characters that are not digits.
constexpr std::array<uint8_t, 256> kDigitValue = [] {
  std::array<uint8_t, 256> value{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c >= 'A' && c <= 'F') {
      value[c] = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      value[c] = static_cast<uint8_t>(c - 'a' + 10);
    } else {
      value[c] = static_cast<uint8_t>((c - 48u) & 0xFFu);
    }
  }
  return value;
}();

// Each byte's two upper-case hex characters, as they lie in memory, so that
// a byte costs one load and one two-byte store.
constexpr std::array<std::array<char, 2>, 256> kDigitPair = [] {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<std::array<char, 2>, 256> pair{};
  for (unsigned b = 0; b < 256; ++b) pair[b] = {kDigits[b >> 4], kDigits[b & 0x0F]};
  return pair;
}();

#if defined(__SSE2__)
// Sixteen characters to eight bytes by kDigitValue's rule: each character's
// code minus 48, 7 less for 'A'-'F' and 39 less for 'a'-'f', then the pair's
// (high << 4 | low) cut to 8 bits.
void DecodeSixteen(const char* pair, uint8_t* bytes) {
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair));
  auto within = [&](char from, char to) {
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(chars, _mm_set1_epi8(from)), chars);
    const __m128i high = _mm_cmpeq_epi8(_mm_min_epu8(chars, _mm_set1_epi8(to)), chars);
    return _mm_and_si128(low, high);
  };
  __m128i value = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  value = _mm_sub_epi8(value, _mm_and_si128(within('A', 'F'), _mm_set1_epi8(7)));
  value = _mm_sub_epi8(value, _mm_and_si128(within('a', 'f'), _mm_set1_epi8(39)));
  // Each 16-bit lane holds a pair: its high value in the low byte.
  const __m128i high = _mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x000F)), 4);
  const __m128i low = _mm_srli_epi16(value, 8);
  const __m128i pairs = _mm_or_si128(high, low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), _mm_packus_epi16(pairs, pairs));
}

// Sixteen bytes to their 32 upper-case hex characters.
void EncodeSixteen(const uint8_t* bytes, char* text) {
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i mask = _mm_set1_epi8(0x0F);
  auto digits = [](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)),
                                          _mm_set1_epi8('A' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  };
  const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(in, 4), mask));
  const __m128i low = digits(_mm_and_si128(in, mask));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 16), _mm_unpackhi_epi8(high, low));
}
#endif

}  // namespace

// Frames are a few dozen characters: sixteen of them at a time where the
// processor has the vector instructions, the rest in the plain loop, which
// the compiler is kept from turning into vector code of its own (that
// spends more on setting up than a short frame costs).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void DecodeHexPairs(const char* text, size_t length, uint8_t* bytes) {
  const size_t n = length / 2;
  // The pairs are the last 2n characters; an odd leading character is skipped.
  // Byte i is written at or before the first character of its pair, and
  // each block is read before it is written, so the decoding may also work
  // in place.
  const char* pair = text + (length - 2 * n);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8, pair += 16) DecodeSixteen(pair, bytes + i);
#endif
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
  for (; i < n; ++i, pair += 2) {
    const unsigned high = kDigitValue[static_cast<unsigned char>(pair[0])];
    const unsigned low = kDigitValue[static_cast<unsigned char>(pair[1])];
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
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) EncodeSixteen(bytes + i, text + 2 * i);
  // The rest of a text of sixteen bytes or more as one more block that
  // overlaps the last whole one: whole stores, and what a reader then loads
  // comes from few of them.
  if (i < count && count >= 16) {
    EncodeSixteen(bytes + count - 16, text + 2 * (count - 16));
    i = count;
  }
#endif
  for (; i < count; ++i) {
    std::memcpy(text + 2 * i, kDigitPair[bytes[i]].data(), 2);
  }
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
