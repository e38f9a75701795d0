// The hex text that carries test commands and replies across the exports,
// and the message count of a bulk reply. The conversions work in place in
// the caller's buffer, so concurrent callers share no scratch storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zenlo {

// Hex text to bytes in place. `size` is the text length plus one (at most
// 65536). The last 2n characters are decoded pair by pair (n = (size - 1) / 2),
// an odd leading character is ignored; the n bytes replace the start of the
// text, followed by a NUL. 'A'-'F' and 'a'-'f' count 10-15, any other
// character its code minus 48, kept to 8 bits per byte (the command library
// sends nothing else). 1 on success, 0 for NULL or an oversized text.
int HexTextToBinary(char* text, int32_t size);

// The decoding of HexTextToBinary from `length` characters of `text` into
// `bytes`, which holds length / 2 bytes (it may be `text` itself): for a
// caller that keeps its text and wants the bytes elsewhere, without a copy.
void DecodeHexPairs(const char* text, size_t length, uint8_t* bytes);

// `count` bytes to 2 x count upper-case hex characters and a NUL, in place;
// the buffer must hold 2 x count + 1 bytes. 0 for NULL, a negative count or
// one above 32768.
int BinaryToHexText(char* bytes, int32_t count);

// `count` bytes as 2 x count upper-case hex characters and a NUL written to
// `text` (2 x count + 1 bytes, apart from `bytes`): for a caller that wants
// the text elsewhere than its bytes, without a copy.
void BytesToHexText(const uint8_t* bytes, size_t count, char* text);

// Counts the 12-byte-header messages of a bulk reply (bytes 8-11 of each
// header hold its data length, big-endian). 0, or 283 for a reply shorter
// than 12 bytes. A length field that runs past the end only ends the count.
int32_t CountReplyMessages(const uint8_t* bytes, int32_t byteCount, int32_t* count);

}  // namespace zenlo
