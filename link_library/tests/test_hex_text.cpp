// The hex text of the exports and the message count of a bulk reply. They
// need nothing else of the library, so these tests also build on their own
// for another processor (scripts/check-big-endian).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hex/hex_text.h"
#include "results/link_errors.h"

namespace zenlo {
namespace {

TEST(ZenloHexText, DecodingTakesTheLastPairs) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"0102A", {0x10, 0x2A}},        {"0a0B", {0x0A, 0x0B}}, {"", {}}, {"7", {}},
      {"ffFF00", {0xFF, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    std::string buffer(c.text);
    buffer.push_back('\0');
    ASSERT_EQ(HexTextToBinary(buffer.data(), static_cast<int32_t>(std::strlen(c.text) + 1)), 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes)
        << c.text;
    EXPECT_EQ(buffer[c.bytes.size()], '\0');
  }
  EXPECT_EQ(HexTextToBinary(nullptr, 3), 0);
  std::string big(65536, '0');
  big.push_back('\0');
  EXPECT_EQ(HexTextToBinary(big.data(), 65537), 0);
}

// What a command text can hold besides clean upper-case pairs: the decoder
// keeps its long-standing arithmetic for every character, and the longest
// text it takes decodes whole.
TEST(ZenloHexText, DecodingEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> bytes;
  };
  std::string longest(65535, '0');
  std::vector<uint8_t> longestBytes(32767);
  for (size_t i = 0; i < longestBytes.size(); ++i) {
    longestBytes[i] = static_cast<uint8_t>(i * 13);
    char pair[3];
    std::snprintf(pair, sizeof pair, i % 2 ? "%02x" : "%02X", longestBytes[i]);
    longest[1 + 2 * i] = pair[0];
    longest[2 + 2 * i] = pair[1];
  }
  const Case cases[] = {
      {"empty", "", {}},
      {"one character", "F", {}},
      {"odd length skips the first", "A1B2C", {0x1B, 0x2C}},
      {"lower and mixed case", "abcDeF", {0xAB, 0xCD, 0xEF}},
      {"every digit", "0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
      // Not a digit: its code minus 48, with the low value's upper bits kept.
      {"letter beyond F, high", "G0", {0x70}},
      {"letter beyond F, low", "0G", {0x17}},
      {"both beyond f", "zz", {0xEA}},
      {"space before a digit", " 1", {0x01}},
      {"space after a digit", "1 ", {0xF0}},
      {"top-bit characters", "\xFF\x80", {0xF0}},
      {"all of these in one long text", "G00Gzz 11 \xFF\x80" "abcDeF0123456789ABCDEF",
       {0x70, 0x17, 0xEA, 0x01, 0xF0, 0xF0, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
        0xAB, 0xCD, 0xEF}},
      {"largest text, odd", longest, longestBytes},
      {"largest text, even", longest.substr(1), longestBytes},
  };
  for (const Case& c : cases) {
    std::string buffer = c.text;
    buffer.push_back('\0');
    ASSERT_EQ(HexTextToBinary(buffer.data(), static_cast<int32_t>(c.text.size() + 1)), 1)
        << c.name;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes)
        << c.name;
    EXPECT_EQ(buffer[c.bytes.size()], '\0') << c.name;
    // The same bytes when the text is kept and decoded elsewhere.
    std::vector<uint8_t> elsewhere(c.text.size() / 2 + 1, 0xEE);
    DecodeHexPairs(c.text.data(), c.text.size(), elsewhere.data());
    EXPECT_EQ(std::vector<uint8_t>(elsewhere.begin(), elsewhere.end() - 1), c.bytes) << c.name;
    EXPECT_EQ(elsewhere.back(), 0xEE) << c.name;
  }
}

// Every byte value encodes to its two upper-case digits, up to the largest
// count, in place.
TEST(ZenloHexText, EncodingEveryByteUpToTheLargestCount) {
  std::vector<char> buffer(2 * 32768 + 1, 'x');
  for (size_t i = 0; i < 32768; ++i) buffer[i] = static_cast<char>(i * 7);
  ASSERT_EQ(BinaryToHexText(buffer.data(), 32768), 1);
  for (size_t i = 0; i < 32768; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>((i * 7) & 0xFF));
    ASSERT_EQ(std::string(&buffer[2 * i], 2), pair) << i;
  }
  EXPECT_EQ(buffer[2 * 32768], '\0');
}

TEST(ZenloHexText, EncodingInPlaceAndLimits) {
  char buffer[9] = {0x00, 0x7F, static_cast<char>(0xA5), static_cast<char>(0xFF)};
  ASSERT_EQ(BinaryToHexText(buffer, 4), 1);
  EXPECT_STREQ(buffer, "007FA5FF");
  char empty[1] = {'x'};
  ASSERT_EQ(BinaryToHexText(empty, 0), 1);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(BinaryToHexText(nullptr, 1), 0);
  EXPECT_EQ(BinaryToHexText(buffer, 32769), 0);
  EXPECT_EQ(BinaryToHexText(buffer, -1), 0);
}

