// The exports of libZenlo.so end to end against the simulated phones of the
// device seam: a phone on control transfers and one on bulk transfers
// ("control,bulk"), driven as the command library drives them, with the
// phones' fault switches for silence, oversized length fields and removal.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/sim/control.h"
#include "support/link_test_kit.h"
#include "zenlo.h"

namespace {

// VERSION (opcode 0001) without data, as the command library frames it for
// USB: "Z3R" with its 8-byte header, and "Z3R05" with sequence 05.
constexpr const char* kVersionZ3R = "41020000080008000000000100000000";
constexpr const char* kVersionZ3R05 = "4102000008000C00000500010000000000000000";

constexpr int kControlPhone = 0;
constexpr int kBulkPhone = 1;

struct SimHooks {
  decltype(&CorvelSimPhoneFault) fault = nullptr;
  decltype(&CorvelSimPhoneArrive) arrive = nullptr;
  decltype(&CorvelSimPhoneLeave) leave = nullptr;
  decltype(&CorvelSimOpenHandles) openHandles = nullptr;
  decltype(&CorvelSimOutstandingRequests) outstanding = nullptr;
};

// The entries of the simulated phones that the start loaded, bound by name
// as a host binds them.
SimHooks Hooks() {
  static SimHooks hooks = [] {
    SimHooks h;
    void* lib = ::dlopen(ZENLO_BIN_DIR "/" CORVEL_SIM_DEVICES_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return h;
    h.fault = reinterpret_cast<decltype(h.fault)>(::dlsym(lib, "CorvelSimPhoneFault"));
    h.arrive = reinterpret_cast<decltype(h.arrive)>(::dlsym(lib, "CorvelSimPhoneArrive"));
    h.leave = reinterpret_cast<decltype(h.leave)>(::dlsym(lib, "CorvelSimPhoneLeave"));
    h.openHandles = reinterpret_cast<decltype(h.openHandles)>(::dlsym(lib, "CorvelSimOpenHandles"));
    h.outstanding =
        reinterpret_cast<decltype(h.outstanding)>(::dlsym(lib, "CorvelSimOutstandingRequests"));
    return h;
  }();
  return hooks;
}

struct Reply {
  int32_t result;
  std::string hex;
  int32_t length;
  int32_t messages;
};

class ZenloExportsE2E : public ::testing::Test {
 protected:
  // The suite's scratch folder and the simulated backend's settings, for
  // the whole suite and restored after it.
  struct SuiteEnvironment {
    zenlo::testing::LinkScratch scratch{"zenlo-e2e"};
    corvel::testing::ScopedEnv backend{"ZENLO_DEVICE_BACKEND", "simulated"};
    corvel::testing::ScopedEnv phones{"ZENLO_SIM_PHONES", "control,bulk"};
    corvel::testing::ScopedEnv state{"ZENLO_SIM_STATE", std::nullopt};
  };
  static std::unique_ptr<SuiteEnvironment>& Environment() {
    static std::unique_ptr<SuiteEnvironment> environment;
    return environment;
  }
  static void SetUpTestSuite() { Environment() = std::make_unique<SuiteEnvironment>(); }
  static void TearDownTestSuite() { Environment().reset(); }

  void SetUp() override {
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_NE(Hooks().fault, nullptr) << "the simulated backend is loaded by the start";
  }
  void TearDown() override {
    if (Hooks().fault && Hooks().arrive) {
      for (const int phone : {kControlPhone, kBulkPhone}) {
        Hooks().fault(phone, "clear");
        Hooks().arrive(phone);
      }
    }
    ZenloStop();
  }

  // The slot of the n-th test-command interface (1 control, 2 bulk).
  int32_t Slot(int32_t nth, int32_t* protocol = nullptr) {
    int32_t transport = 0;
    int32_t seq = 0;
    int32_t framing = 0;
    EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, nth, &framing), 0);
    if (protocol) *protocol = framing;
    return seq;
  }

