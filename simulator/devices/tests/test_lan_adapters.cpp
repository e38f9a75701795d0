// USB LAN phones of the simulated backend, seen as the link library sees
// them: network adapters and the USB hub their ports sit on, answered
// request by request, and the phone's TCP ports on its loopback address,
// which close when the phone is pulled and open again when it returns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/devices/wire.h"
#include "corvel/sim/devices.h"

using namespace corvel;
using namespace corvel::devices;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t kVendor = 0x2E5A;
constexpr auto kLong = 20s;
constexpr std::string_view kHubClass = classes::UsbHub;

std::string ownAddress(int n) {
  const int pid = ::getpid();
  return "127." + std::to_string(140 + n) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(1 + pid % 254);
}

std::shared_ptr<sim::SimulatedDevices> makeSim(const std::string& layouts) {
  sim::SimulatedDevicesOptions o;
  std::string error;
  auto phones = sim::parsePhoneLayouts(layouts, &error);
  EXPECT_TRUE(phones) << error;
  o.phones = phones.value_or(std::vector<sim::SimPhoneLayout>{});
  o.tciDir = SIM_TCI_DIR;
  o.vendorId = kVendor;
  return std::make_shared<sim::SimulatedDevices>(o);
}

// One hub request with the port number in front, as the hub walk makes it
// (request and reply share the buffer).
Bytes hubRequest(DeviceHandle& hub, uint32_t code, uint32_t port, std::size_t size,
                 const Bytes& tail = {}) {
  Bytes buffer(size, 0);
  for (int i = 0; i < 4; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<uint8_t>(port >> (8 * i));
  std::copy(tail.begin(), tail.end(), buffer.begin() + 4);
  const auto r = hub.request(code, buffer, buffer, 5s);
  if (r.status != IoStatus::Ok) return {};
  buffer.resize(r.bytesReturned);
  return buffer;
}

uint32_t le32(const Bytes& b, std::size_t at) {
  return at + 4 > b.size() ? 0 : b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

std::string utf16(const Bytes& b, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i + 1 < b.size() && (b[i] || b[i + 1]); i += 2) s.push_back(static_cast<char>(b[i]));
  return s;
}

// A client socket to ADDRESS:port; -1 when refused.
int connectTo(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until `n` bytes came or it closed; empty on time-out.
Bytes readSome(int fd, std::size_t n) {
  Bytes got;
  pollfd p{fd, POLLIN, 0};
  while (got.size() < n && ::poll(&p, 1, 20000) == 1) {
    uint8_t buffer[512];
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) break;
    got.insert(got.end(), buffer, buffer + r);
  }
  return got;
}

TEST(SimLanAdapters, LayoutsOfUsbLanPhones) {
  auto ok = sim::parsePhoneLayouts("lan, lan=127.1.2.3+dhcp+h8+external+absent");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].kind, sim::SimPhoneKind::Lan);
  EXPECT_TRUE((*ok)[0].lanAddress.empty());
  EXPECT_EQ((*ok)[1].lanAddress, "127.1.2.3");
  EXPECT_TRUE((*ok)[1].lanDhcp && (*ok)[1].lanEightByteHeaders && (*ok)[1].lanExternal);
  EXPECT_FALSE((*ok)[1].present);
  // Only loopback addresses, and the LAN words only on LAN phones.
  for (const char* bad : {"lan=10.0.0.1", "lan=0.0.0.0", "lan=127.0.0.300", "lan=localhost",
                          "control+dhcp", "lan+serial"}) {
    std::string error;
    EXPECT_FALSE(sim::parsePhoneLayouts(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimLanAdapters, HubPortsTellTheAdaptersAndTheirAddresses) {
  const std::string first = ownAddress(0);
  const std::string second = ownAddress(1);
  auto sim = makeSim("lan=" + first + ",lan=" + second + "+dhcp+h8+external,control");

  auto adapter = sim->interfaceAt(classes::Network, 0);
  ASSERT_TRUE(adapter);
  EXPECT_NE(adapter->path.find("vid_2e5a&pid_4d30&mi_00#"), std::string::npos) << adapter->path;
  EXPECT_NE(adapter->path.find(std::string(classes::Network) + "\\{"), std::string::npos);
  EXPECT_EQ(adapter->properties[0], "Quorvane");
  EXPECT_EQ(adapter->properties[4].rfind("{4d36e972-e325-11ce-bfc1-08002be10318}\\", 0), 0u);
  auto other = sim->interfaceAt(classes::Network, 1);
  ASSERT_TRUE(other);
  EXPECT_NE(other->path.find("pid_7001"), std::string::npos);
  EXPECT_EQ(other->properties[0].find("Quorvane"), std::string::npos);
  EXPECT_FALSE(sim->interfaceAt(classes::Network, 2));
  // The USB phone keeps its own interfaces; the LAN phones have none there.
  EXPECT_TRUE(sim->interfaceAt(classes::Phone, 0));

  auto hubInfo = sim->interfaceAt(kHubClass, 0);
  ASSERT_TRUE(hubInfo);
  EXPECT_FALSE(sim->interfaceAt(kHubClass, 1));
  auto hub = sim->open(hubInfo->path);
  ASSERT_TRUE(hub);

  const Bytes node = hubRequest(*hub, requests::HubNodeInformation, 0, 76);
  ASSERT_GT(node.size(), 6u);
  EXPECT_EQ(node[6], 2);  // ports

  const std::string addresses[] = {first, second};
  const std::string drivers[] = {adapter->properties[4], other->properties[4]};
  for (uint32_t port = 1; port <= 2; ++port) {
    for (uint32_t code : {requests::HubNodeConnectionInformation,
                          requests::HubNodeConnectionInformationEx}) {
      const Bytes info = hubRequest(*hub, code, port, 376);
      EXPECT_EQ(le32(info, 31), 1u);                   // connected
      EXPECT_EQ(info[12] | (info[13] << 8), kVendor);  // idVendor
      EXPECT_EQ(le32(info, 27), 3u);                   // open pipes
    }
    // The driver key's length first, then the key: the adapter's DRIVER.
    const Bytes head = hubRequest(*hub, requests::HubNodeConnectionDriverKeyName, port, 10);
    ASSERT_EQ(head.size(), 10u);
    const Bytes key =
        hubRequest(*hub, requests::HubNodeConnectionDriverKeyName, port, le32(head, 4));
    EXPECT_EQ(utf16(key, 8), drivers[port - 1]);
    // String descriptor 1 names the phone's address.
    const Bytes text = hubRequest(*hub, requests::HubDescriptorFromNodeConnection, port, 269,
                                  {0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0xFF, 0x00});
    ASSERT_GT(text.size(), 14u);
    EXPECT_EQ(text[13], 0x03);
    EXPECT_EQ(utf16(text, 14), "IP=" + addresses[port - 1]);
  }
  EXPECT_TRUE(hubRequest(*hub, requests::HubNodeConnectionInformation, 3, 376).empty());

  // An unplugged phone leaves its port empty and its adapter gone.
  ASSERT_TRUE(sim->leave(1));
  EXPECT_EQ(le32(hubRequest(*hub, requests::HubNodeConnectionInformation, 2, 376), 31), 0u);
  EXPECT_TRUE(hubRequest(*hub, requests::HubDescriptorFromNodeConnection, 2, 269,
                         {0x80, 0x06, 0x01, 0x03, 0x09, 0x04, 0xFF, 0x00})
                  .empty());
  EXPECT_FALSE(sim->interfaceAt(classes::Network, 1));
}

TEST(SimLanAdapters, PortsListenWhileThePhoneIsPluggedIn) {
  const std::string address = ownAddress(2);
  const std::string external = ownAddress(3);
  auto sim = makeSim("lan=" + address + ",lan=" + external + "+external");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DeviceEvent> events;
  auto subscription = sim->subscribe([&](const DeviceEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    changed.notify_all();
  });

  int fd = connectTo(address, 11000);
  ASSERT_GE(fd, 0);
  // VERSION as a "Z3R05" frame: the 12-byte reply header echoes it.
  const Bytes version = {0x00, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::send(fd, version.data(), version.size(), 0), 12);
  const Bytes reply = readSome(fd, 12);
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply[1], 0x05);
  EXPECT_EQ(reply[3], 0x01);
  // The phone that runs elsewhere has no ports here.
  EXPECT_EQ(connectTo(external, 11000), -1);

  ASSERT_TRUE(sim->leave(0));
  // The connection ends with the phone, and the ports close.
  EXPECT_TRUE(readSome(fd, 1).empty());
  ::close(fd);
  EXPECT_EQ(connectTo(address, 11000), -1);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kLong, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].kind, DeviceEvent::Kind::Removal);
    EXPECT_EQ(events[0].classGuid, classes::Network);
    EXPECT_EQ(events[0].path, sim->interfacesOf(0).back().path);
  }

  ASSERT_TRUE(sim->arrive(0));
  fd = connectTo(address, 11008);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kLong, [&] { return events.size() >= 2; }));
  EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Arrival);
}

}  // namespace
