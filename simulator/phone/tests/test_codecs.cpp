// Each wire codec against hand-built request frames; every reply is read at
// the byte positions the command library's reply checks use.
#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace corvel::sim;
using namespace simtest;

namespace {

std::uint16_t sum16(const Bytes& b, std::size_t from, std::size_t to) {
  std::uint32_t s = 0;
  for (std::size_t i = from; i < to; ++i) s += b[i];
  return static_cast<std::uint16_t>(s);
}

Bytes serialZ3R05(std::uint8_t seq, std::uint16_t op, const Bytes& data) {
  const auto n = data.size();
  Bytes f{0xAA,
          0xB0,
          0x30,
          0x00,
          static_cast<std::uint8_t>((n + 12) >> 8),
          static_cast<std::uint8_t>(n + 12),
          0x00,
          seq,
          static_cast<std::uint8_t>((op >> 8) & 0x0F),
          static_cast<std::uint8_t>(op),
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(n >> 24),
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
  f.insert(f.end(), data.begin(), data.end());
  const auto s = sum16(f, 2, f.size());
  f.push_back(static_cast<std::uint8_t>(s >> 8));
  f.push_back(static_cast<std::uint8_t>(s));
  return f;
}

// USB frames: set-up packet 41 02 0000 0008 wLength, then the body.
Bytes withSetupPacket(const Bytes& body) {
  const auto n = body.size();
  Bytes f{0x41, 0x02, 0x00, 0x00, 0x08, 0x00, static_cast<std::uint8_t>(n),
          static_cast<std::uint8_t>(n >> 8)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes usbZ3R(std::uint16_t op, const Bytes& data) { return withSetupPacket(z3rBody(op, data)); }

Bytes usbZ3R05(std::uint8_t seq, std::uint16_t op, const Bytes& data) {
  return withSetupPacket(z3r05Body(seq, op, data));
}

Bytes body(const Bytes& usbFrame) { return Bytes(usbFrame.begin() + 8, usbFrame.end()); }

// Byte k (from 1) of a reply.
std::uint8_t at(const Bytes& b, std::size_t k) { return b.at(k - 1); }
std::uint32_t be(const Bytes& b, std::size_t k, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | at(b, k + i);
  return v;
}

// The Z3R05 reading of a reply whose Z3R05 header begins at byte 7: flags,
// sequence, code, data.
struct Z3R05View {
  std::uint8_t flags, seq, code;
  Bytes data;
};
Z3R05View readZ3R05(const Bytes& b) {
  const auto n = be(b, 15, 4);
  return {at(b, 7), at(b, 8), at(b, 12), Bytes(b.begin() + 18, b.begin() + 18 + n)};
}

Bytes withReplyPrefix(const Bytes& reply) { return concat(hex("01 00 00 00 00 00"), reply); }

const Bytes kRead4 = address(50, 1, 0, 4);

}  // namespace

// --- serial ---------------------------------------------------------------

TEST(SerialCodec, Z3RReplyHasTheSerialLayout) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  const Bytes reply = codec.feed(serialFrame(kRdelem, kRead4)).joined();
  const std::size_t n = 5;  // status byte and four element bytes
  ASSERT_EQ(reply.size(), 24 + n);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), hex("AA B0 30 00"));
  EXPECT_EQ(be(reply, 5, 2), n + 16);
  EXPECT_EQ(at(reply, 17) >> 4, 8);  // done, with data
  EXPECT_EQ(be(reply, 19, 2), n);
  Bytes expected;
  ASSERT_EQ(phone.readElement(50, 1, 0, 4, expected), 0);
  EXPECT_EQ(Bytes(reply.begin() + 22, reply.begin() + 22 + n), concat(Bytes{0}, expected));
  EXPECT_EQ(be(reply, reply.size() - 1, 2), sum16(reply, 2, reply.size() - 2));

  // A command without reply data: response nibble 6.
  const Bytes none = codec.feed(serialFrame(kSuspend, hex("01"))).joined();
  ASSERT_EQ(none.size(), 24u);
  EXPECT_EQ(at(none, 17) >> 4, 6);
}

