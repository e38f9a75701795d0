// Replies on the USB paths end to end: a simulated phone on control
// transfers or on bulk transfers behind the device seam, driven through
// ZenloSendTestCmd / ZenloRecvTestCmd with the phone's fault switches for
// late, silent, split and cut replies. A reply is taken only for the
// command it answers, a receive ends within its time-out however the reply
// trickles in, and a reply that carries less than its length field
// announces is refused. The handle of a test-command interface is kept
// from command to command (seen through a layer of the device seam that
// counts its handles and can hold back the arrival and removal events, as
// a slow device notification does), and the receive area a thread reuses
// never lends a reply the bytes of an earlier one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvel/sim/devices.h"
#include "instance/link_instance.h"
#include "results/link_errors.h"
#include "support/link_test_kit.h"
#include "zenlo.h"

namespace zenlo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Element 0x0064, record 2, offset 0, 4 bytes: read (RDELEM, opcode 0x0020)
// and stored (STELEM, 0x0021) by the simulated phone.
constexpr uint16_t kRead = 0x0020;
constexpr uint16_t kStore = 0x0021;
constexpr uint16_t kVersion = 0x0001;
constexpr const char* kElement = "0064000200000004";

std::string Hex(uint64_t value, int digits) {
  std::string text(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) {
    text[static_cast<size_t>(i)] = "0123456789ABCDEF"[value & 0xF];
  }
  return text;
}

// The set-up packet of a test command to interface 8 in front of `body`.
std::string WithSetup(const std::string& body) {
  const size_t n = body.size() / 2;
  return "410200000800" + Hex(n & 0xFF, 2) + Hex(n >> 8, 2) + body;
}

// "Z3R": the 8-byte header (opcode, data length) and the data.
std::string Z3R(uint16_t opcode, const std::string& data = "") {
  return WithSetup("0000" + Hex(opcode, 4) + Hex(data.size() / 2, 4) + "0000" + data);
}

// "Z3R05": the 12-byte header (sequence, opcode, data length) and the data.
std::string Z3R05(uint8_t sequence, uint16_t opcode, const std::string& data = "") {
  return WithSetup("00" + Hex(sequence, 2) + Hex(opcode, 4) + "00000000" + Hex(data.size() / 2, 8) +
                   data);
}

// The simulated backend seen through a layer that counts the live handles
// of the interfaces whose path holds `marker`, and passes the arrival and
// removal events on only while they are not held back.
class WatchedBackend final : public corvel::devices::DeviceBackend {
 public:
  WatchedBackend(std::shared_ptr<corvel::sim::SimulatedDevices> sim, std::string marker)
      : sim_(std::move(sim)), marker_(std::move(marker)) {}

  std::optional<corvel::devices::InterfaceInfo> interfaceAt(std::string_view classGuid, size_t n) override {
    return sim_->interfaceAt(classGuid, n);
  }
  std::unique_ptr<corvel::devices::DeviceHandle> open(std::string_view path, uint32_t* systemError) override {
    auto inner = sim_->open(path, systemError);
    if (!inner || path.find(marker_) == std::string_view::npos) return inner;
    return std::make_unique<Watched>(std::move(inner), alive_);
  }
  std::unique_ptr<Subscription> subscribe(Listener listener) override {
    return sim_->subscribe([this, listener = std::move(listener)](const corvel::devices::DeviceEvent& event) {
      if (!held_.load()) listener(event);
    });
  }
  std::shared_ptr<corvel::devices::HidSide> hid() override { return sim_->hid(); }

  int Alive() const { return alive_->load(); }
  // Events that come while held are lost to the link, as if their
  // notification were still on its way.
  void HoldEvents(bool hold) { held_.store(hold); }

 private:
  class Watched final : public corvel::devices::DeviceHandle {
   public:
    Watched(std::unique_ptr<corvel::devices::DeviceHandle> inner, std::shared_ptr<std::atomic<int>> alive)
        : inner_(std::move(inner)), alive_(std::move(alive)) {
      ++*alive_;
    }
    ~Watched() override { --*alive_; }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    corvel::devices::IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                         std::chrono::milliseconds timeout) override {
      return inner_->request(code, in, out, timeout);
    }
    void cancel() override { inner_->cancel(); }

