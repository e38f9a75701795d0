// The libusb backend of the device seam against the emulated phones: the
// phone driver's requests become real URBs on usbfs nodes, answered by the
// phone model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/devices/usb_backend.h"
#include "corvel/devices/wire.h"
#include "support/link_test_kit.h"
#include "testbed_env.h"

namespace {

namespace dv = corvel::devices;
using namespace std::chrono_literals;
using corvel::sim::testbed::Get;
using corvel::sim::testbed::kBulkPhone;
using corvel::sim::testbed::kControlPhone;
using corvel::sim::testbed::OpenNodes;
using zenlo::testing::WaitFor;
using Bytes = std::vector<uint8_t>;
using Texts = corvel::sim::UsbTestbed::Texts;

// VERSION (opcode 0001) without data: "Z3R" (8-byte header) after its set-up
// packet for the control interface, "Z3R05" (12-byte header) for bulk.
const Bytes kSetupVersion = {0x41, 0x02, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00};
const Bytes kVersionZ3R = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const Bytes kVersionZ3R05 = {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes BulkWrite(const Bytes& payload) {
  return Concat(Concat({0x02}, Le32(static_cast<uint32_t>(payload.size()))), payload);
}
Bytes BulkRead(uint32_t length) { return Concat({0x02}, Le32(length)); }
// C1 00 (status) and C1 01 (the next reply) on interface 8.
Bytes ControlIn(uint8_t request, uint16_t length) {
  return {0xC1, request, 0, 0, 0x08, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

class UsbBackendE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Get()) GTEST_SKIP() << "umockdev's preload library is not loaded";
    backend = dv::createUsbBackend(dv::kDefaultPhoneVendorId);
  }
  void TearDown() override {
    if (Get()) {
      for (std::size_t p : {kControlPhone, kBulkPhone}) Get()->setTexts(p, Texts::Answered);
    }
    backend.reset();
    if (!Get()) return;
    for (std::size_t p : {kControlPhone, kBulkPhone}) {
      Get()->setSilent(p, false);
      Get()->setNodeMode(p, 0600);
      Get()->plug(p);
    }
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (std::size_t n = 0;; ++n) {
      auto info = backend->interfaceAt(dv::classes::Phone, n);
      if (!info) break;
      paths.push_back(info->path);
    }
    return paths;
  }
  std::optional<dv::InterfaceInfo> InfoWith(std::string_view pid, std::string_view mi) {
    for (std::size_t n = 0;; ++n) {
      auto info = backend->interfaceAt(dv::classes::Phone, n);
      if (!info) return std::nullopt;
      if (info->path.find(pid) != std::string::npos && info->path.find(mi) != std::string::npos) {
        return info;
      }
    }
  }
  std::string PathWith(std::string_view pid, std::string_view mi) {
    auto info = InfoWith(pid, mi);
    return info ? info->path : std::string();
  }
  // Counts the backend's events of one kind from now on.
  class EventCount {
   public:
    EventCount(dv::DeviceBackend& backend, dv::DeviceEvent::Kind kind)
        : subscription_(backend.subscribe([this, kind](const dv::DeviceEvent& e) {
            if (e.kind == kind) ++count_;
          })) {}
    int operator()() const { return count_.load(); }

   private:
    std::atomic<int> count_{0};
    std::unique_ptr<dv::DeviceBackend::Subscription> subscription_;
  };
  std::unique_ptr<dv::DeviceHandle> Open(std::string_view pid, std::string_view mi) {
    std::string path = PathWith(pid, mi);
    EXPECT_FALSE(path.empty()) << pid << " " << mi;
    uint32_t error = 0;
    auto h = backend->open(path, &error);
    EXPECT_NE(h, nullptr) << "error " << error;
    return h;
  }

  // A test command on the control interface: the frame, then the status
  // request until a reply waits, then the reply; its bytes after the
  // driver's 4-byte header.
  Bytes ControlCommand(dv::DeviceHandle& h) {
    Bytes out(64);
    dv::IoResult r = h.request(dv::requests::Control, Concat(kSetupVersion, kVersionZ3R), out, 2s);
    EXPECT_EQ(r.status, dv::IoStatus::Ok);
    Bytes status(4 + 8);
    EXPECT_TRUE(WaitFor([&] {
      r = h.request(dv::requests::Control, ControlIn(0x00, 8), status, 2s);
      return r.status == dv::IoStatus::Ok && status[4] > 0;
    }));
    Bytes reply(4 + 512);
    r = h.request(dv::requests::Control, ControlIn(0x01, 512), reply, 2s);
    EXPECT_EQ(r.status, dv::IoStatus::Ok);
    reply.resize(r.bytesReturned);
    return Bytes(reply.begin() + std::min<std::size_t>(4, reply.size()), reply.end());
  }

  std::shared_ptr<dv::DeviceBackend> backend;
};

TEST_F(UsbBackendE2E, ShowsOnlyThePhoneDriversInterfacesOfTheMaker) {
  std::vector<std::string> paths = Paths();
  const std::vector<std::string> expected = {
      "vid_2e5a&pid_4d30&mi_00", "vid_2e5a&pid_4d30&mi_01", "vid_2e5a&pid_4d30&mi_08",
      "vid_2e5a&pid_4d31&mi_00", "vid_2e5a&pid_4d31&mi_01", "vid_2e5a&pid_4d31&mi_03",
      "vid_2e5a&pid_4d31&mi_04"};
  ASSERT_EQ(paths.size(), expected.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_NE(paths[i].find(expected[i]), std::string::npos) << paths[i];
  }
  auto info = backend->interfaceAt(dv::classes::Phone, 2);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->properties[0], "Quorvane");               // maker
  EXPECT_EQ(info->properties[3], "Quorvane Test Command");  // the interface's text
  EXPECT_FALSE(backend->interfaceAt(dv::classes::Modem, 0).has_value());
}