TEST(SerialCodec, Z3R05ReplyEchoesTheSequenceAndCarriesA32BitLength) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  const Bytes reply = codec.feed(serialZ3R05(0x5C, kRdelem, kRead4)).joined();
  ASSERT_EQ(reply.size(), 28 + 5u);
  EXPECT_EQ(be(reply, 5, 2), 5 + 20u);
  EXPECT_EQ(be(reply, 23, 4), 5u);  // the length the serial receive sizes by
  // The serial check drops 14 bytes and the last three digits and puts six
  // zero bytes in front; the Z3R05 header then begins at byte 7.
  std::string digits = toHex(reply);
  digits = "000000000000" + digits.substr(28, digits.size() - 28 - 3);
  const Bytes rewritten = hex(digits.substr(0, digits.size() - 1));
  const auto view = readZ3R05(rewritten);
  EXPECT_EQ(view.flags, 0x02);
  EXPECT_EQ(view.seq, 0x5C);
  EXPECT_EQ(view.code, 0x06);
  EXPECT_EQ(view.data.size(), 5u);
  EXPECT_EQ(view.data[0], 0x00);
  EXPECT_EQ(be(reply, reply.size() - 1, 2), sum16(reply, 2, reply.size() - 2));
}

TEST(SerialCodec, HandBuiltFramesAreAnswered) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  // Opcode 0123 is in no table: the phone refuses it with status 01.
  const Bytes z3r =
      codec.feed(hex("AA B0 30 00 00 0A 00 00 01 23 00 02 00 00 01 02 00 63")).joined();
  ASSERT_EQ(z3r.size(), 25u);
  EXPECT_EQ(at(z3r, 23), status::NotAllowed);
  const Bytes z3r05 =
      codec.feed(hex("AA B0 30 00 00 0E 00 00 01 23 00 00 00 00 00 00 00 02 01 02 00 67")).joined();
  ASSERT_EQ(z3r05.size(), 29u);
  EXPECT_EQ(at(z3r05, 15), 0x06);  // data present and fail
  EXPECT_EQ(at(z3r05, 27), status::NotAllowed);
}

TEST(SerialCodec, AssemblesRequestsFromPiecesAndSkipsWhatItCannotRead) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  const Bytes frame = serialFrame(kVersion, hex("FFFF"));
  Replies replies;
  for (auto b : frame) {
    EXPECT_TRUE(replies.joined().empty());
    replies.append(codec.feed(Bytes{b}));
  }
  EXPECT_EQ(replies.pieces.size(), 1u);

  // A bad checksum: no answer; the next frame is answered.
  Bytes broken = frame;
  broken.back() ^= 0x01;
  EXPECT_TRUE(codec.feed(broken).empty());
  EXPECT_FALSE(codec.feed(frame).empty());

  // Stray bytes before a frame are dropped.
  EXPECT_EQ(codec.feed(concat(hex("01 02 03 AA 05"), frame)).pieces.size(), 1u);
  EXPECT_FALSE(codec.pending());

  // An unfinished request is dropped when the line goes quiet.
  codec.feed(Bytes(frame.begin(), frame.begin() + 9));
  EXPECT_TRUE(codec.pending());
  codec.idle();
  EXPECT_EQ(codec.feed(frame).pieces.size(), 1u);

  // Two requests in one write give two replies.
  EXPECT_EQ(codec.feed(concat(frame, frame)).pieces.size(), 2u);
}

TEST(SerialCodec, AtCommandsAreEchoedAndAnsweredOk) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  EXPECT_EQ(codec.feed(text("AT\r")).joined(), hex("41540D0D0A4F4B0D0A"));
  EXPECT_EQ(codec.feed(text("at+mode=8\r")).joined(), text("at+mode=8\r\r\nOK\r\n"));
  EXPECT_TRUE(codec.feed(text("AT+CGMR")).empty());
  EXPECT_EQ(codec.feed(text("\r")).joined(),
            text("AT+CGMR\r\r\n" + phone.softwareVersion() + "\r\n\r\nOK\r\n"));
}

TEST(SerialCodec, DiagnosticFramesCarryFcsAndEscapes) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  // DIAG_VERSION: 1C, FCS, closing flag.
  const std::uint16_t fcs = wire::fcs16(hex("1C"));
  const Bytes request{0x1C, static_cast<std::uint8_t>(fcs), static_cast<std::uint8_t>(fcs >> 8),
                      0x7E};
  const Bytes reply = codec.feed(request).joined();
  ASSERT_EQ(reply.back(), 0x7E);
  const Bytes plain = wire::unescape(ByteView(reply).first(reply.size() - 1));
  const Bytes replyBody(plain.begin(), plain.end() - 2);
  EXPECT_EQ(replyBody, hex("1C 08 00"));
  EXPECT_EQ(plain[plain.size() - 2] | (plain.back() << 8), wire::fcs16(replyBody));

  // NV_WRITE of 7E and 7D bytes: the reply escapes them, nothing else.
  const Bytes write = hex("27 07 00 7E 7D 41");
  const auto wfcs = wire::fcs16(write);
  Bytes framed = wire::escape(
      concat(write, Bytes{static_cast<std::uint8_t>(wfcs), static_cast<std::uint8_t>(wfcs >> 8)}));
  framed.push_back(0x7E);
  const Bytes nv = codec.feed(framed).joined();
  ASSERT_EQ(std::count(nv.begin(), nv.end(), 0x7E), 1);
  const Bytes nvPlain = wire::unescape(ByteView(nv).first(nv.size() - 1));
  EXPECT_EQ(Bytes(nvPlain.begin(), nvPlain.begin() + 6), write);

  // A wrong FCS gets the error reply 13 with the request.
  const Bytes bad = codec.feed(hex("1C 00 00 7E")).joined();
  EXPECT_EQ(wire::unescape(bad).at(0), 0x13);
}