   private:
    std::unique_ptr<corvel::devices::DeviceHandle> inner_;
    std::shared_ptr<std::atomic<int>> alive_;
  };

  std::shared_ptr<corvel::sim::SimulatedDevices> sim_;
  std::string marker_;
  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> held_{false};
};

struct Reply {
  int32_t result;
  std::string hex;
  int32_t length;
  int32_t messages;
};

class UsbRepliesE2E : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-usb-replies"};

  void SetUp() override { CreateProcessInstance(); }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
    watched_.reset();
    sim_.reset();
  }

  // Starts the link with one phone of the layout; the slot of its
  // test-command interface. With `watched`, the link reaches the phone
  // through the watching layer, which counts the handles of the interfaces
  // whose path holds that text.
  int32_t Start(const char* layout, const char* watched = nullptr) {
    corvel::sim::SimulatedDevicesOptions options;
    options.phones = *corvel::sim::parsePhoneLayouts(layout);
    options.tciDir = ZENLO_BIN_DIR;
    sim_ = std::make_shared<corvel::sim::SimulatedDevices>(options);
    if (watched) {
      watched_ = std::make_shared<WatchedBackend>(sim_, watched);
      UseDeviceBackend(watched_);
    } else {
      UseDeviceBackend(sim_);
    }
    EXPECT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
    int32_t transport = 0;
    int32_t seq = -1;
    int32_t framing = 0;
    EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, SUID_TYPE_TEST_CMD, 1, &framing), 0);
    return seq;
  }

  // The phone's fault switches from nothing on: "times=1" and the rest.
  void Faults(std::initializer_list<const char*> faults) {
    sim_->phone(0).faults().clear();
    for (const char* fault : faults) ASSERT_TRUE(sim_->phone(0).faults().apply(fault)) << fault;
  }

  static Reply Receive(int32_t seq, int32_t timeOut) {
    std::vector<char> buffer(30000, 'x');
    int32_t length = -1;
    int32_t messages = -1;
    const int32_t r =
        ZenloRecvTestCmd(buffer.data(), &length, timeOut, &messages, seq, SUID_TYPE_TEST_CMD);
    return {r, std::string(buffer.data(), strnlen(buffer.data(), buffer.size())), length, messages};
  }

  static Reply Command(const std::string& frame, int32_t seq, int32_t timeOut = 20000) {
    if (const int32_t sent = ZenloSendTestCmd(frame.c_str(), seq, SUID_TYPE_TEST_CMD); sent != 0) {
      return {sent, "", 0, 0};
    }
    return Receive(seq, timeOut);
  }

  std::string ElementHeld() {
    corvel::sim::Bytes out;
    sim_->phone(0).readElement(0x64, 2, 0, 4, out);
    std::string hex;
    for (const uint8_t b : out) hex += Hex(b, 2);
    return hex;
  }

  std::shared_ptr<corvel::sim::SimulatedDevices> sim_;
  std::shared_ptr<WatchedBackend> watched_;
};

// A control reply: the driver's header (4 bytes) and the reply-message
// marker (6), then the 8-byte header and the data.
std::string ControlOpcode(const Reply& r) { return r.hex.size() >= 36 ? r.hex.substr(25, 3) : ""; }
std::string ControlData(const Reply& r) { return r.hex.size() >= 36 ? r.hex.substr(36) : ""; }

