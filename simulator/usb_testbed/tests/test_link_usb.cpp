// The link library's exports on the libusb backend ("usb"), inside the
// testbed: the same calls the command library makes, over real URBs to the
// emulated phones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/link_test_kit.h"
#include "testbed_env.h"
#include "zenlo.h"

namespace {

using corvel::sim::testbed::Get;
using corvel::sim::testbed::kBulkPhone;
using corvel::sim::testbed::kControlPhone;
using corvel::sim::testbed::OpenNodes;
using zenlo::testing::WaitFor;

// VERSION (opcode 0001) without data, as the command library frames it for
// USB: "Z3R" with its 8-byte header, and "Z3R05" with sequence 05.
constexpr const char* kVersionZ3R = "41020000080008000000000100000000";
constexpr const char* kVersionZ3R05 = "4102000008000C00000500010000000000000000";

struct Reply {
  int32_t result;
  std::string hex;
  int32_t length;
  int32_t messages;
};

class ZenloUsbE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Get()) GTEST_SKIP() << "umockdev's preload library is not loaded";
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  }
  void TearDown() override {
    if (!Get()) return;
    ZenloStop();
    for (std::size_t p : {kControlPhone, kBulkPhone}) {
      Get()->setSilent(p, false);
      Get()->setNodeMode(p, 0600);
      Get()->plug(p);
    }
  }

  // The slot of the n-th test-command interface (1 control, 2 bulk).
  static int32_t Slot(int32_t nth, int32_t* transport = nullptr, int32_t* protocol = nullptr) {
    int32_t ignored[2] = {-1, -1};
    int32_t seq = 0;
    EXPECT_EQ(ZenloGetUSBTransport(transport ? transport : &ignored[0], &seq, 8, nth,
                                   protocol ? protocol : &ignored[1]),
              0)
        << nth;
    return seq;
  }

  // One receive of up to `timeOut` ms; with `untilMessage`, repeated in
  // short waits (as the command library polls) until a message or an
  // error comes.
  static Reply Receive(int32_t seq, int32_t timeOut, bool untilMessage = false) {
    Reply reply{};
    std::vector<char> buffer(30000, 'x');
    WaitFor([&] {
      std::fill(buffer.begin(), buffer.end(), 'x');
      reply.result = ZenloRecvTestCmd(buffer.data(), &reply.length, timeOut, &reply.messages, seq, 8);
      reply.hex.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
      return !untilMessage || reply.result != 0 || reply.messages > 0;
    });
    return reply;
  }
  static Reply Collect(int32_t seq) { return Receive(seq, 100, true); }

  // The test's own settings and data folder, and the backend under test.
  zenlo::testing::LinkScratch scratch{"zenlo-usb"};
  corvel::testing::ScopedEnv backend{"ZENLO_DEVICE_BACKEND", "usb"};
};

TEST_F(ZenloUsbE2E, DeviceListAndDescriptorText) {
  char list[4096] = "";
  ASSERT_EQ(ZenloGetDeviceList(list), 0);
  EXPECT_NE(std::string(list), "DEV_NONE");
  char text[256];
  ASSERT_EQ(ZenloGetDevStringDescr(Slot(1), text, 4), 0);
  EXPECT_STREQ(text, "Quorvane Test Command");
}

// VERSION on each test-command interface, read back: the transport and
// framing the link chose, and the reply's header bytes (hex offset, text).
struct CommandCase {
  const char* name;
  int32_t nth;
  const char* frame;
  int32_t transport;
  int32_t framing;
  std::vector<std::pair<std::size_t, std::string>> expected;
};

class ZenloUsbCommands : public ZenloUsbE2E, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ZenloUsbCommands, AnsweredAndReadBack) {
  const CommandCase& c = GetParam();
  int32_t transport = -1;
  int32_t framing = -1;
  const int32_t seq = Slot(c.nth, &transport, &framing);
  EXPECT_EQ(transport, c.transport);
  EXPECT_EQ(framing, c.framing);
  ASSERT_EQ(ZenloSendTestCmd(c.frame, seq, 48), 0);
  const Reply reply = Collect(seq);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);
  ASSERT_GT(reply.length, 12);
  EXPECT_EQ(reply.hex.size(), 2u * static_cast<size_t>(reply.length));
  for (const auto& [offset, hex] : c.expected) EXPECT_EQ(reply.hex.substr(offset, hex.size()), hex);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, ZenloUsbCommands,
    ::testing::Values(
        // After the driver's header and the reply-message marker, the 8-byte
        // header answers opcode 001 with data (response nibble 8).
        CommandCase{"Z3ROverControl", 1, kVersionZ3R, ZENLO_TRANSPORT_CONTROL, ZENLO_PROTOCOL_Z3R,
                    {{8, "010000000000"}, {20, "00008001"}}},
        // The 12-byte header: data present, the sequence echoed, the opcode.
        CommandCase{"Z3R05OverBulk", 2, kVersionZ3R05, ZENLO_TRANSPORT_BULK,
                    ZENLO_PROTOCOL_Z3R05, {{0, "02050001"}}}),
    [](const auto& row) { return std::string(row.param.name); });