// --- USB control ------------------------------------------------------------

TEST(UsbControl, StatusAndFetchDeliverTheReplyMessage) {
  PhoneModel phone(config());
  UsbControlInterface control(phone);
  auto status = control.control(hex("C1 00 00 00 08 00 08 00"));
  EXPECT_FALSE(status.stalled);
  EXPECT_EQ(status.in, Bytes(8, 0));  // nothing waiting
  EXPECT_TRUE(control.control(hex("C1 01 01 00 08 00 10 00")).in.empty());

  EXPECT_FALSE(control.writeFrame(usbZ3R(kRdelem, kRead4)).stalled);
  status = control.control(hex("C1 00 00 00 08 00 08 00"));
  ASSERT_EQ(status.in.size(), 8u);
  EXPECT_EQ(status.in[0], 1);
  const std::size_t length = (status.in[1] << 8) | status.in[2];
  EXPECT_EQ(length, 6 + 5u);
  const auto w = static_cast<std::uint16_t>(length + 8);
  const auto fetched =
      control.control(Bytes{0xC1, 0x01, 0x01, 0x00, 0x08, 0x00, static_cast<std::uint8_t>(w),
                            static_cast<std::uint8_t>(w >> 8)});
  const Bytes& message = fetched.in;
  ASSERT_EQ(message.size(), length + 8);
  // The "Z3R" USB check: first digit of byte 9 is 8; the data from byte 15.
  EXPECT_EQ(at(message, 1), 0x01);
  EXPECT_EQ(at(message, 9) >> 4, 8);
  EXPECT_EQ(Bytes(message.begin() + 14, message.end()).size(), 5u);
  EXPECT_EQ(at(message, 15), 0x00);
  EXPECT_EQ(control.repliesWaiting(), 0u);
  EXPECT_EQ(control.statusPolls(), 2u);  // the fetches and the frame are no polls
}

TEST(UsbControl, Z3R05RepliesOnTheControlPipeKeepTheirHeaderAtByteSeven) {
  PhoneModel phone(config());
  UsbControlInterface control(phone);
  control.writeFrame(usbZ3R05(0xFF, kRdelem, kRead4));
  ASSERT_TRUE(control.waitForReply(std::chrono::seconds(5)));
  const Bytes message = control.control(hex("C1 01 01 00 08 00 00 10")).in;
  const auto view = readZ3R05(message);
  EXPECT_EQ(view.seq, 0xFF);
  EXPECT_EQ(view.code, 0x06);
  EXPECT_EQ(view.flags, 0x02);
  EXPECT_EQ(view.data.size(), 5u);
}

TEST(UsbControl, RefusesWhatIsNotItsRequest) {
  PhoneModel phone(config());
  UsbControlInterface control(phone);
  EXPECT_TRUE(control.control(hex("C1 00 00 00")).stalled);                         // short set-up
  EXPECT_TRUE(control.control(hex("80 06 00 01 00 00 12 00")).stalled);             // not ours
  EXPECT_TRUE(control.control(hex("41 02 00 00 08 00 0A 00"), hex("00")).stalled);  // wLength
  // A payload that is no frame is taken but not answered.
  EXPECT_FALSE(control.control(hex("41 02 00 00 08 00 02 00"), hex("00 00")).stalled);
  EXPECT_EQ(control.repliesWaiting(), 0u);
  // A short wLength cuts the status and the message.
  control.writeFrame(usbZ3R(kVersion, {}));
  EXPECT_EQ(control.control(hex("C1 00 00 00 08 00 03 00")).in.size(), 3u);
  EXPECT_EQ(control.control(hex("C1 01 01 00 08 00 04 00")).in, hex("01 00 00 00"));
}

// --- USB bulk -------------------------------------------------------------

