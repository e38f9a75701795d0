// The main of the emulated-phone tests. The testbed works only in a process
// that was started with umockdev's preload library; a test binary started
// without it starts itself again with it (and tells the sanitizer runtime,
// when there is one, that the preload library comes first on purpose).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvel/sim/usb_testbed.h"
#include "testbed_env.h"

namespace {
constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kRestarted = "CORVEL_USB_TESTBED_RESTARTED";
}  // namespace

int main(int argc, char** argv) {
  if (!corvel::sim::UsbTestbed::available() && std::getenv(kRestarted) == nullptr) {
    std::string preload = kPreload;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
      preload += ":" + std::string(old);
    }
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(kRestarted, "1", 1);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(),
             1);
    ::execv("/proc/self/exe", argv);
    std::perror("emulated phones: cannot start again with the preload library");
  }
  ::testing::InitGoogleTest(&argc, argv);
  corvel::sim::testbed::Install();
  return RUN_ALL_TESTS();
}
