// The command library over "ZENLOUSB" on the libusb backend, driven as a
// scripting host drives it (the C ABI of the automation layer): the element
// write and read-back of the run script, against an emulated phone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvel/automation/scripting_host.h"
#include "support/link_test_kit.h"
#include "testbed_env.h"

namespace {

using corvel::sim::testbed::Get;
using corvel::sim::testbed::kControlPhone;
using corvel::sim::testbed::OpenNodes;

// Drives the command library as a scripting host would, through the automation C ABI, against an
// emulated phone. SetUp loads the library, registers it, then creates the "Talvix.CommZ3R" object,
// and TearDown shuts USB down before releasing that object. Each test first sets the comm mode and
// gets the interface handle, then issues TESTCMD calls. Variant wraps each AutoVariant in a
// unique_ptr whose deleter frees it. Testcmd sends six arguments, three of them by reference, and
// reads the reply hex back from the third.
struct VariantFree {
  void operator()(AutoVariant* v) const { AutoVariantFree(v); }
};
using Variant = std::unique_ptr<AutoVariant, VariantFree>;

Variant Text(const char* text) {
  Variant v(AutoVariantNew());
  AutoVariantSetText(v.get(), text);
  return v;
}
Variant Bool(bool value) {
  Variant v(AutoVariantNew());
  // True is stored as -1 and false as 0.
  AutoVariantSetInt(v.get(), 11, value ? -1 : 0);
  return v;
}
Variant Int(int32_t value) {
  Variant v(AutoVariantNew());
  AutoVariantSetInt(v.get(), 3, value);
  return v;
}

struct Outcome {
  int32_t error;  // the automation error of the call
  int32_t status;
  std::string hexOut;
};

class TalvixUsbE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without umockdev's preload there are no emulated phones, so the suite is skipped rather than
    // failed.
    if (!Get()) GTEST_SKIP() << "umockdev's preload library is not loaded";
    void* lib = ::dlopen(CORVEL_BIN_DIR "/libTalvix.so", RTLD_NOW);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto reg = reinterpret_cast<int32_t (*)()>(::dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    // Registration must succeed before AutoCreateObject can resolve the object's name.
    ASSERT_EQ(reg(), 0);
    ASSERT_EQ(AutoCreateObject("Talvix.CommZ3R", &comm), 0) << AutoLastError();
  }
  void TearDown() override {
    if (comm != nullptr) {
      Call("USB_Shutdown", {});
      AutoRelease(comm);
    }
  }

  // A nonzero invoke code fails the test but does not stop it, and the result variant's integer is
  // still returned.
  int32_t Call(const char* member, std::vector<AutoVariant*> args) {
    Variant result(AutoVariantNew());
    int32_t rc = AutoInvoke(comm, member, static_cast<int32_t>(args.size()), args.data(), nullptr,
                            result.get());
    EXPECT_EQ(rc, 0) << member << ": " << AutoLastError();
    return AutoVariantInt(result.get());
  }

  Outcome Testcmd(const char* cmd, const std::string& hexIn) {
    Variant args[] = {Text(cmd), Text(hexIn.c_str()), Text(""), Text(""), Text(""), Bool(true)};
    AutoVariant* argv[6];
    for (int i = 0; i < 6; ++i) argv[i] = args[i].get();
    // Flags 1 mark the three empty text slots as outputs, but only the first of them (argv[2]) is
    // read back.
    const int32_t byRef[6] = {0, 0, 1, 1, 1, 0};
    Variant result(AutoVariantNew());
    Outcome o{};
    o.error = AutoInvoke(comm, "TESTCMD", 6, argv, byRef, result.get());
    // The error and status are kept apart, so callers can check either one on its own.
    o.status = AutoVariantInt(result.get());
    const char* hex = AutoVariantText(argv[2]);
    // A null text reads as an empty string, so a missing reply shows up as an empty hexOut.
    o.hexOut = hex != nullptr ? hex : "";
    return o;
  }

  // A command the phone answered: with data (8) or without (6).
  Outcome TestcmdChecked(const char* cmd, const std::string& hexIn) {
    Outcome o = Testcmd(cmd, hexIn);
    EXPECT_EQ(o.error, 0) << cmd << ": " << AutoLastError();
    EXPECT_TRUE(o.status == 6 || o.status == 8) << cmd << " status " << o.status;
    return o;
  }

  zenlo::testing::LinkScratch scratch{"talvix-usb"};
  corvel::testing::ScopedEnv backend{"ZENLO_DEVICE_BACKEND", "usb"};
  AutoObject* comm = nullptr;
};

TEST_F(TalvixUsbE2E, ElementWriteAndReadBackOverZenloUsb) {
  Variant mode = Text("ZENLOUSB");
  Call("SetCommMode", {mode.get()});
  Variant open = Bool(false);
  Variant which = Int(0);
  Variant kind = Text("TEST COMMAND");
  ASSERT_EQ(Call("USB_GetInterfaceHandle", {open.get(), which.get(), kind.get()}), 1);

  const Outcome version = TestcmdChecked("VERSION", "");
  EXPECT_FALSE(version.hexOut.empty());

  // Element 100, record 2, offset 0, length 4.
  const std::string address = "0064000200000004";
  // The data follows the 8-byte address and is as long as its length field says: 4 bytes, 8 hex
  // digits.
  TestcmdChecked("STELEM", address + "C0FFEE42");
  const Outcome read = TestcmdChecked("RDELEM", address);
  EXPECT_EQ(read.hexOut, "00C0FFEE42");  // the phone's status byte, then the data

  // The phone itself holds what was written.
  corvel::sim::Bytes stored;
  // This reads the phone model directly, bypassing the library, to confirm the write really
  // reached the device.
  EXPECT_EQ(Get()->phone(kControlPhone).readElement(100, 2, 0, 4, stored), 0);
  EXPECT_EQ(stored, (corvel::sim::Bytes{0xC0, 0xFF, 0xEE, 0x42}));
}

}  // namespace
