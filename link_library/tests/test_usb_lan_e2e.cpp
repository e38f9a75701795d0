// USB LAN phones end to end: the simulated backend shows each phone as a
// network adapter on a port of a USB hub whose string descriptor carries the
// phone's loopback address, and runs the phone's TCP ports there. The link
// finds the adapter, connects the phone's ports over real sockets and
// carries test commands through ZenloSendTestCmd / ZenloRecvTestCmd; the
// phone's fault switches split, cut and drop its replies.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvel/sim/loopback_address.h"
#include "corvel/settings/settings.h"
#include "corvel/sim/devices.h"
#include "support/link_test_kit.h"
#include "zenlo.h"
#include "instance/link_instance.h"
#include "results/link_errors.h"
#include "usb_lan/tcp_connection.h"
#include "usb_lan/usb_lan.h"

namespace zenlo {
namespace {

using namespace std::chrono_literals;

constexpr auto kArrives = 20s;  // for what must come
// VERSION (opcode 0001) as the command library sends it on a socket: the
// USB set-up packet is left out. "Z3R05" with sequence 05, and "Z3R".
constexpr const char* kVersionZ3R05 = "000500010000000000000000";
constexpr const char* kVersionZ3R = "0000000100000000";

// An address of 127.0.0.0/8 of this process alone, so that tests running at
// the same time keep the phone's standard ports.
struct Reply {
  int32_t result;
  std::string hex;
  int32_t length;
  int32_t messages;
};

class UsbLanE2E : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-lan"};

  void SetUp() override {
    address_ = corvel::sim::ownLoopbackAddress();
    CreateProcessInstance();
  }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
    sim_.reset();
  }

  // `beforeStart` runs once the phones exist.
  void Start(const std::string& layouts, const std::function<void()>& beforeStart = {}) {
    corvel::sim::SimulatedDevicesOptions options;
    std::string error;
    auto phones = corvel::sim::parsePhoneLayouts(layouts, &error);
    ASSERT_TRUE(phones) << error;
    options.phones = *phones;
    options.tciDir = ZENLO_BIN_DIR;
    sim_ = std::make_shared<corvel::sim::SimulatedDevices>(options);
    UseDeviceBackend(sim_);
    if (beforeStart) beforeStart();
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  }

  // The slot of the nth socket slot of `type`, once there is one.
  static int32_t WaitForSocketSlot(int32_t type, int32_t nth = 1, int32_t* framing = nullptr) {
    const auto until = std::chrono::steady_clock::now() + kArrives;
    while (std::chrono::steady_clock::now() < until) {
      int32_t found = -1;
      int32_t seen = 0;
      if (const auto sui = Instance()->Sui()) {
        sui->ScanSlots([&](size_t index, const SUID& slot) {
          if (slot.type != type || slot.dataProtocol != SUID_DATA_SOCK || ++seen < nth) {
            return false;
          }
          found = static_cast<int32_t>(index);
          if (framing) *framing = slot.framing;
          return true;
        });
      }
      if (found >= 0) return found;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no socket slot of type " << type;
    return -1;
  }

  // What the connection of a socket slot holds that no receive has taken.
  static size_t BytesWaiting(int32_t seq) {
    std::shared_ptr<SocketLink> socket;
    Instance()->Sui()->WithSlot(static_cast<uint32_t>(seq),
                                [&](SUID& slot) { socket = slot.socket; });
    const auto* connection = dynamic_cast<const TcpConnection*>(socket.get());
    return connection ? connection->BytesWaiting() : 0;
  }

  static Reply Receive(int32_t seq, int32_t type, int32_t timeOut = 20000) {
    std::vector<char> buffer(30000, 'x');
    int32_t length = -1;
    int32_t messages = -1;
    const int32_t r = ZenloRecvTestCmd(buffer.data(), &length, timeOut, &messages, seq, type);
    return {r, std::string(buffer.data(), strnlen(buffer.data(), buffer.size())), length, messages};
  }

  static Reply Command(const char* hex, int32_t seq, int32_t type = SUID_TYPE_TEST_CMD) {
    const int32_t sent = ZenloSendTestCmd(hex, seq, type);
    if (sent != 0) return {sent, "", 0, 0};
    return Receive(seq, type);
  }

  bool Fault(const char* fault) { return sim_->phone(0).faults().apply(fault); }

  // Starts with one phone at this test's address; its test-command slot.
  int32_t StartAtTestSlot() {
    Start("lan=" + address_);
    return WaitForSocketSlot(SUID_TYPE_TEST_CMD);
  }

  // VERSION with sequence 07 is answered with its own reply.
  static void ExpectAnswered(int32_t seq) {
    const Reply next = Command("000700010000000000000000", seq);
    ASSERT_EQ(next.result, 0);
    EXPECT_EQ(next.hex.substr(0, 8), "02070001") << next.hex;
  }

  // The next reply comes in `pieces` pieces `gapMs` apart.
  void Trickle(unsigned pieces, unsigned gapMs = 900) {
    sim_->phone(0).faults().clear();
    ASSERT_TRUE(Fault(("split=" + std::to_string(pieces)).c_str()));
    ASSERT_TRUE(Fault(("split_gap=" + std::to_string(gapMs)).c_str()));
    ASSERT_TRUE(Fault("times=1"));
  }

  // The registry value with which the computer's DHCP client names the
  // server that leased the adapter its address.
  void LeaseFrom(const std::string& server) {
    const auto adapter = sim_->interfacesOf(0).back().path;
    const auto guid = adapter.substr(adapter.find("\\{") + 1);
    corvel::settings::registry().set(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + guid + "\\Parameters\\Tcpip",
        "DhcpServer", server);
  }

  std::string address_;
  std::shared_ptr<corvel::sim::SimulatedDevices> sim_;
};

TEST_F(UsbLanE2E, AdapterOfTheMakerIsFoundThroughItsHubPort) {
  Start("lan=" + address_);
  int32_t framing = -1;
  const int32_t seq = WaitForSocketSlot(SUID_TYPE_TEST_CMD, 1, &framing);
  ASSERT_GE(seq, 0);
  EXPECT_EQ(framing, SUID_FRAME_HDR12);
  EXPECT_EQ(Instance()->LanMode.load(), kLanModeQuorvane);
  EXPECT_EQ(Instance()->DeviceIp(), address_);

  const Reply reply = Command(kVersionZ3R05, seq);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);
  // The 12-byte header: data present, the sequence echoed, the opcode, and
  // the data length that the reply carries.
  ASSERT_GT(reply.length, 12);
  EXPECT_EQ(reply.hex.substr(0, 8), "02050001");
  EXPECT_EQ(std::stoul(reply.hex.substr(16, 8), nullptr, 16) + 12,
            static_cast<unsigned long>(reply.length));