  static Reply Receive(int32_t seq, int32_t timeOut) {
    std::vector<char> buffer(30000, 'x');
    int32_t length = -1;
    int32_t messages = -1;
    const int32_t r = ZenloRecvTestCmd(buffer.data(), &length, timeOut, &messages, seq, 8);
    return {r, std::string(buffer.data(), strnlen(buffer.data(), buffer.size())), length, messages};
  }

  // Polls as the command library does until a message has arrived.
  static Reply Collect(int32_t seq) {
    Reply reply{};
    for (int i = 0; i < 100; ++i) {
      reply = Receive(seq, 100);
      if (reply.result != 0 || reply.messages > 0) break;
    }
    return reply;
  }
};

TEST_F(ZenloExportsE2E, DeviceListAndTransports) {
  char list[4096] = "";
  ASSERT_EQ(ZenloGetDeviceList(list), 0);
  EXPECT_STREQ(list, "|DEV_6=2|DEV_7=2|DEV_8=2");

  int32_t transport = 0;
  int32_t seq = 0;
  int32_t framing = 0;
  ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &framing), 0);
  EXPECT_EQ(transport, 0);  // control
  EXPECT_EQ(framing, 0);    // 8-byte header
  ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 2, &framing), 0);
  EXPECT_EQ(transport, 2);  // bulk
  EXPECT_EQ(framing, 1);    // 12-byte header
  ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 6, 1, &framing), 0);
  EXPECT_EQ(framing, 4);  // MCU datalog

  char text[256];
  ASSERT_EQ(ZenloGetDevStringDescr(Slot(1), text, 4), 0);
  EXPECT_STREQ(text, "Quorvane Test Command");
}

TEST_F(ZenloExportsE2E, Z3RCommandOverControl) {
  const int32_t seq = Slot(1);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R, seq, 8), 0);
  const Reply reply = Collect(seq);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);
  ASSERT_GT(reply.length, 4 + 6 + 8);
  EXPECT_EQ(reply.hex.size(), 2u * static_cast<size_t>(reply.length));
  // After the driver's header and the reply-message marker, the 8-byte
  // header answers opcode 001 with data (response nibble 8).
  EXPECT_EQ(reply.hex.substr(8, 12), "010000000000");
  EXPECT_EQ(reply.hex.substr(20, 8), "00008001");
  char time[32];
  EXPECT_EQ(ZenloGetTCExecTime(time), 0);
}

TEST_F(ZenloExportsE2E, Z3R05CommandOverBulk) {
  int32_t framing = 0;
  const int32_t seq = Slot(2, &framing);
  ASSERT_EQ(framing, 1);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, seq, 48), 0);
  const Reply reply = Collect(seq);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);
  ASSERT_GT(reply.length, 12);
  // The 12-byte header: data present, the sequence echoed, the opcode.
  EXPECT_EQ(reply.hex.substr(0, 8), "02050001");
}

TEST_F(ZenloExportsE2E, PhoneThatNeverAnswers) {
  Hooks().fault(kControlPhone, "no_answer");
  Hooks().fault(kBulkPhone, "no_answer");
  const int32_t control = Slot(1);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R, control, 8), 0);
  Reply reply = Receive(control, 200);
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 0);
  EXPECT_EQ(reply.length, 0);
  EXPECT_EQ(reply.hex, "");

  const int32_t bulk = Slot(2);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, bulk, 8), 0);
  reply = Receive(bulk, 200);
  EXPECT_EQ(reply.result, 14);  // bulk read time-out
  EXPECT_EQ(reply.length, 0);

  // Once the phones answer again, so does the link.
  Hooks().fault(kControlPhone, "clear");
  Hooks().fault(kBulkPhone, "clear");
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R, control, 8), 0);
  EXPECT_EQ(Collect(control).messages, 1);
}

