// The running link against simulated phones that come and go: a phone
// plugged in while the library runs gets its slots, is announced and shows
// in the tray; phones that arrive as a USB modem (on a real pseudo-terminal),
// a mass-storage, MTP or composite device are switched and then reached on
// their test-command interface; a modem beside a test-command interface
// carries AT commands; a phone pulled out during a transfer gives the
// transfer's failure code and leaves the table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "broadcast_log.h"
#include "corvel/notify/notify.h"
#include "corvel/sim/devices.h"
#include "support/link_test_kit.h"
#include "zenlo.h"
#include "hex/hex_text.h"
#include "instance/link_instance.h"

namespace zenlo {
namespace {

using namespace std::chrono_literals;
using testing::BroadcastLog;

// VERSION (opcode 0001) without data as the command library frames it for a
// control slot ("Z3R") and a bulk slot ("Z3R05").
constexpr const char* kVersionZ3R = "41020000080008000000000100000000";
constexpr const char* kVersionZ3R05 = "4102000008000C00000500010000000000000000";
constexpr const char* kNotFound = "Zenlo: Quorvane USB Device Not Found.";

struct Reply {
  int32_t result = -1;
  std::string hex;
  int32_t length = 0;
  int32_t messages = 0;
};

class PhonesWhileRunning : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-windows-e2e"};

  void SetUp() override {
    notifier = std::make_shared<corvel::notify::RecordingNotifier>();
    corvel::notify::install(notifier);
    CreateProcessInstance();
  }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
    sim.reset();
    corvel::notify::install(nullptr);
  }

  void Start(std::string_view layouts, int32_t modemSwitch) {
    corvel::sim::SimulatedDevicesOptions o;
    o.phones = *corvel::sim::parsePhoneLayouts(layouts);
    o.tciDir = SIM_TCI_DIR;
    o.removalDelay = 50ms;
    sim = std::make_shared<corvel::sim::SimulatedDevices>(o);
    UseDeviceBackend(sim);
    ASSERT_EQ(ZenloStart(modemSwitch, 0, 0, nullptr, 0, nullptr, 0), 0);
  }

  // Arrivals and switches of simulated phones take their time: a minute.
  template <typename F>
  static bool WaitFor(F done) {
    return testing::WaitFor(done, 60s, 20ms);
  }
  static std::string DeviceList(int32_t* result = nullptr) {
    char list[4096] = "";
    const int32_t r = ZenloGetDeviceList(list);
    if (result) *result = r;
    return list;
  }
  bool TipIs(const std::string& tip) {
    const auto tray = notifier->tray();
    return tray && tray->tip == tip;
  }
  // The slot of the first interface of a type.
  static int32_t Slot(int32_t type, int32_t* protocol = nullptr) {
    int32_t transport = 0;
    int32_t seq = -1;
    int32_t framing = 0;
    EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, type, 1, &framing), 0);
    if (protocol) *protocol = transport;
    return seq;
  }
  static Reply Receive(int32_t seq, int32_t timeOut, int32_t type = 8) {
    std::vector<char> buffer(20000, 0);
    Reply reply;
    reply.result =
        ZenloRecvTestCmd(buffer.data(), &reply.length, timeOut, &reply.messages, seq, type);
    reply.hex = buffer.data();
    return reply;
  }
  // VERSION on the first test-command interface, and its reply.
  static Reply Version() {
    int32_t protocol = 0;
    const int32_t seq = Slot(8, &protocol);
    const char* frame = protocol == SUID_DATA_BULK ? kVersionZ3R05 : kVersionZ3R;
    const int32_t sent = ZenloSendTestCmd(frame, seq, 8);
    if (sent != 0) return Reply{sent, "", 0, 0};
    Reply reply;
    for (int i = 0; i < 100; ++i) {
      reply = Receive(seq, 100);
      if (reply.result != 0 || reply.messages > 0) break;
    }
    return reply;
  }

  std::shared_ptr<corvel::notify::RecordingNotifier> notifier;
  std::shared_ptr<corvel::sim::SimulatedDevices> sim;
  BroadcastLog broadcasts;
};

TEST_F(PhonesWhileRunning, PluggingInAddsSlotsAnnouncesAndShowsInTheTray) {
  Start("control+absent", 0);
  ASSERT_TRUE(WaitFor([&] { return broadcasts.Count("WM_ZENLO_DEVICE_COUNT") > 0; }));
  EXPECT_TRUE(TipIs(kNotFound));
  int32_t result = 0;
  EXPECT_EQ(DeviceList(&result), "DEV_NONE");
  EXPECT_EQ(result, 271);

  broadcasts.Take();
  ASSERT_TRUE(sim->arrive(0));
  ASSERT_TRUE(WaitFor([&] { return broadcasts.Count("WM_ZENLO_TEST_CMD_READY") > 0; }));
  EXPECT_GE(broadcasts.Count("WM_ZENLO_DEVICE_ARRIVAL"), 3);
  EXPECT_TRUE(WaitFor([&] { return DeviceList() == "|DEV_6=1|DEV_7=1|DEV_8=1"; })) << DeviceList();
  // The next tick shows the test-command interface.
  EXPECT_TRUE(WaitFor([&] { return TipIs("Zenlo: Test Command Interface enabled. (1)"); }));
  const Reply reply = Version();
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);

  broadcasts.Take();
  ASSERT_TRUE(sim->leave(0));
  EXPECT_TRUE(WaitFor([&] {
    int32_t r = 0;
    DeviceList(&r);
    return r == 271;
  }));
  EXPECT_GE(broadcasts.Count("WM_ZENLO_DEVICE_REMOVAL"), 3);
  EXPECT_TRUE(WaitFor([&] { return TipIs(kNotFound); }));
  EXPECT_EQ(ZenloSendTestCmd(kVersionZ3R, 0, 8), 267);

  // And back again.
  ASSERT_TRUE(sim->arrive(0));
  EXPECT_TRUE(WaitFor([&] { return DeviceList() == "|DEV_6=1|DEV_7=1|DEV_8=1"; }));
  EXPECT_EQ(Version().result, 0);
}