TEST_F(UsbBackendE2E, TestCommandOverControlTransfers) {
  auto h = Open("pid_4d30", "mi_08");
  ASSERT_TRUE(h);
  Bytes reply = ControlCommand(*h);
  ASSERT_GE(reply.size(), 6u + 8u);
  // The reply-message marker, then the 8-byte header answering opcode 001
  // with data.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes({1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 10), Bytes({0, 0, 0x80, 0x01}));

  // Descriptor texts come from the device's string descriptors.
  Bytes text(64);
  dv::IoResult r = h->request(dv::requests::GetDescriptor, Bytes{3, 1, 0, 0}, text, 2s);
  ASSERT_EQ(r.status, dv::IoStatus::Ok);
  EXPECT_EQ(text[4], 'Q');
}

// How the URB's end reaches the caller: a stall of the device is a failure
// of the request, and the handle stays usable.
struct ControlCase {
  const char* name;
  Bytes request;
  dv::IoStatus status;
  uint32_t systemError;
};

class UsbBackendControl : public UsbBackendE2E,
                          public ::testing::WithParamInterface<ControlCase> {};

TEST_P(UsbBackendControl, EndsAsTheDeviceEndedIt) {
  const ControlCase& c = GetParam();
  auto h = Open("pid_4d30", "mi_08");
  ASSERT_TRUE(h);
  Bytes out(4 + 64);
  dv::IoResult r = h->request(dv::requests::Control, c.request, out, 2s);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.systemError, c.systemError);
  Bytes status(4 + 8);
  EXPECT_EQ(h->request(dv::requests::Control, ControlIn(0x00, 8), status, 2s).status,
            dv::IoStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UsbBackendControl,
    ::testing::Values(
        ControlCase{"StatusRequest", ControlIn(0x00, 8), dv::IoStatus::Ok, 0},
        ControlCase{"UnknownVendorRequestStalls", ControlIn(0x07, 8), dv::IoStatus::Failed,
                    dv::syserr::GenFailure},
        ControlCase{"FrameToADatalogInterfaceStalls",
                    Concat({0x41, 0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}, kVersionZ3R),
                    dv::IoStatus::Failed, dv::syserr::GenFailure},
        ControlCase{"UnknownStringStalls", Bytes{0x80, 0x06, 0x30, 0x03, 0x09, 0x04, 0x20, 0x00},
                    dv::IoStatus::Failed, dv::syserr::GenFailure}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UsbBackendE2E, TestCommandOverBulkTransfers) {
  auto h = Open("pid_4d31", "mi_03");
  ASSERT_TRUE(h);
  Bytes none(4);
  ASSERT_EQ(h->request(dv::requests::BulkWrite, BulkWrite(kVersionZ3R05), none, 2s).status,
            dv::IoStatus::Ok);
  Bytes out(4 + 4096);
  dv::IoResult r = h->request(dv::requests::BulkRead, BulkRead(4096), out, 5s);
  ASSERT_EQ(r.status, dv::IoStatus::Ok);
  ASSERT_GT(r.bytesReturned, 4u + 12u);
  // The header counts the bytes that follow it; the 12-byte reply header:
  // data present, the sequence echoed, the opcode.
  EXPECT_EQ(out[0] | (out[1] << 8), static_cast<int>(r.bytesReturned - 4));
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), Bytes({0x02, 0x05, 0x00, 0x01}));
}