TEST_F(ZenloExportsE2E, OversizedLengthFieldsStayInsideTheBuffer) {
  for (const int phone : {kControlPhone, kBulkPhone}) {
    ASSERT_EQ(Hooks().fault(phone, "oversized_length=60000"), 0);
    ASSERT_EQ(Hooks().fault(phone, "times=1"), 0);
    const int32_t seq = Slot(phone == kControlPhone ? 1 : 2);
    ASSERT_EQ(ZenloSendTestCmd(phone == kControlPhone ? kVersionZ3R : kVersionZ3R05, seq, 8), 0);
    const Reply reply = Collect(seq);
    EXPECT_TRUE(reply.result == 0 || reply.result == 288) << reply.result;
    EXPECT_LE(reply.length, 4096);
    EXPECT_EQ(reply.hex.size(), 2u * static_cast<size_t>(std::max(0, reply.length)));
    // Nothing of the long reply is left to spoil the next one.
    ASSERT_EQ(ZenloSendTestCmd(phone == kControlPhone ? kVersionZ3R : kVersionZ3R05, seq, 8), 0);
    const Reply next = Collect(seq);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.messages, 1);
  }
}

TEST_F(ZenloExportsE2E, RemovalDuringATransfer) {
  for (const int phone : {kControlPhone, kBulkPhone}) {
    const int32_t seq = Slot(phone == kControlPhone ? 1 : 2);
    ASSERT_EQ(Hooks().fault(phone, "remove"), 0);
    ASSERT_EQ(ZenloSendTestCmd(phone == kControlPhone ? kVersionZ3R : kVersionZ3R05, seq, 8), 0);
    const Reply reply = Receive(seq, 20000);
    EXPECT_NE(reply.result, 0) << phone;
    EXPECT_EQ(reply.length, 0);
    EXPECT_EQ(reply.hex, "");
    Hooks().fault(phone, "clear");
    Hooks().arrive(phone);
  }
}

TEST_F(ZenloExportsE2E, StopEndsAWaitingReceive) {
  ASSERT_NE(Hooks().outstanding, nullptr);
  Hooks().fault(kBulkPhone, "no_answer");
  const int32_t seq = Slot(2);
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, seq, 8), 0);
  Reply reply{};
  std::thread receiver([&] { reply = Receive(seq, 60000); });
  // The stop comes once the receive waits inside the device.
  EXPECT_TRUE(zenlo::testing::WaitFor([] { return Hooks().outstanding() > 0; }));
  EXPECT_EQ(ZenloStop(), 0);
  receiver.join();
  EXPECT_NE(reply.result, 0);
  char list[4096];
  EXPECT_EQ(ZenloGetDeviceList(list), 257);
  EXPECT_STREQ(list, "DEV_NONE");
}

// Commands keep their interface open from one to the next. A thread that
// sent some and then idles keeps none open (nor the layer alive) once the
// table lets go of it: when its phone leaves, and when the link stops.
TEST_F(ZenloExportsE2E, AnIdleThreadThatSentCommandsKeepsNoInterfaceOpenAfterAChange) {
  ASSERT_NE(Hooks().openHandles, nullptr);
  struct Case {
    const char* name;
    void (*change)();
    int open;  // interfaces still open after it: the table's own
  };
  const Case cases[] = {
      {"the link stops", [] { EXPECT_EQ(ZenloStop(), 0); }, 0},
      {"the bulk phone leaves", [] { Hooks().leave(kBulkPhone); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started afresh after the stop (a second start changes nothing).
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_TRUE(zenlo::testing::WaitFor([] {
      int32_t transport = 0;
      int32_t seq = -1;
      int32_t framing = 0;
      return ZenloGetUSBTransport(&transport, &seq, 8, 2, &framing) == 0 && seq >= 0;
    }));
    std::mutex mutex;
    std::condition_variable changed;
    bool sent = false;
    bool done = false;
    std::thread sender([&] {
      for (const auto& [nth, frame] : {std::pair{1, kVersionZ3R}, std::pair{2, kVersionZ3R05}}) {
        const int32_t seq = Slot(nth);
        EXPECT_EQ(ZenloSendTestCmd(frame, seq, 8), 0);
        EXPECT_EQ(Collect(seq).messages, 1);
      }
      std::unique_lock lock(mutex);
      sent = true;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return sent; });
    }
    EXPECT_EQ(Hooks().openHandles(), 2);
    c.change();
    // A removal reaches the table a little later.
    EXPECT_TRUE(zenlo::testing::WaitFor([&] { return Hooks().openHandles() == c.open; }))
        << Hooks().openHandles();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    sender.join();
  }
}

}  // namespace
