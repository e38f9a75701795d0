// The adapter as the command library uses it, through the stand-in for the
// outside transport library to the simulated phone: a USB phone's control
// and bulk interfaces, a network-over-USB phone on a loopback socket, the
// modem on a pseudo-terminal; the library's failures and missing entry
// points as result codes.

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adapter_copy.h"
#include "corvel/messages/messages.h"

namespace kjw::testing {
namespace {

// RDELEM's opcode in the shipped tables, and a read of four bytes of an
// element the phone has but nobody wrote: the phone fills such bytes with
// (id * 7 + record * 13 + offset) mod 256.
constexpr uint16_t kReadElement = 0x0020;
const std::string kReadAddress =
    "0064"
    "0001"
    "0000"
    "0004";  // element 100, record 1
const std::string kElementBytes = "C9CACBCC";
// The phone's "Z3R" reply: its 8-byte header (data present, opcode 020, five
// data bytes) and the data (status 00 and the element bytes).
const std::string kReply =
    "0000"
    "8020"
    "0005"
    "0000"
    "00" +
    kElementBytes;
const std::string kMessageMarker = "010000000000";

std::filesystem::path standIn() {
  return std::filesystem::path(KJW_BIN_DIR) / CORVEL_SIM_KJW_LIBRARY;
}

std::string lineWith(const std::string& calls, const std::string& prefix) {
  std::size_t at = calls.find(prefix);
  if (at == std::string::npos) return {};
  return calls.substr(at, calls.find('\n', at) - at);
}

TEST(AdapterEndToEnd, LoadingRegistersTheMessageNames) {
  AdapterCopy copy(standIn());
  std::set<std::string> names;
  for (uint32_t id = corvel::messages::kFirstRegisteredMessage; id < 0x10000; ++id) {
    auto name = corvel::messages::messageName(id);
    if (!name) break;
    names.insert(*name);
  }
  for (auto expected :
       {"WM_KJW_DISPLAY_STATUS", "WM_KJW_BAD_DEVICE", "WM_KJW_BLAN_DEVICE_ENUMERATION",
        "WM_KJW_FOUND NEW HARWARE WINDOW_CREATED", "WM_KJW_FOUND NEW HARWARE WINDOW_DESTROYED"}) {
    EXPECT_EQ(names.count(expected), 1u) << expected;
  }
  EXPECT_EQ(copy.calls(), "");  // nothing was asked of the library
}

TEST(AdapterEndToEnd, TestCommandOverControlTransfers) {
  AdapterCopy copy(standIn());
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  ASSERT_EQ(copy.KJWGetInterfaceHandle(), 1);
  const std::string frame = usbFrame(kReadElement, kReadAddress);
  ASSERT_EQ(copy.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2)), 0);
  int32_t r = 0;
  EXPECT_EQ(copy.read(1, &r), kMessageMarker + kReply);
  EXPECT_EQ(r, 0);

  const std::string calls = copy.calls();
  // The whole frame went out as a control transfer ...
  EXPECT_NE(lineWith(calls, "KJWWriteData").find(" 4 24 " + frame + " = 0"), std::string::npos);
  // ... and the reply came back by a status request and a fetch of the one
  // reply waiting.
  EXPECT_NE(calls.find("KJWReadData 1 24151 4 16 C100000008000800 = 0"), std::string::npos);
  EXPECT_NE(calls.find("KJWReadData 1 24151 4 4104 C101010008000010 = 0 got 19"),
            std::string::npos);
  // The interface was found again before each transfer.
  EXPECT_EQ(copy.countCalls("KJWFindInterfaceHandle 1 Quorvane Test Command"), 2u);
}

TEST(AdapterEndToEnd, TestCommandOverBulkEndpoints) {
  AdapterCopy copy(standIn());
  copy.sim("endpoints 2");
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  ASSERT_EQ(copy.KJWGetInterfaceHandle(), 1);
  const std::string frame = usbFrame(kReadElement, kReadAddress);
  for (int32_t type : {2, 1}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(copy.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2)), 0);
    int32_t r = 0;
    EXPECT_EQ(copy.read(type, &r), kReply);
    EXPECT_EQ(r, 0);
  }
  // The set-up packet stays behind on an interface with endpoints.
  EXPECT_NE(lineWith(copy.calls(), "KJWWriteData").find(" 2 16 " + frame.substr(16) + " = 0"),
            std::string::npos);
}

