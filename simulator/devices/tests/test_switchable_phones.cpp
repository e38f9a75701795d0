// Simulated phones that arrive as a USB modem, a mass-storage device, an
// MTP device or a composite device without test commands, seen through the
// device seam: each shows its first configuration, refuses what is not its
// switch, and on its switch leaves and comes back with its test-command
// interfaces. The modem is a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvel/devices/backend.h"
#include "corvel/devices/wire.h"
#include "corvel/sim/devices.h"
#include "corvel/testing/read_until.h"

using namespace corvel;
using namespace corvel::devices;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kLong = 20s;  // for what must arrive
constexpr std::string_view kMtp = "{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";

std::shared_ptr<sim::SimulatedDevices> makeSim(std::string_view layouts) {
  sim::SimulatedDevicesOptions o;
  o.phones = *sim::parsePhoneLayouts(layouts);
  o.tciDir = SIM_TCI_DIR;
  o.vendorId = 0x2E5A;
  o.removalDelay = 20ms;
  return std::make_shared<sim::SimulatedDevices>(o);
}

// Collects the backend's events.
class EventLog {
 public:
  explicit EventLog(DeviceBackend& backend)
      : token_(backend.subscribe([this](const DeviceEvent& e) {
          {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
          }
          changed_.notify_all();
        })) {}

  // Waits until `n` events of the kind and class have come.
  bool waitFor(DeviceEvent::Kind kind, std::string_view cls, std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLong, [&] { return count(kind, cls) >= n; });
  }
  std::size_t countOf(DeviceEvent::Kind kind, std::string_view cls) {
    std::lock_guard lock(mutex_);
    return count(kind, cls);
  }

 private:
  std::size_t count(DeviceEvent::Kind kind, std::string_view cls) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind && e.classGuid == cls ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeviceEvent> events_;
  std::unique_ptr<DeviceBackend::Subscription> token_;
};

std::size_t countOfClass(DeviceBackend& b, std::string_view cls) {
  std::size_t n = 0;
  while (b.interfaceAt(cls, n)) ++n;
  return n;
}