// A phone that shows up in another configuration is switched, comes back
// with its test-command interface and answers there; whether it was there
// at the start (the start's enumeration switches it) or plugged in later
// (the device window switches it).
TEST_F(PhonesWhileRunning, PhonesInOtherConfigurationsAreSwitchedAndReached) {
  const char* layouts[] = {"bulk+modem",      "control+modem+absent", "control+msd",
                           "bulk+msd+absent", "control+mtp+absent",   "control+composite+absent"};
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    Start(layout, 0);
    broadcasts.Take();
    if (!sim->present(0)) {
      ASSERT_TRUE(sim->arrive(0));
    }
    EXPECT_TRUE(WaitFor([&] { return DeviceList().find("DEV_8=1") != std::string::npos; }))
        << DeviceList();
    EXPECT_TRUE(sim->inTestConfiguration(0));
    EXPECT_EQ(sim->switches(0), 1u);
    const Reply reply = Version();
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.messages, 1);
    EXPECT_TRUE(WaitFor([&] { return DeviceList() == "|DEV_6=1|DEV_7=1|DEV_8=1"; }))
        << "nothing of the first configuration is left: " << DeviceList();
    ZenloStop();
    UseDeviceBackend(nullptr);
    sim.reset();
  }
}

// The modem of a phone that has a test-command interface becomes a serial
// slot (whether the start switches modems or not) and carries AT commands.
TEST_F(PhonesWhileRunning, ModemBesideTheTestInterfaceCarriesAtCommands) {
  for (const int32_t modemSwitch : {0, 1}) {
    SCOPED_TRACE(modemSwitch);
    Start("control+modemport", modemSwitch);
    EXPECT_EQ(DeviceList(), "|DEV_6=1|DEV_7=1|DEV_8=1|DEV_255=1");
    int32_t protocol = 0;
    const int32_t seq = Slot(255, &protocol);
    EXPECT_EQ(protocol, SUID_DATA_MODEM);
    ASSERT_EQ(ZenloSendTestCmd("41542B43474D520D", seq, 255), 0);  // AT+CGMR CR
    const Reply reply = Receive(seq, 5000, 255);
    ASSERT_EQ(reply.result, 0);
    std::vector<char> text(reply.hex.begin(), reply.hex.end());
    text.push_back('\0');
    ASSERT_TRUE(HexTextToBinary(text.data(), static_cast<int32_t>(text.size())));
    const std::string answer(text.data(), static_cast<size_t>(reply.length));
    EXPECT_NE(answer.find("CORVEL_SIM"), std::string::npos) << answer;
    EXPECT_NE(answer.find("OK"), std::string::npos);
    EXPECT_EQ(sim->switches(0), 0u) << "a phone with test commands is not switched";
    ZenloStop();
    UseDeviceBackend(nullptr);
    sim.reset();
  }
}

// Pulled out while a reply is awaited: the receive ends with the failure of
// its transfer (1 control request failed, 2 bulk read failed), the phone's
// slots leave the table, and nothing else happens.
TEST_F(PhonesWhileRunning, PullingAPhoneDuringATransfer) {
  Start("control,bulk", 0);
  ASSERT_EQ(DeviceList(), "|DEV_6=2|DEV_7=2|DEV_8=2");
  struct Case {
    int phone;
    int nth;
    const char* frame;
    int32_t result;
  };
  for (const Case& c : {Case{1, 2, kVersionZ3R05, 2}, Case{0, 1, kVersionZ3R, 1}}) {
    SCOPED_TRACE(c.phone);
    int32_t transport = 0;
    int32_t seq = -1;
    int32_t framing = 0;
    ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, c.nth, &framing), 0);
    ASSERT_TRUE(sim->phone(static_cast<size_t>(c.phone)).faults().apply("no_answer"));
    ASSERT_EQ(ZenloSendTestCmd(c.frame, seq, 8), 0);
    const size_t polls = sim->statusPolls(static_cast<size_t>(c.phone));
    Reply reply;
    std::thread receiver([&] { reply = Receive(seq, 30000); });
    if (transport == SUID_DATA_BULK) {
      // The phone goes once the read waits inside the device.
      EXPECT_TRUE(WaitFor([&] { return sim->outstandingRequests() > 0; }));
    } else {
      // On a control interface a silent phone's receive is a series of
      // status polls with pauses between: the phone goes once the receive
      // has polled twice, so that it is past its first poll.
      EXPECT_TRUE(
          WaitFor([&] { return sim->statusPolls(static_cast<size_t>(c.phone)) >= polls + 2; }));
    }
    ASSERT_TRUE(sim->leave(static_cast<size_t>(c.phone)));
    receiver.join();
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.length, 0);
    EXPECT_EQ(reply.hex, "");
  }
  EXPECT_TRUE(WaitFor([&] {
    int32_t r = 0;
    DeviceList(&r);
    return r == 271;
  })) << DeviceList();
  EXPECT_EQ(ZenloSendTestCmd(kVersionZ3R, 0, 8), 267);
}

}  // namespace
}  // namespace zenlo
