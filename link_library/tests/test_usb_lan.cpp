// The USB LAN connection thread and its slots over a double of the device
// seam and real loopback sockets: the test-command slot is held for the
// thread while it connects, and an adapter whose DHCP server never becomes
// known (or names no address) is reached at the address it was given.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvel/sim/loopback_address.h"
#include "corvel/settings/settings.h"
#include "support/link_test_kit.h"
#include "zenlo.h"
#include "corvel/devices/fake_backend.h"
#include "instance/link_instance.h"
#include "results/link_errors.h"
#include "usb_lan/usb_lan.h"

namespace zenlo {
namespace {

using namespace std::chrono_literals;
using corvel::devices::testing::FakeBackend;

constexpr const char* kAdapterGuid = "{0a1b2c3d-0000-4000-8000-00000000a0a0}";

std::string AdapterPath(const char* pid) {
  return std::string("\\\\?\\usb#vid_2e5a&pid_") + pid + "&mi_00#6&2a&0&0000#" +
         std::string(kNetworkClass) + "\\" + kAdapterGuid;
}

TEST(UsbLanSlots, AReservedSlotIsFilledInPlaceOrFoundGone) {
  SUI sui(std::make_shared<FakeBackend>());
  SUID adapter;
  adapter.path.Assign(AdapterPath("4d30").c_str());
  adapter.ParseDevicePath();
  int32_t reserved = -1;
  ASSERT_EQ(sui.ReserveSlot(adapter, &reserved), 0);
  EXPECT_EQ(sui.StoredCount(), 1);
  EXPECT_EQ(sui.TypeCount(0), 0);

  // What arrives while the phone is being connected goes elsewhere.
  SUID arrival;
  arrival.type = SUID_TYPE_TEST_CMD;
  arrival.path.Assign("\\\\?\\usb#vid_2e5a&pid_a0b1&mi_08#7&1&0&0008#{phone}");
  int32_t other = -1;
  ASSERT_EQ(sui.StoreRecord(arrival, &other), 0);
  EXPECT_NE(other, reserved);

  // A type-48 slot counts as a test-command interface.
  EXPECT_TRUE(sui.FillReservedSlot(static_cast<uint32_t>(reserved), [](SUID& s) {
    s.type = SUID_TYPE_LAN_TEST_CMD;
    return SUID_TYPE_TEST_CMD;
  }));
  EXPECT_EQ(sui.TypeCount(SUID_TYPE_TEST_CMD), 2);
  SUID copy;
  sui.GetSuidByType(&copy, 0, static_cast<uint32_t>(other));
  EXPECT_TRUE(copy.SamePath(arrival));
  // Once filled it is an ordinary slot: neither filled again nor given back.
  EXPECT_FALSE(sui.FillReservedSlot(static_cast<uint32_t>(reserved), [](SUID&) { return 8; }));
  sui.ReleaseReservedSlot(static_cast<uint32_t>(reserved));
  EXPECT_EQ(sui.GetSuidByType(nullptr, SUID_TYPE_LAN_TEST_CMD, kFirstOfType), 1);

  // The adapter leaves while a second reservation waits for its phone.
  int32_t second = -1;
  ASSERT_EQ(sui.ReserveSlot(adapter, &second), 0);
  SUID removal = adapter;
  removal.eventKind = kEventRemoval;
  ASSERT_EQ(sui.HandleDeviceEvent(&removal), 0);
  EXPECT_FALSE(sui.FillReservedSlot(static_cast<uint32_t>(second), [](SUID&) { return 8; }));
  EXPECT_EQ(sui.StoredCount(), 1);
}

class UsbLanLink : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-lanlink"};

  void SetUp() override {
    backend_ = std::make_shared<FakeBackend>();
    UseDeviceBackend(backend_);
    CreateProcessInstance();
  }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
    if (listener_ >= 0) ::close(listener_);
  }

  // A phone port that takes connections (the system completes them).
  std::string Listen(const std::string& address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    return std::to_string(ntohs(a.sin_port));
  }

  std::shared_ptr<FakeBackend> backend_;
  int listener_ = -1;
};

TEST_F(UsbLanLink, WithoutALeaseTheGivenAddressServes) {
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  // No adapter yet: no thread.
  EXPECT_EQ(Instance()->LanThreadRunning.load(), 0);
  EXPECT_FALSE(Instance()->LanThread.joinable());

  const std::string address = corvel::sim::ownLoopbackAddress();
  const std::string port = Listen(address);
  auto adapter = backend_->add(std::string(kNetworkClass), AdapterPath("4d30"), false, 0, "");
  adapter->properties[kPropMfg] = "Another Maker";
  // The DHCP server's value names no address: it is not used.
  corvel::settings::registry().set(std::string("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                                               "Services\\") +
                                       kAdapterGuid + "\\Parameters\\Tcpip",
                                   "DhcpServer", "10.0.0.1 & reboot");

  ASSERT_EQ(ZenloAddBLANIntfc(address.c_str(), port.c_str(), 0), 0);
  EXPECT_EQ(Instance()->LanMode.load(), kLanModeDhcp);
  SocketEndpoint modem;
  ASSERT_TRUE(Instance()->Sui()->GetEndpoint(kEndpointDhcpModem, &modem));
  EXPECT_EQ(modem.ip.Str(), address);
  EXPECT_EQ(modem.port, kLanModemPort);

  int32_t transport = 0;
  int32_t seq = -1;
  int32_t framing = -1;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until &&
         (ZenloGetUSBTransport(&transport, &seq, SUID_TYPE_TEST_CMD, 1, &framing) != 0 ||
          transport != SUID_DATA_SOCK)) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(transport, SUID_DATA_SOCK);
  EXPECT_EQ(framing, SUID_FRAME_HDR12);
  char ip[16] = "";
  char peerPort[10] = "";
  ASSERT_EQ(ZenloGetCurrentBLANInfo(ip, peerPort, seq), 0);
  EXPECT_EQ(std::string(ip), address);
  EXPECT_EQ(std::string(peerPort), port);
}

}  // namespace
}  // namespace zenlo