// The computer's end of a modem terminal.
class Terminal {
 public:
  explicit Terminal(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
      termios tio{};
      ::tcgetattr(fd_, &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  bool write(std::string_view text) {
    return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Reads until `until` shows up, the far end hangs up, or the time-out.
  std::string readUntil(std::string_view until, std::chrono::milliseconds timeout = kLong) {
    return corvel::testing::readUntil(fd_, until, timeout, &hungUp_);
  }
  bool hungUp() const { return hungUp_; }

 private:
  int fd_ = -1;
  bool hungUp_ = false;
};

TEST(SwitchablePhones, ModemAnswersAtCommandsAndSwitchesOnModeEight) {
  auto sim = makeSim("bulk+modem");
  EventLog events(*sim);
  EXPECT_EQ(countOfClass(*sim, classes::Phone), 0u) << "only the modem shows at first";
  const auto modem = sim->interfaceAt(classes::Modem, 0);
  ASSERT_TRUE(modem);
  EXPECT_NE(modem->path.find("vid_2e5a"), std::string::npos);
  EXPECT_NE(modem->path.find("mi_00"), std::string::npos);
  EXPECT_EQ(modem->properties[1].rfind("/dev/", 0), 0u) << modem->properties[1];

  Terminal line(modem->properties[1]);
  ASSERT_TRUE(line.open());
  ASSERT_TRUE(line.write("ATI\r"));
  const std::string info = line.readUntil("OK");
  EXPECT_NE(info.find("CORVEL SIMULATED PHONE"), std::string::npos) << info;
  EXPECT_FALSE(sim->inTestConfiguration(0));

  ASSERT_TRUE(line.write("AT+MODE=8\r\n"));
  EXPECT_NE(line.readUntil("OK").find("\r\nOK\r\n"), std::string::npos);
  ASSERT_TRUE(events.waitFor(DeviceEvent::Kind::Arrival, classes::Phone, 3));
  EXPECT_EQ(events.countOf(DeviceEvent::Kind::Removal, classes::Modem), 1u);
  EXPECT_TRUE(sim->inTestConfiguration(0));
  EXPECT_EQ(sim->switches(0), 1u);
  EXPECT_EQ(countOfClass(*sim, classes::Modem), 0u);
  EXPECT_EQ(countOfClass(*sim, classes::Phone), 3u);
  // The modem's line went with the modem.
  line.readUntil("never", 2s);
  EXPECT_TRUE(line.hungUp());

  // Unplugged and plugged in again, the phone is a modem again.
  ASSERT_TRUE(sim->leave(0));
  ASSERT_TRUE(sim->arrive(0));
  sim->waitForEvents();
  EXPECT_FALSE(sim->inTestConfiguration(0));
  EXPECT_EQ(countOfClass(*sim, classes::Modem), 1u);
}

// The switches that go through a request on an interface: the wrong
// request leaves the phone as it is, the right one switches it.
TEST(SwitchablePhones, RequestSwitchesMoveThePhoneToItsTestConfiguration) {
  std::array<uint8_t, 44> scsi{};
  scsi[0] = 44;
  scsi[6] = 13;
  scsi[8] = 1;
  scsi[16] = 5;
  scsi[28] = 0xD6;  // the Cdb, after four 32-bit fields from 12
  std::array<uint8_t, 44> otherScsi = scsi;
  scsi[38] = 0x08;
  std::array<uint8_t, 19> mtp{};
  mtp[12] = 8;
  mtp[16] = 1;
  const std::array<uint8_t, 9> config5 = {0x40, 0x01, 0, 0, 5, 0, 0, 0, 0};
  const std::array<uint8_t, 9> config8 = {0x40, 0x01, 0, 0, 8, 0, 0, 0, 0};

  struct Case {
    const char* layout;
    std::string_view firstClass;
    std::size_t firstInterfaces;
    uint32_t code;
    std::span<const uint8_t> wrong;
    std::span<const uint8_t> right;
  };
  const Case cases[] = {
      {"control+msd", classes::Disk, 1, requests::ScsiPassThrough, otherScsi, scsi},
      {"control+mtp", kMtp, 1, requests::InterfaceDescriptor, std::span<const uint8_t>(), mtp},
      {"control+composite", classes::Phone, 4, requests::Control, config5, config8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    auto sim = makeSim(c.layout);
    EventLog events(*sim);
    ASSERT_EQ(countOfClass(*sim, c.firstClass), c.firstInterfaces);
    const auto first = sim->interfaceAt(c.firstClass, 0);
    ASSERT_TRUE(first);
    if (c.firstClass == classes::Disk) {
      EXPECT_NE(first->path.find("ven_quorvane"), std::string::npos) << first->path;
    }
    auto handle = sim->open(first->path);
    ASSERT_TRUE(handle);
    std::array<uint8_t, 8> out{};
    if (!c.wrong.empty()) {
      handle->request(c.code, c.wrong, out, 1000ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(sim->inTestConfiguration(0));
    }
    const auto done = handle->request(
        c.code, c.right,
        c.code == requests::Control ? std::span<uint8_t>(out).first(5) : std::span<uint8_t>(),
        5000ms);
    EXPECT_EQ(done.status, IoStatus::Ok);
    ASSERT_TRUE(events.waitFor(DeviceEvent::Kind::Arrival, classes::Phone, 3));
    sim->waitForEvents();
    EXPECT_TRUE(sim->inTestConfiguration(0));
    EXPECT_EQ(events.countOf(DeviceEvent::Kind::Removal, c.firstClass), c.firstInterfaces);
    if (c.firstClass != classes::Phone) {
      EXPECT_EQ(countOfClass(*sim, c.firstClass), 0u);
    }
    EXPECT_EQ(countOfClass(*sim, classes::Phone), 3u);
    // The handle of the first configuration is dead now.
    EXPECT_EQ(handle->request(c.code, c.right, std::span<uint8_t>(), 100ms).status, IoStatus::Gone);
  }
}

TEST(SwitchablePhones, ModemPortBesideTheTestInterface) {
  auto sim = makeSim("control+modemport");
  EXPECT_TRUE(sim->inTestConfiguration(0));
  EXPECT_EQ(countOfClass(*sim, classes::Phone), 3u);
  const auto modem = sim->interfaceAt(classes::Modem, 0);
  ASSERT_TRUE(modem);
  EXPECT_NE(modem->path.find("mi_02"), std::string::npos);
  Terminal line(modem->properties[1]);
  ASSERT_TRUE(line.open());
  ASSERT_TRUE(line.write("AT+CGMR\r"));
  EXPECT_NE(line.readUntil("OK").find("CORVEL_SIM"), std::string::npos);
  // A phone in its test configuration has nothing to switch to.
  ASSERT_TRUE(line.write("AT+MODE=8\r"));
  line.readUntil("OK");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim->switches(0), 0u);
}

}  // namespace
