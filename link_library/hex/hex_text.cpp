#include "hex/hex_text.h"

#include "results/link_errors.h"

namespace zenlo {

namespace {

unsigned HexValue(char c) {
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - 48u;
}

constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

int HexTextToBinary(char* text, int32_t size) {
  if (!text || size > 65536) return 0;
  const int32_t n = size > 1 ? (size - 1) / 2 : 0;
  // The pairs are the last 2n characters; an odd leading character is skipped.
  const int32_t offset = size > 1 ? (size - 1) - 2 * n : 0;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned high = HexValue(text[offset + 2 * i]);
    const unsigned low = HexValue(text[offset + 2 * i + 1]);
    text[i] = static_cast<char>(static_cast<unsigned char>(((high << 4) | low) & 0xFFu));
  }
  text[n] = '\0';
  return 1;
}

int BinaryToHexText(char* bytes, int32_t count) {
  if (!bytes || count < 0 || count > 32768) return 0;
  // From the back, so that each byte is read before its place is written.
  for (int32_t i = count - 1; i >= 0; --i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    bytes[2 * i] = kDigits[b >> 4];
    bytes[2 * i + 1] = kDigits[b & 0x0F];
  }
  bytes[2 * count] = '\0';
  return 1;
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