TEST(AdapterEndToEnd, NetworkPhoneOverLoopback) {
  AdapterCopy copy(standIn());
  ASSERT_EQ(copy.KJWInitialize(3), 1);
  // The command library leaves the set-up packet out in this mode.
  const std::string body = usbFrame(kReadElement, kReadAddress).substr(16);
  ASSERT_EQ(copy.KJWWriteData(body.c_str(), static_cast<int32_t>(body.size() / 2)), 0);
  int32_t r = 0;
  EXPECT_EQ(copy.read(2, &r), kReply);
  EXPECT_EQ(r, 0);

  char ip[50] = {};
  char port[50] = {};
  EXPECT_EQ(copy.KJWGetIPandPort(ip, port), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  const long portNumber = std::strtol(port, nullptr, 10);
  EXPECT_GT(portNumber, 0);
  EXPECT_LT(portNumber, 65536);
  char product[1000] = {};
  EXPECT_EQ(copy.KJWGetDeviceDescriptor(product), 0);
  EXPECT_STREQ(product, "Quorvane Simulated Phone");
}

TEST(AdapterEndToEnd, ModemOnAPseudoTerminal) {
  AdapterCopy copy(standIn());
  ASSERT_EQ(copy.KJWInitialize(2), 1);
  ASSERT_EQ(copy.KJWSetupModem(), 1);
  // The modem's handle is the terminal; its read time-out is now set.
  const std::string found =
      lineWith(copy.calls(), "KJWFindInterfaceHandle 1 Quorvane Communication Interface");
  const std::size_t at = found.find("handle ");
  ASSERT_NE(at, std::string::npos);
  const int fd = std::atoi(found.c_str() + at + 7);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 50);

  // An AT command's reply is gathered until its "OK", also when the phone
  // sends it in pieces.
  for (const char* faults : {"clear", "split=3"}) {
    SCOPED_TRACE(faults);
    copy.sim(std::string("phone ") + faults);
    ASSERT_EQ(copy.KJWWriteData("41540D", 3), 0);
    int32_t r = 0;
    EXPECT_EQ(copy.read(2, &r),
              "41540D"
              "0D0A4F4B0D0A");
    EXPECT_EQ(r, 0);
  }
}

// The modem answers as it is, whatever read type the caller asks for and
// whatever phone the adapter served before.
TEST(AdapterEndToEnd, ModemAfterAPhoneWithEndpoints) {
  AdapterCopy copy(standIn());
  copy.sim("endpoints 2");
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  ASSERT_EQ(copy.KJWGetInterfaceHandle(), 1);
  ASSERT_EQ(copy.KJWShutdown(), 1);

  ASSERT_EQ(copy.KJWInitialize(2), 1);
  ASSERT_EQ(copy.KJWSetupModem(), 1);
  for (int32_t type : {2, 1}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(copy.KJWWriteData("41540D", 3), 0);
    int32_t r = 0;
    EXPECT_EQ(copy.read(type, &r),
              "41540D"
              "0D0A4F4B0D0A");
    EXPECT_EQ(r, 0);
  }
  EXPECT_EQ(copy.countCalls("C100000008000800"), 0u);  // no status request
}

TEST(AdapterEndToEnd, ShutdownAndAfter) {
  AdapterCopy copy(standIn());
  char ip[50] = {};
  char port[50] = {};
  EXPECT_EQ(copy.KJWWriteData("00", 1), -99);  // before any start
  EXPECT_EQ(copy.KJWGetIPandPort(ip, port), -99);
  EXPECT_STREQ(ip, "N/A");
  EXPECT_STREQ(port, "N/A");

  ASSERT_EQ(copy.KJWInitialize(1), 1);
  ASSERT_EQ(copy.KJWGetInterfaceHandle(), 1);
  EXPECT_EQ(copy.KJWShutdown(), 1);
  EXPECT_EQ(copy.KJWWriteData("00", 1), -99);
  // Started again, the remembered interface is found again by name.
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  const std::string frame = usbFrame(kReadElement, kReadAddress);
  EXPECT_EQ(copy.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2)), 0);
  int32_t r = 0;
  EXPECT_EQ(copy.read(1, &r), kMessageMarker + kReply);
}