TEST(UsbBulk, RepliesComeInPiecesOfTheReadSize) {
  PhoneModel phone(config());
  UsbBulkInterface bulk(phone);
  bulk.write(body(usbZ3R05(0x10, kRdelem, address(78, 1, 0, 3000))));
  Bytes reply;
  for (int i = 0; i < 10 && (reply.empty() || bulk.bytesWaiting() > 0); ++i) {
    const Bytes piece = bulk.read(1024, std::chrono::seconds(5));
    EXPECT_LE(piece.size(), 1024u);
    reply.insert(reply.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(reply.size(), 12 + 3001u);
  EXPECT_EQ(be(reply, 9, 4), 3001u);  // length in header bytes 8-11 counted from 0
  const auto view = readZ3R05(withReplyPrefix(reply));
  EXPECT_EQ(view.seq, 0x10);
  EXPECT_EQ(view.flags, 0x02);
  EXPECT_EQ(view.data.size(), 3001u);
  // Nothing more: the read times out empty.
  EXPECT_TRUE(bulk.read(4096, std::chrono::milliseconds(20)).empty());
}

TEST(UsbBulk, TakesZ3RFramesAndFramesThatStillHaveTheirSetupPacket) {
  PhoneModel phone(config());
  UsbBulkInterface bulk(phone);
  bulk.write(usbZ3R(kRdelem, kRead4));  // with its set-up packet
  const Bytes reply = bulk.read(4096, std::chrono::seconds(5));
  ASSERT_EQ(reply.size(), 8 + 5u);
  // The "Z3R" USB check after the reply prefix: byte 9, data from 15.
  const Bytes prefixed = withReplyPrefix(reply);
  EXPECT_EQ(at(prefixed, 9) >> 4, 8);
  EXPECT_EQ(prefixed.size() - 14, 5u);
}

// --- USB LAN socket -------------------------------------------------------

TEST(SocketCodec, FramesAreCutFromTheStream) {
  PhoneModel phone(config());
  SocketCodec codec(phone);
  const Bytes z3r = body(usbZ3R(kRdelem, kRead4));
  const Bytes z3r05 = body(usbZ3R05(0x00, kRdelem, kRead4));
  Replies replies = codec.feed(Bytes(z3r.begin(), z3r.begin() + 5));
  EXPECT_TRUE(replies.empty());
  replies = codec.feed(Bytes(z3r.begin() + 5, z3r.end()));
  const Bytes r8 = replies.joined();
  ASSERT_EQ(r8.size(), 13u);
  EXPECT_EQ(be(r8, 5, 2), 5u);  // 8-byte header: length in bytes 4-5 counted from 0
  EXPECT_EQ(at(r8, 3) >> 4, 8);

  // A Z3R05 frame with sequence 00 is told apart once its 12 bytes are in.
  const Bytes r12 = codec.feed(concat(z3r05, z3r05)).joined();
  ASSERT_EQ(r12.size(), 2 * (12 + 5u));
  EXPECT_EQ(be(r12, 9, 4), 5u);
}

TEST(SocketCodec, AnEightByteFrameWaitsForTheStreamToGoQuiet) {
  PhoneModel phone(config());
  SocketCodec autoCodec(phone);
  const Bytes version = body(usbZ3R(kVersion, {}));
  ASSERT_EQ(version.size(), 8u);
  EXPECT_TRUE(autoCodec.feed(version).empty());
  const Bytes reply = autoCodec.idle().joined();
  EXPECT_EQ(reply.size(), 8 + phone.softwareVersion().size());

  // A Z3R05 header that has not all come yet waits, also past the quiet time.
  const Bytes seq9 = body(usbZ3R05(0x09, kVersion, {}));
  EXPECT_TRUE(autoCodec.feed(Bytes(seq9.begin(), seq9.begin() + 9)).empty());
  EXPECT_TRUE(autoCodec.idle().empty());
  EXPECT_EQ(autoCodec.feed(Bytes(seq9.begin() + 9, seq9.end())).joined().at(1), 0x09);

  SocketCodec fixed(phone, SocketFraming::Z3R);
  EXPECT_FALSE(fixed.feed(version).empty());
  SocketCodec z3r05Only(phone, SocketFraming::Z3R05);
  EXPECT_TRUE(z3r05Only.feed(version).empty());
  EXPECT_TRUE(z3r05Only.pending());
  // A Z3R05 length no frame can have drops the stream's input.
  SocketCodec lost(phone, SocketFraming::Z3R05);
  EXPECT_TRUE(lost.feed(hex("00 01 00 20 00 00 00 00 7F FF FF FF")).empty());
  EXPECT_FALSE(lost.pending());
}