// A late reply on a control interface is dropped before the next command
// goes out, so a read returns the element and a write the phone ignored is
// not reported as answered.
TEST_F(UsbRepliesE2E, ControlLateReplyIsNotTheNextCommandsAnswer) {
  const int32_t seq = Start("control");
  ASSERT_GE(seq, 0);
  const Reply first = Command(Z3R(kStore, std::string(kElement) + "11111111"), seq);
  ASSERT_EQ(first.messages, 1) << first.result;

  // A write answered after its receive gave up: stored all the same.
  Faults({"delay=1600", "times=1"});
  const Reply lateWrite = Command(Z3R(kStore, std::string(kElement) + "22222222"), seq, 1000);
  EXPECT_EQ(lateWrite.messages, 0);
  const Reply read = Command(Z3R(kRead, kElement), seq);
  ASSERT_EQ(read.result, 0);
  EXPECT_EQ(ControlOpcode(read), "020") << read.hex;
  EXPECT_EQ(ControlData(read), "0022222222") << read.hex;

  // A read answered late, then a write the phone ignores: the write's
  // receive does not take the read's reply.
  Faults({"delay=1600", "times=1"});
  EXPECT_EQ(Command(Z3R(kRead, kElement), seq, 1000).messages, 0);
  Faults({"no_answer", "times=1"});
  const Reply ignored = Command(Z3R(kStore, std::string(kElement) + "33333333"), seq, 1000);
  EXPECT_EQ(ignored.messages, 0) << ignored.hex;
  EXPECT_EQ(ElementHeld(), "22222222");
  const Reply after = Command(Z3R(kRead, kElement), seq);
  EXPECT_EQ(ControlOpcode(after), "020") << after.hex;
  EXPECT_EQ(ControlData(after), "0022222222") << after.hex;
}

// A receive that gets no reply waits its whole time-out, counted from no
// earlier than its call.
TEST_F(UsbRepliesE2E, ControlReceiveWithoutAReplyWaitsItsWholeTimeOut) {
  const int32_t seq = Start("control");
  ASSERT_GE(seq, 0);
  Faults({"no_answer"});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ZenloSendTestCmd(Z3R(kVersion).c_str(), seq, SUID_TYPE_TEST_CMD), 0);
    const auto called = Steady::now();
    const Reply silent = Receive(seq, 20);
    const auto waited = Steady::now() - called;
    EXPECT_EQ(silent.messages, 0);
    EXPECT_GE(waited, 20ms) << "ended early by "
                            << std::chrono::duration<double, std::micro>(20ms - waited).count()
                            << " us";
    EXPECT_LT(waited, 20ms + 10s);
  }
}

// A caller may ask more than once for one reply, each time with what is
// left of its own time-out: the next send awaits the late reply for as
// long as all those asks waited, not only the last and shortest one. The
// two writes share their opcode, so only the link can tell their replies
// apart.
TEST_F(UsbRepliesE2E, ControlLateReplyIsAwaitedForEveryAskOfItsCommand) {
  const int32_t seq = Start("control");
  ASSERT_GE(seq, 0);
  ASSERT_EQ(Command(Z3R(kStore, std::string(kElement) + "11111111"), seq).messages, 1);

  Faults({"delay=1200", "times=1"});
  ASSERT_EQ(ZenloSendTestCmd(Z3R(kStore, std::string(kElement) + "22222222").c_str(), seq,
                             SUID_TYPE_TEST_CMD),
            0);
  EXPECT_EQ(Receive(seq, 500).messages, 0);
  EXPECT_EQ(Receive(seq, 300).messages, 0);

  Faults({"no_answer", "times=1"});
  const Reply ignored = Command(Z3R(kStore, std::string(kElement) + "33333333"), seq, 600);
  EXPECT_EQ(ignored.messages, 0) << "the late reply of the first write was taken: " << ignored.hex;
  EXPECT_EQ(ElementHeld(), "22222222");
}