  char ip[16] = "";
  char port[10] = "";
  ASSERT_EQ(ZenloGetCurrentBLANInfo(ip, port, seq), 0);
  EXPECT_EQ(std::string(ip), address_);
  EXPECT_STREQ(port, "11000");
  EXPECT_EQ(ZenloGetCurrentBLANInfo(ip, port, seq + 50), rc::NoTestInterface);
  EXPECT_STREQ(ip, "0.0.0.0");
  EXPECT_STREQ(port, "-1");
  EXPECT_EQ(ZenloGetCurrentBLANInfo(nullptr, port, seq), rc::NullPointer);

  // The datalog ports follow the test-command port.
  EXPECT_GE(WaitForSocketSlot(SUID_TYPE_MCU_LOG), 0);
  EXPECT_GE(WaitForSocketSlot(SUID_TYPE_DSP_LOG), 0);
}

TEST_F(UsbLanE2E, RepliesThatComeSplitCutOrNotAtAll) {
  Start("lan=" + address_);
  const int32_t seq = WaitForSocketSlot(SUID_TYPE_TEST_CMD);
  ASSERT_GE(seq, 0);
  const Reply whole = Command(kVersionZ3R05, seq);
  ASSERT_EQ(whole.result, 0);

  // A reply in three pieces is gathered whole.
  ASSERT_TRUE(Fault("split=3"));
  EXPECT_EQ(Command(kVersionZ3R05, seq).hex, whole.hex);

  // A phone that drops the connection instead of answering: the receive
  // fails at once, and the next command connects again.
  sim_->phone(0).faults().clear();
  ASSERT_TRUE(Fault("close"));
  ASSERT_TRUE(Fault("times=1"));
  const Reply dropped = Command(kVersionZ3R05, seq);
  EXPECT_EQ(dropped.result, rc::SocketReceiveFailed);
  EXPECT_EQ(dropped.length, 0);
  EXPECT_EQ(Command(kVersionZ3R05, seq).hex, whole.hex);

  // A reply whose length field promises more than comes: the rest is
  // awaited until the phone goes away, and then the receive fails.
  sim_->phone(0).faults().clear();
  ASSERT_TRUE(Fault("oversized_length=3000"));
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, seq, SUID_TYPE_TEST_CMD), 0);
  auto receiving = std::async(std::launch::async, [&] { return Receive(seq, 8, 60000); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(sim_->leave(0));
  ASSERT_EQ(receiving.wait_for(kArrives), std::future_status::ready);
  const Reply cut = receiving.get();
  EXPECT_EQ(cut.result, rc::SocketReceiveFailed);
  EXPECT_EQ(cut.length, 0);
}

// A reply that comes after its receive timed out is not taken for the
// answer to the next command.
TEST_F(UsbLanE2E, AReplyThatComesTooLateIsNotTheNextOnesAnswer) {
  Start("lan=" + address_);
  const int32_t seq = WaitForSocketSlot(SUID_TYPE_TEST_CMD);
  ASSERT_GE(seq, 0);
  ASSERT_TRUE(Fault("delay=300"));
  ASSERT_TRUE(Fault("times=1"));
  ASSERT_EQ(ZenloSendTestCmd(kVersionZ3R05, seq, SUID_TYPE_TEST_CMD), 0);  // sequence 05
  EXPECT_EQ(Receive(seq, SUID_TYPE_TEST_CMD, 50).result, rc::SocketReceiveFailed);
  // The late reply is in before the next command goes out.
  ASSERT_TRUE(testing::WaitFor([&] { return BytesWaiting(seq) > 0; }, kArrives));

  ExpectAnswered(seq);
}

// A reply that trickles in pieces, each well within the time-out but all
// together far beyond it: the receive ends at its time-out, and the next
// command, on a fresh connection, is answered.
TEST_F(UsbLanE2E, AReplyThatTricklesInEndsAtTheTimeOut) {
  const int32_t seq = StartAtTestSlot();
  ASSERT_GE(seq, 0);
  // RAW_DATA (opcode 00FF) with 120 bytes, sequence 06: its reply carries
  // them back, so that the first of three pieces holds the whole header.
  const std::string raw = "000600FF0000000000000078" + std::string(240, 'A');
  struct Case {
    const char* name;
    std::string command;
    unsigned pieces;
    unsigned gapMs;
  };
  // Each piece well within a 2 s time-out, all together far beyond it.
  for (const Case& c : {Case{"the header trickles", kVersionZ3R05, 40, 900},
                        Case{"the data trickles", raw, 3, 1800}}) {
    SCOPED_TRACE(c.name);
    Trickle(c.pieces, c.gapMs);
    ASSERT_EQ(ZenloSendTestCmd(c.command.c_str(), seq, SUID_TYPE_TEST_CMD), 0);
    const auto started = std::chrono::steady_clock::now();
    const Reply trickle = Receive(seq, SUID_TYPE_TEST_CMD, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 3s);
    EXPECT_EQ(trickle.result, rc::SocketReceiveFailed);
    ExpectAnswered(seq);
  }
}

// The raw receive of a socket slot, too: a message that trickles in and
// never ends ends at the time-out.
TEST_F(UsbLanE2E, ARawReceiveOfATricklingReplyEndsAtTheTimeOut) {
  const int32_t seq = StartAtTestSlot();
  ASSERT_GE(seq, 0);
  Trickle(10);
  const unsigned char version[] = {0x00, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(ZenloSendBinData(version, sizeof version, static_cast<uint32_t>(seq)), 0);
  std::vector<char> buffer(4096);
  uint32_t length = 0;
  const auto started = std::chrono::steady_clock::now();
  const int32_t r = ZenloRecvBinData(buffer.data(), &length, 2000, static_cast<uint32_t>(seq));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 3s);
  EXPECT_EQ(r, rc::SocketReceiveFailed);
  EXPECT_LT(length, 4096u);
}

TEST_F(UsbLanE2E, EightByteHeadersFromAPhoneThatIsTheDhcpServer) {
  Start("lan=" + address_ + "+dhcp+h8", [&] { LeaseFrom(address_); });
  int32_t framing = -1;
  const int32_t seq = WaitForSocketSlot(SUID_TYPE_TEST_CMD, 1, &framing);
  ASSERT_GE(seq, 0);
  EXPECT_EQ(framing, SUID_FRAME_HDR8);
  EXPECT_EQ(Instance()->LanMode.load(), kLanModeDhcp);

  const Reply reply = Command(kVersionZ3R, seq);
  ASSERT_EQ(reply.result, 0);
  // The 8-byte header: response 8 for opcode 001, the data length.
  ASSERT_GT(reply.length, 8);
  EXPECT_EQ(reply.hex.substr(0, 8), "00008001");
  EXPECT_EQ(std::stoul(reply.hex.substr(8, 4), nullptr, 16) + 8,
            static_cast<unsigned long>(reply.length));

  // The modem port of the same phone carries AT commands.
  int32_t modemFraming = -1;
  const int32_t modem = WaitForSocketSlot(SUID_TYPE_MODEM, 1, &modemFraming);
  ASSERT_GE(modem, 0);
  EXPECT_EQ(modemFraming, SUID_FRAME_TEXT);
  const Reply ok = Command("4154490D", modem, SUID_TYPE_MODEM);  // ATI
  ASSERT_EQ(ok.result, 0);
  EXPECT_NE(ok.hex.find("4F4B"), std::string::npos) << ok.hex;  // "OK"
}

// Two reads by the same command on a phone that speaks 8-byte headers: the
// first one's reply comes after its receive gave up, when the second read is
// about to go out, and carries the same opcode. The second read returns its
// own element.
TEST_F(UsbLanE2E, ALateReplyIsNotTheAnswerOfTheNextReadOfTheSameCommand) {
  Start("lan=" + address_ + "+dhcp+h8", [&] { LeaseFrom(address_); });
  int32_t framing = -1;
  const int32_t seq = WaitForSocketSlot(SUID_TYPE_TEST_CMD, 1, &framing);
  ASSERT_GE(seq, 0);
  ASSERT_EQ(framing, SUID_FRAME_HDR8);
  // STELEM (opcode 021) and RDELEM (opcode 020) of element 100, records 4
  // and 2, 4 bytes each.
  const std::string elements[2] = {"0064000400000004", "0064000200000004"};
  const std::string data[2] = {"11111111", "22222222"};
  for (int i : {0, 1}) {
    ASSERT_EQ(Command(("00000021000C0000" + elements[i] + data[i]).c_str(), seq).result, 0);
  }
  const std::string readFirst = "0000002000080000" + elements[0];
  const std::string readSecond = "0000002000080000" + elements[1];

  ASSERT_TRUE(Fault("delay=700"));
  ASSERT_TRUE(Fault("times=1"));
  ASSERT_EQ(ZenloSendTestCmd(readFirst.c_str(), seq, SUID_TYPE_TEST_CMD), 0);
  EXPECT_EQ(Receive(seq, SUID_TYPE_TEST_CMD, 500).result, rc::SocketReceiveFailed);
  const Reply next = Command(readSecond.c_str(), seq);
  ASSERT_EQ(next.result, 0);
  // The reply's data after its 8-byte header: the phone's status byte, then
  // the element.
  EXPECT_EQ(next.hex.substr(16), "00" + data[1]) << next.hex;
}

// The modem port of the same kind of phone carries AT text, whose end only
// its "OK" tells: a late ATI reply is not the answer of the AT+CGSN after it.
TEST_F(UsbLanE2E, ALateModemReplyIsNotTheAnswerOfTheNextModemCommand) {
  Start("lan=" + address_ + "+dhcp+h8", [&] { LeaseFrom(address_); });
  const int32_t modem = WaitForSocketSlot(SUID_TYPE_MODEM);
  ASSERT_GE(modem, 0);
  constexpr const char* kAti = "4154490D";             // ATI
  constexpr const char* kSerial = "41542B4347534E0D";  // AT+CGSN
  constexpr const char* kPhoneName = "434F5256454C";   // "CORVEL", in ATI's reply
  ASSERT_NE(Command(kAti, modem, SUID_TYPE_MODEM).hex.find(kPhoneName), std::string::npos);

  ASSERT_TRUE(Fault("delay=700"));
  ASSERT_TRUE(Fault("times=1"));
  ASSERT_EQ(ZenloSendTestCmd(kAti, modem, SUID_TYPE_MODEM), 0);
  EXPECT_EQ(Receive(modem, SUID_TYPE_MODEM, 500).result, rc::SocketReceiveFailed);
  const Reply next = Command(kSerial, modem, SUID_TYPE_MODEM);
  ASSERT_EQ(next.result, 0);
  EXPECT_EQ(next.hex.find(kPhoneName), std::string::npos) << "ATI's late reply was taken";
  EXPECT_NE(next.hex.find("4F4B"), std::string::npos) << next.hex;  // "OK"
}

TEST_F(UsbLanE2E, AddBLANIntfcInPlainTcpAndUsbNetworkModes) {
  Start("lan=" + address_);
  ASSERT_GE(WaitForSocketSlot(SUID_TYPE_TEST_CMD), 0);

  // Plain TCP: the address as given, no adapter; the slot counts as a
  // test-command interface.
  ASSERT_EQ(ZenloAddBLANIntfc(address_.c_str(), "11000", 1), 0);
  EXPECT_EQ(Instance()->LanMode.load(), kLanModePlainTcp);
  const int32_t plain = WaitForSocketSlot(SUID_TYPE_LAN_TEST_CMD);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(Command(kVersionZ3R05, plain, SUID_TYPE_LAN_TEST_CMD).result, 0);
  char list[4096] = "";
  ASSERT_EQ(ZenloGetDeviceList(list), 0);
  EXPECT_NE(std::string(list).find("|DEV_8=2"), std::string::npos) << list;

  // USB network mode looks for the adapter again.
  ASSERT_EQ(ZenloAddBLANIntfc(address_.c_str(), "11000", 0), 0);
  EXPECT_EQ(Instance()->LanMode.load(), kLanModeQuorvane);
  const int32_t again = WaitForSocketSlot(SUID_TYPE_TEST_CMD, 2);
  ASSERT_GE(again, 0);
  EXPECT_EQ(Command(kVersionZ3R05, again).result, 0);

  EXPECT_EQ(ZenloAddBLANIntfc(nullptr, "11000", 1), rc::NullPointer);
  EXPECT_EQ(ZenloAddBLANIntfc(address_.c_str(), nullptr, 0), rc::NullPointer);
  // What can never connect is not tried for ever: the thread ends.
  for (const auto& [ip, port] : {std::pair<std::string, const char*>{address_, "no port"},
                                 {address_, "4294967297"},  // not port 1
                                 {"127.0.0.1; reboot", "11000"},
                                 {"phone.example", "11000"}}) {
    ASSERT_EQ(ZenloAddBLANIntfc(ip.c_str(), port, 1), 0);
    testing::WaitFor([] { return Instance()->LanThreadRunning.load() == 0; }, kArrives);
    EXPECT_EQ(Instance()->LanThreadRunning.load(), 0) << ip << " " << port;
  }
  ASSERT_EQ(ZenloGetDeviceList(list), 0);
  EXPECT_NE(std::string(list).find("|DEV_8=3"), std::string::npos) << list;
}

TEST_F(UsbLanE2E, FlashModeConnectsBothFlashLoaders) {
  Start("none");
  const std::string phone = address_;
  // The phone alone, without an adapter: reached in plain TCP mode.
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts("lan=" + phone);
  options.tciDir = ZENLO_BIN_DIR;
  auto listening = std::make_shared<corvel::sim::SimulatedDevices>(options);

  ASSERT_EQ(ZenloSetFlashSockEnum(0, 1), 0);
  ASSERT_EQ(ZenloAddBLANIntfc(phone.c_str(), "11000", 1), 0);
  int32_t framing = -1;
  ASSERT_GE(WaitForSocketSlot(SUID_TYPE_AP_FLASH, 1, &framing), 0);
  EXPECT_EQ(framing, SUID_FRAME_FLASH);
  ASSERT_GE(WaitForSocketSlot(SUID_TYPE_BP_FLASH, 1, &framing), 0);
  EXPECT_EQ(framing, SUID_FRAME_FLASH);
  // No test-command socket in flash mode.
  int32_t transport = 0;
  int32_t seq = 0;
  ZenloGetUSBTransport(&transport, &seq, SUID_TYPE_LAN_TEST_CMD, 1, &framing);
  EXPECT_NE(transport, SUID_DATA_SOCK);
}

// A listener whose backlog is full: the system drops further connection
// requests, so a connect to it waits.
class Blackhole {
 public:
  explicit Blackhole(const std::string& address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Blackhole() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

TEST_F(UsbLanE2E, StopAndReconnectEndAThreadThatIsConnecting) {
  Start("none");
  const Blackhole blackhole(address_);
  ASSERT_EQ(ZenloAddBLANIntfc(address_.c_str(), blackhole.Port().c_str(), 1), 0);
  testing::WaitFor([] { return Instance()->LanThreadRunning.load() != 0; }, kArrives);
  ASSERT_EQ(Instance()->LanThreadRunning.load(), 1);

  // A new connection ends the thread that is still connecting.
  auto again = std::async(std::launch::async, [&] {
    return ZenloAddBLANIntfc(address_.c_str(), blackhole.Port().c_str(), 1);
  });
  // Well within the connect's own time-out.
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get(), 0);

  std::this_thread::sleep_for(100ms);
  auto stop = std::async(std::launch::async, [] { return ZenloStop(); });
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(Instance()->LanThreadRunning.load(), 0);
}

}  // namespace
}  // namespace zenlo
