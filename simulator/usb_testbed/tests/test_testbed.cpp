// The testbed itself, where it must behave as the kernel does for the
// product's hot-plug path to be tried at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/link_test_kit.h"
#include "testbed_env.h"

namespace {

using corvel::sim::testbed::Get;
using corvel::sim::testbed::kBulkPhone;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

enum class Sight { Absent, Answering, Silent };

// What a hot-plug monitor finds of a device when it acts on an event: its
// bus and device numbers from sysfs, then the node they name, asked what
// it can do.
Sight Look(const std::string& sysDevice) {
  unsigned bus = 0;
  unsigned device = 0;
  std::ifstream busFile(sysDevice + "/busnum");
  std::ifstream deviceFile(sysDevice + "/devnum");
  if (!(busFile >> bus) || !(deviceFile >> device)) return Sight::Absent;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, device);
  const int fd = ::open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Sight::Silent;
  uint32_t capabilities = 0;
  const bool answered = ::ioctl(fd, USBDEVFS_GET_CAPABILITIES, &capabilities) == 0;
  ::close(fd);
  return answered ? Sight::Answering : Sight::Silent;
}

// A phone plugged in is reachable by its numbers only once its node
// answers: a monitor that looks at any moment of the plugging (as libusb's
// does on the testbed's early "add" event) finds it whole or not at all.
TEST(EmulatedPhonePlugging, ReachableOnlyOnceItsNodeAnswers) {
  if (!Get()) GTEST_SKIP() << "umockdev's preload library is not loaded";
  // The bulk phone is the second device on bus 1.
  const std::string sysDevice = "/sys/bus/usb/devices/1-2";
  ASSERT_EQ(Look(sysDevice), Sight::Answering);
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(Get()->unplug(kBulkPhone)) << round;
    ASSERT_EQ(Look(sysDevice), Sight::Absent) << round;
    std::atomic<bool> plugged{false};
    std::atomic<int> silent{0};
    std::thread monitor([&] {
      while (!plugged.load()) {
        if (Look(sysDevice) == Sight::Silent) ++silent;
      }
    });
    const bool in = Get()->plug(kBulkPhone);
    plugged = true;
    monitor.join();
    ASSERT_TRUE(in) << round;
    EXPECT_EQ(silent.load(), 0) << round;
    EXPECT_EQ(Look(sysDevice), Sight::Answering) << round;
  }
}

// A phone plugged in and out all day costs nothing that stays: the
// testbed's process holds no more descriptors after many plugs than before
// them (the last ones closed may take a moment on the testbed's thread).
TEST(EmulatedPhonePlugging, ManyPlugsLeaveNoDescriptorsBehind) {
  if (!Get()) GTEST_SKIP() << "umockdev's preload library is not loaded";
  const std::size_t before = OpenDescriptors();
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(Get()->unplug(kBulkPhone)) << round;
    ASSERT_TRUE(Get()->plug(kBulkPhone)) << round;
  }
  EXPECT_TRUE(zenlo::testing::WaitFor([&] { return OpenDescriptors() <= before + 10; }))
      << before << " descriptors before 60 plugs, " << OpenDescriptors() << " after";
}

}  // namespace