// Bytes written as text elsewhere read as the in-place encoding does, and
// nothing past the text's NUL is touched.
TEST(ZenloHexText, EncodingIntoAnotherBuffer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one", {0x0A}, "0A"},
      {"edges", {0x00, 0x7F, 0x80, 0xFF}, "007F80FF"},
      {"odd count", {0x12, 0x34, 0xAB}, "1234AB"},
      {"a block and a tail",
       {0x00, 0x09, 0x0A, 0x0F, 0x10, 0x90, 0xA0, 0xF0, 0x99, 0x9A, 0xA9, 0xAA, 0x5C, 0xC5, 0x7E,
        0xE7, 0x3D},
       "00090A0F1090A0F0999AA9AA5CC57EE73D"},
  };
  for (const Case& c : cases) {
    std::vector<char> text(2 * c.bytes.size() + 3, 'x');
    BytesToHexText(c.bytes.data(), c.bytes.size(), text.data());
    EXPECT_STREQ(text.data(), c.text) << c.name;
    EXPECT_EQ(text[2 * c.bytes.size() + 1], 'x') << c.name;
  }

  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  std::vector<char> inPlace(2 * every.size() + 1);
  std::memcpy(inPlace.data(), every.data(), every.size());
  ASSERT_EQ(BinaryToHexText(inPlace.data(), static_cast<int32_t>(every.size())), 1);
  std::vector<char> apart(2 * every.size() + 1);
  BytesToHexText(every.data(), every.size(), apart.data());
  EXPECT_EQ(std::string(apart.data()), std::string(inPlace.data()));
}

// Texts and byte runs of every length from none to well past a frame, with
// every character and byte value at every place: decoded and encoded
// elsewhere as the rules say, and nothing past their end touched.
TEST(ZenloHexText, EveryLengthAndValueBothWays) {
  // The decoding rule: 'A'-'F' and 'a'-'f' count 10-15, any other character
  // its code minus 48; a pair's byte is (high << 4 | low) cut to 8 bits.
  const auto value = [](unsigned char c) -> unsigned {
    if (c >= 'A' && c <= 'F') return c - 'A' + 10u;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10u;
    return (c - 48u) & 0xFFu;
  };
  for (size_t count = 0; count <= 100; ++count) {
    for (unsigned start = 0; start < 256; start += 3) {
      std::string text;
      std::vector<uint8_t> expected;
      std::vector<uint8_t> bytes;
      std::string digits;
      for (size_t i = 0; i < count; ++i) {
        const auto high = static_cast<char>(start + 5 * i);
        const auto low = static_cast<char>(start + 11 * i + 1);
        text += {high, low};
        expected.push_back(static_cast<uint8_t>(
            ((value(static_cast<unsigned char>(high)) << 4) | value(static_cast<unsigned char>(low))) &
            0xFFu));
        bytes.push_back(static_cast<uint8_t>(start + 7 * i));
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", bytes.back());
        digits += pair;
      }
      std::vector<uint8_t> decoded(count + 1, 0xEE);
      DecodeHexPairs(text.data(), text.size(), decoded.data());
      ASSERT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.end() - 1), expected)
          << count << " pairs from " << start;
      ASSERT_EQ(decoded.back(), 0xEE) << count << " pairs from " << start;

      std::vector<char> encoded(2 * count + 2, 'x');
      BytesToHexText(bytes.data(), count, encoded.data());
      ASSERT_STREQ(encoded.data(), digits.c_str()) << count << " bytes from " << start;
      ASSERT_EQ(encoded.back(), 'x') << count << " bytes from " << start;
    }
  }
}

TEST(ZenloReplyCount, MessagesAndTruncatedOrHugeLengths) {
  auto header = [](uint32_t length) {
    std::vector<uint8_t> h(12, 0);
    h[8] = static_cast<uint8_t>(length >> 24);
    h[9] = static_cast<uint8_t>(length >> 16);
    h[10] = static_cast<uint8_t>(length >> 8);
    h[11] = static_cast<uint8_t>(length);
    return h;
  };
  std::vector<uint8_t> reply = header(4);
  reply.insert(reply.end(), 4, 0xAA);
  const auto second = header(0);
  reply.insert(reply.end(), second.begin(), second.end());
  int32_t count = -1;
  EXPECT_EQ(CountReplyMessages(reply.data(), 28, &count), 0);
  EXPECT_EQ(count, 2);

  EXPECT_EQ(CountReplyMessages(reply.data(), 11, &count), rc::IncompleteBulkReply);
  EXPECT_EQ(count, 0);

  // A length that would wrap a 32-bit position ends the count.
  auto huge = header(0xFFFFFFF8u);
  huge.resize(40, 0);
  EXPECT_EQ(CountReplyMessages(huge.data(), 40, &count), 0);
  EXPECT_EQ(count, 1);
  // A second header cut off inside its length field still counts, and the
  // field is not read past the end.
  auto cut = header(2);
  cut.resize(24, 0);
  EXPECT_EQ(CountReplyMessages(cut.data(), 24, &count), 0);
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace zenlo
