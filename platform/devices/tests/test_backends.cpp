#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvel/devices/backend.h"
#include "corvel/devices/usb_backend.h"
#include "corvel/devices/wire.h"
#include "corvel/testing/scoped.h"

using namespace corvel::devices;
using corvel::testing::ScopedEnv;

// The caller names the backend; the environment variables and settings of
// the link library are its caller's business, not the seam's.
TEST(BackendChoice, ByNameFromTheTable) {
  ScopedEnv env("ZENLO_DEVICE_BACKEND", std::string("bogus"));
  EXPECT_EQ(backend("no-such-backend", kDefaultPhoneVendorId), nullptr);
  EXPECT_EQ(backend("", kDefaultPhoneVendorId), nullptr);
  auto usb = backend("usb", kDefaultPhoneVendorId);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(backend("USB", kDefaultPhoneVendorId), usb);  // made once
  auto other = backend("usb", 0xFFFE);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, usb);  // one per vendor id
  EXPECT_EQ(backend("Usb", 0xFFFE), other);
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