// One late reply on a bulk phone costs one command: the later commands get
// their own replies, told by their sequence bytes.
TEST_F(UsbRepliesE2E, BulkPhoneIsBackInStepAfterOneLateReply) {
  const int32_t seq = Start("bulk");
  ASSERT_GE(seq, 0);
  Faults({"delay=1500", "times=1"});
  EXPECT_EQ(Command(Z3R05(1, kVersion), seq, 500).result, rc::BulkReadTimeout);

  const Reply version = Command(Z3R05(2, kVersion), seq);
  ASSERT_EQ(version.result, 0);
  EXPECT_EQ(version.hex.substr(0, 8), "02020001") << version.hex;
  const Reply store = Command(Z3R05(3, kStore, std::string(kElement) + "44444444"), seq);
  ASSERT_EQ(store.result, 0);
  EXPECT_EQ(store.hex.substr(0, 8), "02030021") << store.hex;
  const Reply read = Command(Z3R05(4, kRead, kElement), seq);
  ASSERT_EQ(read.result, 0);
  EXPECT_EQ(read.hex.substr(0, 8), "02040020") << read.hex;
  EXPECT_EQ(read.hex.substr(24), "0044444444") << read.hex;
  EXPECT_EQ(ElementHeld(), "44444444");
}

// A bulk reply that comes in pieces is gathered whole within one time-out;
// one that trickles past the time-out ends there, cut.
TEST_F(UsbRepliesE2E, BulkReplyInPiecesSharesOneTimeOut) {
  const int32_t seq = Start("bulk");
  ASSERT_GE(seq, 0);
  const Reply whole = Command(Z3R05(5, kVersion), seq);
  ASSERT_EQ(whole.result, 0);

  Faults({"split=3", "split_gap=200", "times=1"});
  const Reply pieces = Command(Z3R05(5, kVersion), seq, 5000);
  EXPECT_EQ(pieces.result, 0);
  EXPECT_EQ(pieces.messages, 1);
  EXPECT_EQ(pieces.hex, whole.hex);

  Faults({"split=8", "split_gap=1500", "times=1"});
  const auto started = Steady::now();
  const Reply trickle = Command(Z3R05(6, kVersion), seq, 2000);
  EXPECT_LT(Steady::now() - started, 2s + 3s);
  EXPECT_EQ(trickle.result, rc::IncompleteBulkReply);
  EXPECT_EQ(trickle.messages, 0);
}

// A reply whose length field announces more than it carries is refused on
// both USB paths: 288 when the announcement passes the 4096-byte reply
// limit, 283 when it is within it; the next command is answered.
TEST_F(UsbRepliesE2E, CutRepliesAreRefused) {
  struct Case {
    bool bulk;
    int announced;  // the length field's claim; the reply carries 5 bytes
    int32_t expected;
  };
  for (const Case& c :
       {Case{false, 5000, rc::ReplyTooLarge}, Case{false, 600, rc::IncompleteBulkReply},
        Case{true, 5000, rc::ReplyTooLarge}, Case{true, 600, rc::IncompleteBulkReply}}) {
    SCOPED_TRACE(std::string(c.bulk ? "bulk" : "control") + ", " + std::to_string(c.announced));
    const int32_t seq = Start(c.bulk ? "bulk" : "control");
    ASSERT_GE(seq, 0);
    const std::string oversized = "oversized_length=" + std::to_string(c.announced);
    Faults({oversized.c_str(), "times=1"});
    const Reply cut = Command(c.bulk ? Z3R05(7, kRead, kElement) : Z3R(kRead, kElement), seq, 1000);
    EXPECT_EQ(cut.result, c.expected);
    const Reply next = Command(c.bulk ? Z3R05(8, kRead, kElement) : Z3R(kRead, kElement), seq);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.messages, 1);
    TearDown();
    SetUp();
  }
}

// The phones whose test-command interface keeps its handle, and that
// interface's part of their paths.
struct KeptPhone {
  const char* layout;
  const char* marker;
};
constexpr KeptPhone kKeptPhones[] = {{"control", "mi_08"}, {"bulk", "mi_03"}};

std::string VersionFor(const KeptPhone& phone) {
  return std::string(phone.layout) == "bulk" ? Z3R05(1, kVersion) : Z3R(kVersion);
}

class KeptHandlesE2E : public UsbRepliesE2E {
 protected:
  // Starts the link with the phone behind the watching layer and has one
  // command answered; the slot.
  int32_t StartAnswered(const KeptPhone& phone) {
    const int32_t seq = Start(phone.layout, phone.marker);
    const Reply first = Command(VersionFor(phone), seq);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.messages, 1);
    return seq;
  }
  void Restart() {
    TearDown();
    SetUp();
  }
};