TEST_F(UsbBackendE2E, DatalogStreams) {
  auto h = Open("pid_4d30", "mi_00");
  ASSERT_TRUE(h);
  Bytes out(4 + 256);
  dv::IoResult r = h->request(dv::requests::BulkRead, BulkRead(256), out, 5s);
  ASSERT_EQ(r.status, dv::IoStatus::Ok);
  EXPECT_EQ(r.bytesReturned, 4u + 256u);
}

// A phone that never answers: the transfer is taken back (the URB is
// discarded and reaped) and the request reports its time-out.
TEST_F(UsbBackendE2E, SilentPhoneTimesOutAndTheTransferIsTakenBack) {
  auto h = Open("pid_4d31", "mi_03");
  ASSERT_TRUE(h);
  Get()->setSilent(kBulkPhone, true);
  const auto discarded = Get()->record(kBulkPhone).urbsDiscarded;
  Bytes out(4 + 64);
  dv::IoResult r{};
  r = h->request(dv::requests::BulkRead, BulkRead(64), out, 200ms);
  EXPECT_EQ(r.status, dv::IoStatus::TimedOut);
  EXPECT_EQ(r.systemError, dv::syserr::SemTimeout);
  EXPECT_EQ(Get()->record(kBulkPhone).urbsDiscarded, discarded + 1);
  EXPECT_EQ(Get()->pendingUrbs(kBulkPhone), 0u);
}

// What ends a read the phone never answers: the caller's cancel, or the
// phone pulled out (its URB ends with ENODEV, and so does what follows).
struct WaitingReadCase {
  const char* name;
  void (*end)(dv::DeviceHandle&);
  dv::IoStatus status;
  uint32_t systemError;
};

class UsbBackendWaitingRead : public UsbBackendE2E,
                              public ::testing::WithParamInterface<WaitingReadCase> {};

TEST_P(UsbBackendWaitingRead, EndsAsItWasEnded) {
  const WaitingReadCase& c = GetParam();
  auto h = Open("pid_4d31", "mi_03");
  ASSERT_TRUE(h);
  Get()->setSilent(kBulkPhone, true);
  dv::IoResult r{};
  std::thread reader([&] {
    Bytes out(4 + 64);
    r = h->request(dv::requests::BulkRead, BulkRead(64), out, 60s);
  });
  ASSERT_TRUE(WaitFor([] { return Get()->pendingUrbs(kBulkPhone) == 1; }));
  c.end(*h);
  reader.join();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.systemError, c.systemError);
  if (c.status == dv::IoStatus::Gone) {
    Bytes none(4);
    EXPECT_EQ(h->request(dv::requests::BulkWrite, BulkWrite(kVersionZ3R05), none, 2s).status,
              dv::IoStatus::Gone);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UsbBackendWaitingRead,
    ::testing::Values(
        WaitingReadCase{"Cancel", [](dv::DeviceHandle& h) { h.cancel(); }, dv::IoStatus::Failed,
                        dv::syserr::OperationAborted},
        WaitingReadCase{"Removal", [](dv::DeviceHandle&) { Get()->unplug(kBulkPhone); },
                        dv::IoStatus::Gone, dv::syserr::DeviceNotConnected}),
    [](const auto& row) { return std::string(row.param.name); });

