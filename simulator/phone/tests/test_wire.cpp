// The phone's own frame primitives, against published values and the worked
// examples of the frame formats.
#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace corvel::sim;
using simtest::hex;

TEST(Fcs16, MatchesThePublishedCheckValueAndKnownFrames) {
  // CRC-16/X-25 check value.
  EXPECT_EQ(wire::fcs16(simtest::text("123456789")), 0x906E);
  EXPECT_EQ(wire::fcs16(Bytes{}), 0x0000);
  EXPECT_EQ(wire::fcs16(hex("00")), 0xF078);  // sent as 78 F0
  EXPECT_EQ(wire::fcs16(hex("7E")), 0x6A81);  // sent as 81 6A
  EXPECT_EQ(wire::fcs16(hex("4B 01 00")), 0xF0C4);
  EXPECT_EQ(wire::fcs16(hex("4B 7D 00")), 0xA9A0);
}

TEST(Escaping, EscapesOnlyFlagAndEscapeBytes) {
  EXPECT_EQ(wire::escape(hex("7D 7E 00 5D")), hex("7D 5D 7D 5E 00 5D"));
  EXPECT_EQ(wire::unescape(hex("7D 5D 7D 5E 00")), hex("7D 7E 00"));
  // Each escape decoded on its own; a lone or odd 7D stays.
  EXPECT_EQ(wire::unescape(hex("7D 5D 5E")), hex("7D 5E"));
  EXPECT_EQ(wire::unescape(hex("7D 41")), hex("7D 41"));
  EXPECT_EQ(wire::unescape(hex("00 7D")), hex("00 7D"));
}

TEST(ParseBody, ReadsHandBuiltFrames) {
  // USB "Z3R" frame of opcode 0123 with data 01 02, after its set-up packet.
  auto z3r = wire::parseBody(hex("00 00 01 23 00 02 00 00 01 02"));
  ASSERT_TRUE(z3r);
  EXPECT_EQ(z3r->format, Z3RFormat::Z3R);
  EXPECT_EQ(z3r->opcode, 0x0123);
  EXPECT_EQ(z3r->data, hex("01 02"));

  auto z3r05 = wire::parseBody(hex("00 00 01 23 00 00 00 00 00 00 00 02 01 02"));
  ASSERT_TRUE(z3r05);
  EXPECT_EQ(z3r05->format, Z3RFormat::Z3R05);
  EXPECT_EQ(z3r05->sequence, 0);
  EXPECT_EQ(z3r05->data, hex("01 02"));

  // Empty data: eight bytes are a "Z3R" frame, twelve a "Z3R05" frame.
  EXPECT_EQ(wire::parseBody(hex("00 00 00 04 00 00 00 00"))->format, Z3RFormat::Z3R);
  auto seq = wire::parseBody(hex("00 9C F1 23 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->format, Z3RFormat::Z3R05);
  EXPECT_EQ(seq->sequence, 0x9C);
  EXPECT_EQ(seq->opcode, 0xF123);
}

TEST(ParseBody, RefusesBodiesWhoseLengthFieldsDoNotFit) {
  for (const char* body : {
           "",
           "00 00 00 20 00",                          // shorter than a header
           "00 00 00 20 00 03 00 00 01 02",           // "Z3R" length says 3, 2 present
           "00 01 00 20 00 00 00 00 00 00 00 05 01",  // "Z3R05" length says 5
           "00 01 00 20 00 00 00 01 00 00 00 01 01",  // "Z3R05" with bytes 5-8 not zero
           "00 01 00 20 00 00 00 00 FF FF FF FF",     // a length far past the body
       }) {
    EXPECT_FALSE(wire::parseBody(hex(body))) << body;
  }
}

TEST(Checksum, IsTheSixteenBitSum) {
  // The serial "Z3R" frame's sum of bytes 3 to the end of
  // the data is 0063.
  const Bytes frame = hex("AA B0 30 00 00 0A 00 00 01 23 00 02 00 00 01 02");
  EXPECT_EQ(wire::checksum(ByteView(frame).subspan(2)), 0x0063);
  EXPECT_EQ(wire::checksum(Bytes(300, 0xFF)), (300 * 255) & 0xFFFF);
}