// What the library's failures become.
TEST(AdapterEndToEnd, LibraryFailuresBecomeResultCodes) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    int32_t mode;
    std::function<int32_t(AdapterCopy&)> run;
    int32_t expected;
  };
  const std::string frame = usbFrame(kReadElement, kReadAddress);
  auto write = [frame](AdapterCopy& c) {
    return c.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2));
  };
  auto writeThenRead = [write](int32_t type) {
    return [write, type](AdapterCopy& c) {
      if (int32_t w = write(c); w != 0) return w;
      int32_t r = 0;
      std::string text = c.read(type, &r, 1);
      if (r != 0) {
        EXPECT_EQ(text, "");
      }
      return r;
    };
  };
  const Case cases[] = {
      {"start fails with a negative code",
       {"fail KJWInitializeEx -1"},
       0,
       [](AdapterCopy& c) { return c.KJWInitialize(1); },
       -1},
      {"write fails", {"fail KJWWriteData 31"}, 1, write, -31},
      {"read fails", {"fail KJWReadData 5 1"}, 1, writeThenRead(1), -5},
      {"no phone in the list",
       {"devices 0"},
       1,
       [](AdapterCopy& c) { return c.KJWGetInterfaceHandle(); },
       -1},
      {"interface without a handle", {"nohandle KJWGetInterfaceHandle"}, 1, write, -91},
      {"phone stays silent on bulk", {"endpoints 2", "phone no_answer"}, 1, writeThenRead(2), -121},
      {"stop fails",
       {"fail KJWUninitialize 4"},
       1,
       [](AdapterCopy& c) { return c.KJWShutdown(); },
       -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdapterCopy copy(standIn());
    for (const auto& s : c.switches) copy.sim(s);
    if (c.mode != 0) {
      ASSERT_EQ(copy.KJWInitialize(c.mode), 1);
    }
    EXPECT_EQ(c.run(copy), c.expected);
    copy.sim("reset");
  }
}

TEST(AdapterEndToEnd, StatusRequestsEndAfterTenThousand) {
  AdapterCopy copy(standIn());
  copy.sim("status_zero");
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  const std::string frame = usbFrame(kReadElement, kReadAddress);
  ASSERT_EQ(copy.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2)), 0);
  int32_t r = 0;
  // The fetch with value 0 still takes the reply that waits.
  EXPECT_EQ(copy.read(1, &r), kMessageMarker + kReply);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(copy.countCalls("KJWReadData 1 24151 4 16 C100000008000800"), 10000u);
  EXPECT_EQ(copy.countCalls("KJWReadData 1 24151 4 4104 C101000008000010"), 1u);
}

// The paths a test command takes to a USB phone: the control interface,
// the bulk endpoints, a network-over-USB phone's socket.
struct Path {
  const char* name;
  std::vector<std::string> switches;  // before the start
  int32_t mode;
  int32_t readType;
  bool setupPacket;    // the frame carries its set-up packet
  std::string marker;  // what goes before a reply on this path
  int32_t silentCode;  // a read that gets nothing: its result
};
const Path kPaths[] = {
    {"control", {}, 1, 1, true, kMessageMarker, 0},
    {"bulk", {"endpoints 2"}, 1, 2, true, "", -121},
    {"network", {}, 3, 2, false, "", -121},
};

// An adapter copy started on `path`, the phone's faults off.
void start(AdapterCopy& copy, const Path& path) {
  for (const auto& s : path.switches) copy.sim(s);
  ASSERT_EQ(copy.KJWInitialize(path.mode), 1);
  ASSERT_EQ(copy.KJWGetInterfaceHandle(), 1);
}

// Sends one command the way the command library does on `path`.
int32_t send(AdapterCopy& copy, const Path& path, uint16_t opcode, const std::string& dataHex) {
  std::string frame = usbFrame(opcode, dataHex);
  if (!path.setupPacket) frame = frame.substr(16);
  return copy.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2));
}

using SteadyClock = std::chrono::steady_clock;

// A phone that never answers: the read ends within its time-out and a
// margin, on every path, and brings nothing back.
TEST(AdapterEndToEnd, SilentPhoneEndsTheReadAtItsTimeOut) {
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    AdapterCopy copy(standIn());
    start(copy, path);
    copy.sim("phone no_answer");
    ASSERT_EQ(send(copy, path, kReadElement, kReadAddress), 0);
    int32_t r = 1;
    const auto began = SteadyClock::now();
    EXPECT_EQ(copy.read(path.readType, &r, 2), "");
    EXPECT_LT(SteadyClock::now() - began, std::chrono::seconds(2 + 3));
    EXPECT_EQ(r, path.silentCode);
  }
}