// Removal and arrival come as events from libusb's hot-plug monitor; the
// phone plugged in again (at a new address) is found and answers.
TEST_F(UsbBackendE2E, RemovalAndPlugInComeAsEvents) {
  std::mutex mutex;
  std::vector<dv::DeviceEvent> events;
  auto token = backend->subscribe([&](const dv::DeviceEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  auto count = [&](dv::DeviceEvent::Kind kind) {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e.kind == kind; });
  };
  ASSERT_FALSE(PathWith("pid_4d31", "mi_03").empty());
  ASSERT_TRUE(Get()->unplug(kBulkPhone));
  // The phone driver's four interfaces leave.
  EXPECT_TRUE(WaitFor([&] { return count(dv::DeviceEvent::Kind::Removal) == 4; }));
  EXPECT_EQ(PathWith("pid_4d31", "mi_03"), "");

  ASSERT_TRUE(Get()->plug(kBulkPhone));
  EXPECT_TRUE(WaitFor([&] { return count(dv::DeviceEvent::Kind::Arrival) == 4; }));
  auto h = Open("pid_4d31", "mi_03");
  Bytes none(4);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->request(dv::requests::BulkWrite, BulkWrite(kVersionZ3R05), none, 2s).status,
            dv::IoStatus::Ok);
  Bytes out(4 + 4096);
  EXPECT_EQ(h->request(dv::requests::BulkRead, BulkRead(4096), out, 5s).status,
            dv::IoStatus::Ok);
}

// Another user of the same phone (a second backend, as a second program
// would be) has its own open file: what it does and its closing leave our
// claim and our transfers alone, and the interface we hold is not its to
// claim.
struct OtherUserCase {
  const char* name;
  std::function<void(dv::DeviceBackend& other, const std::string& path)> act;
};

class UsbBackendOtherUser : public UsbBackendE2E,
                            public ::testing::WithParamInterface<OtherUserCase> {};

