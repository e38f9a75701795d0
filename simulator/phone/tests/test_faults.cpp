// Fault switches: how they are named, and what each does to a reply.
#include <gtest/gtest.h>

#include <thread>

#include "sim_test_support.h"

using namespace corvel::sim;
using namespace simtest;

namespace {

// kRead addresses element 50, record 1, offset 0, length 4, so an unswitched reply carries one
// status byte and four data bytes.
const Bytes kRead = address(50, 1, 0, 4);

// One Z3R05 exchange over a socket codec with the given switches.
Replies socketExchange(PhoneModel& phone, const std::string& fault) {
  // The same phone serves every switch in a test, so clearing first keeps one case's switch from
  // stacking on the next.
  phone.faults().clear();
  if (!fault.empty()) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value; a refused switch is reported and the exchange still runs.
    EXPECT_TRUE(phone.faults().apply(fault)) << fault;
  }
  // A new codec for each exchange, so nothing one exchange leaves in a codec is seen by the next.
  SocketCodec codec(phone, SocketFraming::Z3R05);
  // Sequence number 0x21 is the value the wrong_seq case measures its change against.
  return codec.feed(z3r05Body(0x21, kRdelem, kRead));
}

}  // namespace

// A switch is taken bare or as name=value, and a later value for the same name replaces an earlier
// one. The bare oversized_length and garbage are followed by valued forms, and the snapshot keeps
// the later values 0x10000 and 9.
TEST(FaultPlan, ParsesItsSwitches) {
  FaultPlan plan;
  for (const char* good : {"no_answer", "delay=250", "split=3", "split_gap=5", "bad_checksum",
                           "wrong_seq", "oversized_length", "oversized_length=0x10000", "fail_flag",
                           "garbage", "garbage=9", "close", "remove", "times=2"}) {
    std::string error;
    EXPECT_TRUE(plan.apply(good, &error)) << good << ": " << error;
  }
  // One snapshot after all the good switches checks them together, so applying one switch must not
  // reset the others.
  const auto s = plan.current();
  EXPECT_TRUE(s.noAnswer && s.badChecksum && s.wrongSequence && s.failFlag && s.closePeer &&
              s.removeDevice);
  EXPECT_EQ(s.delay.count(), 250);
  EXPECT_EQ(s.splitPieces, 3u);
  EXPECT_EQ(s.oversizedLength, 0x10000u);
  EXPECT_EQ(s.garbageBytes, 9u);
  // remaining holds the times value: how many more replies the switches still change.
  EXPECT_EQ(s.remaining, 2);

  // Each refusal must also fill in the error text: an empty switch, an unknown name, a valued
  // switch with no value, a non-numeric or negative value, a value on a flag-only switch, a split
  // count too large, and times with nothing after "=".
  for (const char* bad :
       {"", "nonsense", "delay", "delay=abc", "delay=-1", "no_answer=1", "split=99999", "times="}) {
    std::string error;
    EXPECT_FALSE(plan.apply(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // After clear() no switch is set, so any() is false.
  plan.clear();
  EXPECT_FALSE(plan.current().any());
}

// no_answer with times=2 silences only the next two replies. The third request is answered, so the
// count is used up per reply and not per switch.
TEST(FaultPlan, TimesLimitsTheSwitchesToTheNextReplies) {
  PhoneModel phone(config());
  ASSERT_TRUE(phone.faults().apply("no_answer"));
  ASSERT_TRUE(phone.faults().apply("times=2"));
  SocketCodec codec(phone, SocketFraming::Z3R05);
  EXPECT_TRUE(codec.feed(z3r05Body(1, kRdelem, kRead)).empty());
  EXPECT_TRUE(codec.feed(z3r05Body(2, kRdelem, kRead)).empty());
  EXPECT_FALSE(codec.feed(z3r05Body(3, kRdelem, kRead)).empty());
}

TEST(Faults, EachSwitchChangesTheReplyAsNamed) {
  PhoneModel phone(config());
  // The unswitched baseline is 12 header bytes and 5 reply bytes.
  const Bytes normal = socketExchange(phone, "").joined();
  ASSERT_EQ(normal.size(), 12 + 5u);

  {  // no answer, and the command is not run
    // An empty reply alone could mean the reply was dropped after running. The unchanged
    // commandsExecuted shows the command itself was skipped.
    const auto before = phone.commandsExecuted();
    EXPECT_TRUE(socketExchange(phone, "no_answer").empty());
    EXPECT_EQ(phone.commandsExecuted(), before);
  }
  {
    // delay leaves the bytes unchanged in one piece and records the 300 ms on that piece.
    const auto r = socketExchange(phone, "delay=300");
    ASSERT_EQ(r.pieces.size(), 1u);
    EXPECT_EQ(r.pieces[0].delay.count(), 300);
    EXPECT_EQ(r.joined(), normal);
  }
  {
    // split=3 cuts the same bytes into three pieces. The second piece carries a delay above zero
    // even though split_gap was not set.
    const auto r = socketExchange(phone, "split=3");
    ASSERT_EQ(r.pieces.size(), 3u);
    EXPECT_GT(r.pieces[1].delay.count(), 0);
    EXPECT_EQ(r.joined(), normal);
  }
  {
    // The request carried sequence 0x21, and wrong_seq makes byte 1 of the reply 0x22.
    const Bytes r = socketExchange(phone, "wrong_seq").joined();
    EXPECT_EQ(r[1], 0x22);
  }
  {
    const Bytes r = socketExchange(phone, "oversized_length").joined();
    // Bytes 8 to 11 hold the length big-endian, normally 5. The bare switch adds 4096 (5 + 4096 =
    // 4101), but the bytes sent are still the normal count, so only the header is wrong. A value
    // such as 70000 is written as the length outright.
    EXPECT_EQ((r[8] << 24) | (r[9] << 16) | (r[10] << 8) | r[11], 5 + 4096);
    EXPECT_EQ(r.size(), normal.size());
    const Bytes exact = socketExchange(phone, "oversized_length=70000").joined();
    EXPECT_EQ((exact[8] << 24) | (exact[9] << 16) | (exact[10] << 8) | exact[11], 70000);
  }
  {
    const Bytes r = socketExchange(phone, "fail_flag").joined();
    // Under fail_flag, byte 0 of the socket reply is 0x06.
    EXPECT_EQ(r[0], 0x06);
  }
  {
    // garbage=5 puts five bytes in front of the reply, and the normal reply follows whole behind
    // them.
    const Bytes r = socketExchange(phone, "garbage=5").joined();
    ASSERT_EQ(r.size(), normal.size() + 5);
    EXPECT_EQ(Bytes(r.begin() + 5, r.end()), normal);
  }
  {
    // close sends no bytes and marks the connection to be dropped.
    const auto r = socketExchange(phone, "close");
    EXPECT_TRUE(r.pieces.empty());
    EXPECT_TRUE(r.closeConnection);
  }
}

// On the serial line bad_checksum keeps the frame's size and every byte but the last two.
TEST(Faults, ChecksumAndFailSwitchesOnTheSerialLine) {
  PhoneModel phone(config());
  SerialCodec codec(phone);
  const Bytes good = codec.feed(serialFrame(kRdelem, kRead)).joined();
  ASSERT_TRUE(phone.faults().apply("bad_checksum"));
  const Bytes bad = codec.feed(serialFrame(kRdelem, kRead)).joined();
  ASSERT_EQ(bad.size(), good.size());
  EXPECT_EQ(Bytes(bad.begin(), bad.end() - 2), Bytes(good.begin(), good.end() - 2));
  EXPECT_NE(Bytes(bad.end() - 2, bad.end()), Bytes(good.end() - 2, good.end()));

  // The diagnostic reply's FCS is wrong too.
  const auto fcs = wire::fcs16(hex("1C"));
  const Bytes request{0x1C, static_cast<std::uint8_t>(fcs), static_cast<std::uint8_t>(fcs >> 8),
                      0x7E};
  // The reply is unescaped before checking. Its last three bytes are the FCS (low byte first) and
  // the end flag.
  const Bytes diag = wire::unescape(codec.feed(request).joined());
  ASSERT_GE(diag.size(), 4u);
  const Bytes diagBody(diag.begin(), diag.end() - 3);
  EXPECT_NE(diag[diag.size() - 3] | (diag[diag.size() - 2] << 8), wire::fcs16(diagBody));

  // Without this clear, bad_checksum would still be set while fail_flag is checked.
  phone.faults().clear();
  ASSERT_TRUE(phone.faults().apply("fail_flag"));
  const Bytes failed = codec.feed(serialFrame(kRdelem, kRead)).joined();
  // A failure shows as 7 in the high nibble of index 16. The pseudo-terminal test sees 8 there on
  // success.
  EXPECT_EQ(failed.at(16) >> 4, 7);  // response nibble of byte 17
  // On the AT path fail_flag keeps the echo and replaces the answer with ERROR.
  EXPECT_EQ(codec.feed(simtest::text("AT\r")).joined(), simtest::text("AT\r\r\nERROR\r\n"));
}

// delay=150 on USB: the reply exists but is held back, so right after the write nothing is waiting
// and the control read's first byte is zero.
TEST(Faults, LateRepliesOnUsbAreNotReadyUntilTheirTime) {
  PhoneModel phone(config());
  ASSERT_TRUE(phone.faults().apply("delay=150"));
  UsbControlInterface control(phone);
  Bytes frame = hex("41 02 00 00 08 00 08 00 00 00 00 01 00 00 00 00");
  control.writeFrame(frame);
  EXPECT_EQ(control.repliesWaiting(), 0u);
  EXPECT_EQ(control.control(hex("C1 00 00 00 08 00 08 00")).in.at(0), 0);
  // waitForReply blocks until the delay has passed; the ten seconds only bound a hang.
  EXPECT_TRUE(control.waitForReply(std::chrono::seconds(10)));
  EXPECT_EQ(control.repliesWaiting(), 1u);

  UsbBulkInterface bulk(phone);
  bulk.write(z3r05Body(7, kRdelem, kRead));
  // A 1 ms bulk read comes back empty. A read allowed ten seconds gets the whole 17-byte reply
  // once the delay is over.
  EXPECT_TRUE(bulk.read(4096, std::chrono::milliseconds(1)).empty());
  EXPECT_EQ(bulk.read(4096, std::chrono::seconds(10)).size(), 12 + 5u);
}

// Nothing is written, so only the stop token can end this read before its one-hour limit. The
// std::jthread joins when it leaves scope.
TEST(Faults, AWaitEndsWhenItsStopTokenFires) {
  PhoneModel phone(config());
  UsbBulkInterface bulk(phone);
  std::stop_source stop;
  std::jthread stopper([&] {
    // The 50 ms sleep gives the read time to be waiting before the stop is requested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_TRUE(bulk.read(4096, std::chrono::hours(1), stop.get_token()).empty());
}