// The bulk read times out, its URB is discarded, and the export returns
// its code; the control interface simply has no message.
TEST_F(ZenloUsbE2E, PhoneThatNeverAnswers) {
  Get()->setSilent(kControlPhone, true);
  Get()->setSilent(kBulkPhone, true);
  const int32_t control = Slot(1);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R, control, 8), 0);
  Reply reply = Receive(control, 200);
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 0);
  EXPECT_EQ(reply.length, 0);

  const int32_t bulk = Slot(2);
  const auto discarded = Get()->record(kBulkPhone).urbsDiscarded;
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, bulk, 8), 0);
  reply = Receive(bulk, 200);
  EXPECT_EQ(reply.result, 14);  // bulk read time-out
  EXPECT_EQ(reply.length, 0);
  EXPECT_GT(Get()->record(kBulkPhone).urbsDiscarded, discarded);
  EXPECT_TRUE(WaitFor([] { return Get()->pendingUrbs(kBulkPhone) == 0; }));

  // Once the phones answer again, so does the link.
  Get()->setSilent(kControlPhone, false);
  Get()->setSilent(kBulkPhone, false);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R, control, 8), 0);
  EXPECT_EQ(Collect(control).messages, 1);
}

// Pulled out while the link waits for a reply, then plugged in again: the
// wait ends with an error, and the phone is found and answers again.
TEST_F(ZenloUsbE2E, RemovalDuringATransferAndPlugInAgain) {
  const int32_t seq = Slot(2);
  Get()->setSilent(kBulkPhone, true);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, seq, 8), 0);
  Reply reply{};
  std::thread receiver([&] { reply = Receive(seq, 60000); });
  ASSERT_TRUE(WaitFor([] { return Get()->pendingUrbs(kBulkPhone) > 0; }));
  ASSERT_TRUE(Get()->unplug(kBulkPhone));
  receiver.join();
  EXPECT_NE(reply.result, 0);
  EXPECT_EQ(reply.length, 0);
  EXPECT_EQ(reply.hex, "");
  // The link hands out the phone's slot until the removal has come through
  // to it: a command meanwhile goes to a phone that is gone. Only a phone
  // plugged in after that is a new arrival whose slot the link reports.
  ASSERT_TRUE(WaitFor([] {
    int32_t transport = -1;
    int32_t seqId = 0;
    int32_t framing = -1;
    return ZenloGetUSBTransport(&transport, &seqId, 8, 2, &framing) != 0 ||
           transport != ZENLO_TRANSPORT_BULK;
  }));

  Get()->setSilent(kBulkPhone, false);
  ASSERT_TRUE(Get()->plug(kBulkPhone));
  int32_t again = 0;
  ASSERT_TRUE(WaitFor([&] {
    int32_t transport = -1;
    int32_t framing = -1;
    return ZenloGetUSBTransport(&transport, &again, 8, 2, &framing) == 0 &&
           transport == ZENLO_TRANSPORT_BULK;
  }));
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, again, 8), 0);
  const Reply next = Collect(again);
  EXPECT_EQ(next.result, 0);
  EXPECT_EQ(next.messages, 1);
}

// A stop lets go of everything the start took: no node stays open, no
// interface stays claimed, and the kernel drivers' interfaces were never
// touched.
TEST_F(ZenloUsbE2E, StopReleasesEverythingAndKernelInterfacesStayAlone) {
  const int32_t seq = Slot(2);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, seq, 8), 0);
  ASSERT_EQ(Collect(seq).messages, 1);
  ASSERT_EQ(ZenloStop(), 0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(OpenNodes(), 0u) << round;
    for (std::size_t p : {kControlPhone, kBulkPhone}) {
      EXPECT_TRUE(Get()->claimedNow(p).empty()) << p;
      auto record = Get()->record(p);
      EXPECT_TRUE(record.kernelDetached.empty()) << p;
      EXPECT_TRUE(record.kernelClaimsRefused.empty()) << p;
      for (unsigned n : record.claimed) EXPECT_LT(n, 0x0au) << p;
    }
    // Another maker's device is neither opened nor claimed.
    const auto foreign = Get()->record(corvel::sim::testbed::kForeignDevice);
    EXPECT_TRUE(foreign.claimed.empty());
    EXPECT_EQ(foreign.urbsSubmitted, 0u);
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, Slot(2), 8), 0);
    ASSERT_EQ(ZenloStop(), 0);
  }
}

// A phone whose node the user may not open: its test-command interface
// gives no transport, a command to it fails with the handle's code, and the
// backend says what to do.
TEST_F(ZenloUsbE2E, PhoneWithoutPermission) {
  if (corvel::sim::testbed::RanUnprivileged("ZenloUsbE2E.PhoneWithoutPermission")) return;
  ZenloStop();
  Get()->setNodeMode(kControlPhone, 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  int32_t transport = -1;
  int32_t seq = 0;
  int32_t framing = -1;
  const int32_t first = ZenloGetUSBTransport(&transport, &seq, 8, 1, &framing);
  const int32_t sent = ZenloSendTestCmd(kVersionZ3R, seq, 8);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(transport, ZENLO_TRANSPORT_NONE);
  EXPECT_EQ(sent, 20);  // the device handle could not be made
  EXPECT_NE(said.find("no permission to open the phone 2e5a:4d30"), std::string::npos) << said;
  EXPECT_NE(said.find("udev rule"), std::string::npos) << said;
}

}  // namespace