// A modem whose answer to an AT command trickles in: the gathering of the
// pieces ends within the read's time-out and a margin.
TEST(AdapterEndToEnd, ModemAnswerInSlowPiecesEndsAtTheTimeOut) {
  AdapterCopy copy(standIn());
  ASSERT_EQ(copy.KJWInitialize(2), 1);
  ASSERT_EQ(copy.KJWSetupModem(), 1);
  // "AT\r", "\r\nO" and "K\r\n", each a little under the time-out after the
  // one before.
  copy.sim("phone split=3");
  copy.sim("phone delay=1900");
  copy.sim("phone split_gap=1900");
  ASSERT_EQ(copy.KJWWriteData("41540D", 3), 0);
  int32_t r = 1;
  const auto began = SteadyClock::now();
  copy.read(2, &r, 2);
  EXPECT_LT(SteadyClock::now() - began, std::chrono::seconds(2 + 3));
  EXPECT_EQ(r, 0);
}

// A reply that comes after its read gave up is not taken as the answer to
// the next command: a read of an element then brings the element's data,
// and a write the phone ignored brings no reply at all.
TEST(AdapterEndToEnd, LateReplyIsNotTheNextCommandsAnswer) {
  constexpr uint16_t kStoreElement = 0x0021;
  const std::string kStored = "11223344";
  // RDELEM's reply with the element's four bytes.
  const std::string readReply =
      "0000802000050000"
      "00" +
      kStored;
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    AdapterCopy copy(standIn());
    start(copy, path);
    int32_t r = 1;

    // The store's reply comes a little after its read has given up.
    copy.sim("phone delay=1100");
    copy.sim("phone times=1");
    ASSERT_EQ(send(copy, path, kStoreElement, kReadAddress + kStored), 0);
    copy.read(path.readType, &r, 1);

    copy.sim("phone clear");
    ASSERT_EQ(send(copy, path, kReadElement, kReadAddress), 0);
    EXPECT_EQ(copy.read(path.readType, &r), path.marker + readReply);
    EXPECT_EQ(r, 0);

    // A store the phone ignores: no reply, and the element keeps its data.
    copy.sim("phone no_answer");
    copy.sim("phone times=1");
    ASSERT_EQ(send(copy, path, kStoreElement, kReadAddress + "55667788"), 0);
    EXPECT_EQ(copy.read(path.readType, &r, 1), "");
    EXPECT_EQ(r, path.silentCode);

    copy.sim("phone clear");
    ASSERT_EQ(send(copy, path, kReadElement, kReadAddress), 0);
    EXPECT_EQ(copy.read(path.readType, &r), path.marker + readReply);
    EXPECT_EQ(r, 0);
  }
}

// Two reads of the same command, of two records of one element: the first
// one's reply comes half a second after its read gave up, and only its data
// tell it from the second one's. The second read still brings its own
// record, on every path.
TEST(AdapterEndToEnd, LateReplyToTheSameCommandIsNotTheNextOnesAnswer) {
  // Record 2 of the element: its bytes follow the same rule as record 1's.
  const std::string otherAddress =
      "0064"
      "0002"
      "0000"
      "0004";
  const std::string otherBytes = "D6D7D8D9";
  // RDELEM's reply: its header (data present, five data bytes), the
  // phone's status 00, the record's four bytes.
  auto readReply = [](const std::string& bytes) { return "000080200005000000" + bytes; };
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    AdapterCopy copy(standIn());
    start(copy, path);
    int32_t r = 1;

    copy.sim("phone delay=1500");
    copy.sim("phone times=1");
    ASSERT_EQ(send(copy, path, kReadElement, kReadAddress), 0);
    EXPECT_EQ(copy.read(path.readType, &r, 1), "");
    EXPECT_EQ(r, path.silentCode);

    ASSERT_EQ(send(copy, path, kReadElement, otherAddress), 0);
    const std::string next = copy.read(path.readType, &r);
    EXPECT_NE(next, path.marker + readReply(kElementBytes))
        << "the first read's late reply was taken for the second's";
    EXPECT_EQ(next, path.marker + readReply(otherBytes));
    EXPECT_EQ(r, 0);
  }
}