// Many commands share one handle of the interface, and the stop lets it go.
TEST_F(KeptHandlesE2E, OneHandleServesManyCommandsAndTheStopLetsItGo) {
  for (const KeptPhone& phone : kKeptPhones) {
    SCOPED_TRACE(phone.layout);
    const int32_t seq = StartAnswered(phone);
    for (int i = 0; i < 20; ++i) {
      const Reply reply = Command(VersionFor(phone), seq);
      ASSERT_EQ(reply.result, 0) << i;
      ASSERT_EQ(reply.messages, 1) << i;
    }
    EXPECT_EQ(watched_->Alive(), 1);
    ZenloStop();
    EXPECT_EQ(watched_->Alive(), 0);
    Restart();
  }
}

// A phone pulled out: once the link has seen its removal, no handle of its
// interface stays open.
TEST_F(KeptHandlesE2E, RemovalLetsTheHandleGo) {
  for (const KeptPhone& phone : kKeptPhones) {
    SCOPED_TRACE(phone.layout);
    StartAnswered(phone);
    ASSERT_EQ(watched_->Alive(), 1);
    ASSERT_TRUE(sim_->leave(0));
    sim_->waitForEvents();
    EXPECT_TRUE(testing::WaitFor([&] { return watched_->Alive() == 0; }));
    Restart();
  }
}

// The phone left and came back while its events were still on their way:
// the handle kept from before answers nothing, and the command goes on a
// handle opened for it. Gone for good, the command fails as a send to an
// interface that cannot be opened, and nothing of the phone is kept.
TEST_F(KeptHandlesE2E, StaleHandleIsReplacedBeforeTheEventsCome) {
  for (const KeptPhone& phone : kKeptPhones) {
    SCOPED_TRACE(phone.layout);
    const int32_t seq = StartAnswered(phone);
    watched_->HoldEvents(true);
    ASSERT_TRUE(sim_->leave(0));
    ASSERT_TRUE(sim_->arrive(0));
    sim_->waitForEvents();
    const Reply back = Command(VersionFor(phone), seq);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(back.messages, 1);
    EXPECT_EQ(watched_->Alive(), 1);

    ASSERT_TRUE(sim_->leave(0));
    sim_->waitForEvents();
    EXPECT_EQ(ZenloSendTestCmd(VersionFor(phone).c_str(), seq, SUID_TYPE_TEST_CMD), rc::OpenFailed);
    EXPECT_EQ(watched_->Alive(), 0);
    watched_->HoldEvents(false);
    Restart();
  }
}

// A reply held to the 4096-byte reply limit shows zeros past the bytes
// that came, however long the reply before it on the same thread was.
TEST_F(KeptHandlesE2E, ReplyHeldToTheLimitShowsNoEarlierBytes) {
  // 512 bytes of element 50, record 1.
  const std::string longElement = "0032000100000200";
  for (const KeptPhone& phone : kKeptPhones) {
    SCOPED_TRACE(phone.layout);
    const bool bulk = std::string(phone.layout) == "bulk";
    const int32_t seq = StartAnswered(phone);
    const Reply full =
        Command(bulk ? Z3R05(9, kRead, longElement) : Z3R(kRead, longElement), seq);
    ASSERT_EQ(full.result, 0) << full.hex;
    ASSERT_GE(full.length, 512) << full.hex;

    Faults({"oversized_length=5000", "times=1"});
    const Reply cut = Command(bulk ? Z3R05(10, kRead, kElement) : Z3R(kRead, kElement), seq, 1000);
    EXPECT_EQ(cut.result, rc::ReplyTooLarge);
    ASSERT_EQ(cut.length, 4096);
    ASSERT_EQ(cut.hex.size(), 8192u);
    // The cut reply carries its headers and five bytes; all after is zeros.
    EXPECT_EQ(cut.hex.find_first_not_of('0', 2 * 64), std::string::npos) << cut.hex.substr(0, 2200);
    Restart();
  }
}

}  // namespace
}  // namespace zenlo
