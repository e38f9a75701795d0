#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "corvel/testing/scoped.h"
#include "corvel/devices/backend.h"
#include "corvel/devices/usb_backend.h"
#include "corvel/devices/wire.h"
#include "corvel/settings/settings.h"

using namespace corvel::devices;
namespace fs = std::filesystem;
using corvel::testing::ScopedEnv;

namespace {

fs::path uniqueTemp(const std::string& stem) {
  std::random_device rd;
  return fs::temp_directory_path() /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
}

class NullBackend final : public DeviceBackend {
 public:
  std::optional<InterfaceInfo> interfaceAt(std::string_view, std::size_t) override { return {}; }
  std::unique_ptr<DeviceHandle> open(std::string_view, uint32_t*) override { return nullptr; }
  std::unique_ptr<Subscription> subscribe(Listener) override { return nullptr; }
};

}  // namespace

TEST(VendorId, ComesFromTheRegistryStandIn) {
  fs::path file = uniqueTemp("corvel-devices-registry") += ".ini";
  ScopedEnv registry("CORVEL_REGISTRY", file.string());
  EXPECT_EQ(phoneVendorId(), kDefaultPhoneVendorId);
  corvel::settings::registry().set("Zenlo", "PhoneVendorId", "0x1A2b");
  EXPECT_EQ(phoneVendorId(), 0x1A2B);
  corvel::settings::registry().set("Zenlo", "PhoneVendorId", "not hex");
  EXPECT_EQ(phoneVendorId(), kDefaultPhoneVendorId);
  fs::remove(file);
}

TEST(BackendChoice, InstalledWinsThenEnvironmentThenFallback) {
  ScopedEnv registry("CORVEL_REGISTRY", (uniqueTemp("corvel-devices-registry") += ".ini").string());
  {
    ScopedEnv env("ZENLO_DEVICE_BACKEND", std::nullopt);
    EXPECT_EQ(backend("no-such-backend"), nullptr);
    auto usb = backend("usb");
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(backend("USB"), usb);  // made once
  }
  {
    ScopedEnv env("ZENLO_DEVICE_BACKEND", std::string("bogus"));
    EXPECT_EQ(backend("usb"), nullptr);  // the environment overrides the caller
    auto mine = std::make_shared<NullBackend>();
    install(mine);
    EXPECT_EQ(backend("usb"), mine);
    install(nullptr);
    EXPECT_EQ(backend("usb"), nullptr);
  }
}

// No device of this vendor is attached here (nor, on most machines, any USB
// at all): the backend must show nothing and fail plainly, without hanging.
TEST(UsbBackend, WithoutMatchingDevicesShowsNothingAndFailsCleanly) {
  auto usb = createUsbBackend(0xFFFE);
  ASSERT_NE(usb, nullptr);
  EXPECT_FALSE(usb->interfaceAt(classes::Phone, 0).has_value());
  EXPECT_FALSE(usb->interfaceAt(classes::Modem, 0).has_value());
  uint32_t error = 0;
  auto path = interfacePath(0xFFFE, 0x0001, uint8_t{8}, "1&1&0&0008");
  EXPECT_EQ(usb->open(path, &error), nullptr);
  EXPECT_EQ(error, syserr::FileNotFound);
  EXPECT_EQ(usb->open("", nullptr), nullptr);
  int events = 0;
  auto token = usb->subscribe([&](const DeviceEvent&) { ++events; });
  EXPECT_NE(token, nullptr);
  token.reset();
  usb.reset();  // stops its threads
  EXPECT_EQ(events, 0);
}