TEST(AdapterEndToEnd, AddressTextsAreHeldToTheirLength) {
  AdapterCopy copy(standIn());
  copy.sim("ip 100.100.100.100.extra");
  copy.sim("product " + std::string(120, 'P'));
  ASSERT_EQ(copy.KJWInitialize(3), 1);
  char ip[50] = {};
  char port[50] = {};
  EXPECT_EQ(copy.KJWGetIPandPort(ip, port), 0);
  EXPECT_STREQ(ip, "100.100.100.100");
  char product[1000] = {};
  EXPECT_EQ(copy.KJWGetDeviceDescriptor(product), 0);
  EXPECT_EQ(std::string(product), std::string(99, 'P'));

  // A library that leaves the address alone: the preset shows.
  copy.sim("ip -");
  char ip2[50] = {};
  char port2[50] = {};
  EXPECT_EQ(copy.KJWGetIPandPort(ip2, port2), 0);
  EXPECT_STREQ(ip2, "145.145.145.145");

  // A USB phone has no network address.
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  char ip3[50] = {};
  char port3[50] = {};
  EXPECT_EQ(copy.KJWGetIPandPort(ip3, port3), -50);
  EXPECT_STREQ(ip3, "");
}

// A library lacking one entry point: the adapter's code for it.
TEST(AdapterEndToEnd, MissingEntryPoints) {
  struct Case {
    const char* entry;
    int32_t mode;  // started in this mode first (0: not started)
    std::function<int32_t(AdapterCopy&)> run;
    int32_t expected;
  };
  const std::string frame = usbFrame(kReadElement, kReadAddress);
  auto write = [frame](AdapterCopy& c) {
    return c.KJWWriteData(frame.c_str(), static_cast<int32_t>(frame.size() / 2));
  };
  auto acquire = [](AdapterCopy& c) { return c.KJWGetInterfaceHandle(); };
  auto addressAndPort = [](AdapterCopy& c) {
    char ip[50] = {};
    char port[50] = {};
    int32_t r = c.KJWGetIPandPort(ip, port);
    EXPECT_STREQ(ip, "");
    return r;
  };
  const Case cases[] = {
      {"KJWInitializeEx", 0, [](AdapterCopy& c) { return c.KJWInitialize(1); }, -98},
      {"KJWUninitialize", 1, [](AdapterCopy& c) { return c.KJWShutdown(); }, -97},
      {"KJWRefreshConnections", 1, acquire, -96},
      {"KJWGetDeviceList", 1, acquire, -95},
      {"KJWGetInterfaceHandle", 1, acquire, -94},
      {"KJWFindInterfaceHandle", 2, acquire, -94},
      {"KJWGetNumberofEndpoints", 1, acquire, -94},
      {"KJWWriteData", 1, write, -93},
      {"KJWReadData", 1,
       [](AdapterCopy& c) {
         int32_t r = 0;
         c.read(1, &r);
         return r;
       },
       -92},
      {"KJWGetBLANDeviceIPAddress", 3, addressAndPort, -93},
      {"KJWGetBLANDevicePortNumber", 3, addressAndPort, -93},
      {"KJWGetProductStringDescriptor", 1,
       [](AdapterCopy& c) {
         char text[1000] = {};
         return c.KJWGetDeviceDescriptor(text);
       },
       -93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    AdapterCopy copy(std::filesystem::path(KJW_WITHOUT_DIR) / c.entry / CORVEL_SIM_KJW_LIBRARY);
    if (c.mode != 0) {
      ASSERT_EQ(copy.KJWInitialize(c.mode), 1);
    }
    EXPECT_EQ(c.run(copy), c.expected);
  }
}

// With the interface found once, a library without the lookup by name fails
// every later transfer at the re-acquisition.
TEST(AdapterEndToEnd, MissingLookupFailsTheReacquisition) {
  AdapterCopy copy(std::filesystem::path(KJW_WITHOUT_DIR) / "KJWFindInterfaceHandle" /
                   CORVEL_SIM_KJW_LIBRARY);
  ASSERT_EQ(copy.KJWInitialize(1), 1);
  ASSERT_EQ(copy.KJWGetInterfaceHandle(), 1);
  EXPECT_EQ(copy.KJWWriteData("00", 1), -88);
  int32_t r = 0;
  copy.read(1, &r);
  EXPECT_EQ(r, -84);
  copy.read(2, &r);
  EXPECT_EQ(r, -80);
  EXPECT_EQ(copy.KJWSetupModem(), -76);
}

}  // namespace
}  // namespace kjw::testing