TEST_P(UsbBackendOtherUser, LeavesOurClaimAndTransfersAlone) {
  const std::string path = PathWith("pid_4d31", "mi_03");
  ASSERT_FALSE(path.empty());
  auto h = Open("pid_4d31", "mi_03");
  ASSERT_TRUE(h);
  Bytes none(4);
  ASSERT_EQ(h->request(dv::requests::BulkWrite, BulkWrite(kVersionZ3R05), none, 2s).status,
            dv::IoStatus::Ok);
  {
    auto other = dv::createUsbBackend(dv::kDefaultPhoneVendorId);
    GetParam().act(*other, path);
  }
  EXPECT_EQ(Get()->claimedNow(kBulkPhone), (std::vector<unsigned>{3}));
  Bytes out(4 + 4096);
  EXPECT_EQ(h->request(dv::requests::BulkRead, BulkRead(4096), out, 5s).status, dv::IoStatus::Ok);
  EXPECT_EQ(h->request(dv::requests::BulkWrite, BulkWrite(kVersionZ3R05), none, 2s).status,
            dv::IoStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbBackendOtherUser,
    ::testing::Values(
        // Its device list opens each phone for the texts and closes it.
        OtherUserCase{"ReadsTheTextsAndCloses",
                      [](dv::DeviceBackend& other, const std::string&) {
                        EXPECT_TRUE(other.interfaceAt(dv::classes::Phone, 0).has_value());
                      }},
        OtherUserCase{"IsRefusedTheInterfaceWeHold",
                      [](dv::DeviceBackend& other, const std::string& path) {
                        uint32_t error = 0;
                        EXPECT_EQ(other.open(path, &error), nullptr);
                        EXPECT_EQ(error, dv::syserr::AccessDenied);
                      }}),
    [](const auto& row) { return std::string(row.param.name); });

// Only the phone driver's interfaces are claimed, and each is released
// when its last handle closes; the node is closed with the last handle.
TEST_F(UsbBackendE2E, KernelDriversKeepTheirInterfacesAndClaimsEndWithTheHandles) {
  ASSERT_FALSE(Paths().empty());  // the texts are read before counting
  ASSERT_EQ(OpenNodes(), 0u);
  {
    std::vector<std::unique_ptr<dv::DeviceHandle>> handles;
    for (const auto& path : Paths()) {
      uint32_t error = 0;
      handles.push_back(backend->open(path, &error));
      ASSERT_NE(handles.back(), nullptr) << path << " error " << error;
    }
    auto claimed = Get()->claimedNow(kBulkPhone);
    EXPECT_EQ(claimed, (std::vector<unsigned>{0, 1, 3, 4}));
    // One node per device, however many of its interfaces are open.
    EXPECT_EQ(OpenNodes(), 2u);
  }
  for (std::size_t p : {kControlPhone, kBulkPhone}) {
    auto record = Get()->record(p);
    EXPECT_TRUE(record.kernelDetached.empty()) << p;
    EXPECT_TRUE(record.kernelClaimsRefused.empty()) << p;
    for (unsigned n : record.claimed) EXPECT_LT(n, 0x0au) << p;
    EXPECT_TRUE(Get()->claimedNow(p).empty()) << p;
  }
  EXPECT_EQ(OpenNodes(), 0u);
}

// Without the right to open the node: the open fails with "access denied",
// and the interfaces still show (without their texts).
TEST_F(UsbBackendE2E, NodeWithoutPermission) {
  if (corvel::sim::testbed::RanUnprivileged("UsbBackendE2E.NodeWithoutPermission")) return;
  Get()->setNodeMode(kControlPhone, 0);
  backend = dv::createUsbBackend(dv::kDefaultPhoneVendorId);
  std::string path = PathWith("pid_4d30", "mi_08");
  ASSERT_FALSE(path.empty());
  uint32_t error = 0;
  EXPECT_EQ(backend->open(path, &error), nullptr);
  EXPECT_EQ(error, dv::syserr::AccessDenied);
}

// A phone that does not give its texts at first (as one just plugged in
// may not) shows without them, and with them once it gives them: what could
// not be read is asked for again, whether the phone was first seen by a
// look at the list or by its arrival.
struct LateTextsCase {
  const char* name;
  bool seenArriving;
};

class UsbBackendLateTexts : public UsbBackendE2E,
                            public ::testing::WithParamInterface<LateTextsCase> {};

TEST_P(UsbBackendLateTexts, ShowOnceThePhoneGivesThem) {
  ASSERT_TRUE(Get()->unplug(kControlPhone));
  Get()->setTexts(kControlPhone, Texts::Stalled);
  if (GetParam().seenArriving) {
    EventCount arrivals(*backend, dv::DeviceEvent::Kind::Arrival);
    ASSERT_TRUE(Get()->plug(kControlPhone));
    ASSERT_TRUE(WaitFor([&] { return arrivals() == 3; }));
  } else {
    ASSERT_TRUE(Get()->plug(kControlPhone));
    backend = dv::createUsbBackend(dv::kDefaultPhoneVendorId);
  }
  auto before = InfoWith("pid_4d30", "mi_08");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->properties[0], "");  // maker
  EXPECT_EQ(before->properties[3], "");  // the interface's text

  Get()->setTexts(kControlPhone, Texts::Answered);
  auto after = InfoWith("pid_4d30", "mi_08");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->path, before->path);
  EXPECT_EQ(after->properties[0], "Quorvane");
  EXPECT_EQ(after->properties[3], "Quorvane Test Command");
  EXPECT_EQ(after->properties[4], before->properties[4]);  // the same driver number
  auto data = InfoWith("pid_4d30", "mi_00");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->properties[3], "Quorvane MCU Data Logger");
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbBackendLateTexts,
                         ::testing::Values(LateTextsCase{"SeenInTheList", false},
                                           LateTextsCase{"SeenArriving", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A phone slow to give its texts holds up only the one who reads them (here
// the backend's hot-plug thread): meanwhile another caller lists the phones,
// opens another one and talks to it.
TEST_F(UsbBackendE2E, APhoneSlowToGiveItsTextsHoldsUpNobodyElse) {
  ASSERT_FALSE(PathWith("pid_4d30", "mi_08").empty());
  EventCount arrivals(*backend, dv::DeviceEvent::Kind::Arrival);
  ASSERT_TRUE(Get()->unplug(kBulkPhone));
  Get()->setTexts(kBulkPhone, Texts::Held);
  ASSERT_TRUE(Get()->plug(kBulkPhone));
  ASSERT_TRUE(WaitFor([] { return Get()->pendingUrbs(kBulkPhone) > 0; }));

  auto h = Open("pid_4d30", "mi_08");
  ASSERT_TRUE(h);
  Bytes reply = ControlCommand(*h);
  EXPECT_GE(reply.size(), 6u + 8u);
  // All that while the slow phone's texts were still being read: it has not
  // arrived yet.
  EXPECT_EQ(arrivals(), 0);

  // Once it answers it arrives, and shows with its texts (those whose reads
  // timed out meanwhile are read again).
  Get()->setTexts(kBulkPhone, Texts::Answered);
  EXPECT_TRUE(WaitFor([&] { return arrivals() == 4; }));
  auto info = InfoWith("pid_4d31", "mi_03");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->properties[0], "Quorvane");
  EXPECT_EQ(info->properties[3], "Quorvane Test Command");
}

}  // namespace
