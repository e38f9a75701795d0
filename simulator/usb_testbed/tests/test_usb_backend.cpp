// The libusb backend of the device seam against the emulated phones.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvel/devices/usb_backend.h"
#include "corvel/devices/wire.h"
#include "testbed_env.h"

namespace {

namespace dv = corvel::devices;
using namespace std::chrono_literals;
using corvel::sim::testbed::Get;

TEST(UsbBackend, ListsThePhoneDriversInterfaces) {
  if (!Get()) GTEST_SKIP() << "no testbed";
  auto backend = dv::createUsbBackend(dv::kDefaultPhoneVendorId);
  std::vector<std::string> paths;
  for (std::size_t n = 0;; ++n) {
    auto info = backend->interfaceAt(dv::classes::Phone, n);
    if (!info) break;
    paths.push_back(info->path);
    printf("%s | %s | %s\n", info->path.c_str(), info->properties[0].c_str(), info->properties[3].c_str());
  }
  EXPECT_EQ(paths.size(), 7u);
}

}  // namespace
