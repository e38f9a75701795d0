#include "testbed_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace corvel::sim::testbed {

namespace {

std::unique_ptr<UsbTestbed>& Slot() {
  static std::unique_ptr<UsbTestbed> testbed;
  return testbed;
}

class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!UsbTestbed::available()) {
      std::fprintf(stderr,
                   "emulated phones: umockdev's preload library is not loaded; "
                   "the tests that need it are skipped\n");
      return;
    }
    Slot() = std::make_unique<UsbTestbed>(CORVEL_TCI_DIR);
    EmulatedPhoneOptions control;
    control.serial = "EMU0001";
    Slot()->addPhone(control);
    EmulatedPhoneOptions bulk;
    bulk.productId = 0x4D31;
    bulk.bulkTestCommands = true;
    bulk.apFlash = true;
    bulk.serial = "EMU0002";
    Slot()->addPhone(bulk);
  }
  void TearDown() override { Slot().reset(); }
};

}  // namespace

void Install() { ::testing::AddGlobalTestEnvironment(new Environment); }

UsbTestbed* Get() { return Slot().get(); }

}  // namespace corvel::sim::testbed
