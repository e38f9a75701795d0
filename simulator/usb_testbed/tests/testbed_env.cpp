/*
 * Keeps one testbed for the whole test process in a function-local static. A googletest global
 * environment fills it before the first test and resets it after the last. When umockdev's preload
 * library is absent, SetUp leaves the slot null, so Get returns null and the tests that need the
 * testbed skip. A test that needs a node its user may not open runs differently under root:
 * RanUnprivileged runs the same binary again as "nobody", filtered to that one test and marked
 * through an environment variable, then judges it by the child's exit status.
 */
#include "testbed_env.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <string>

namespace corvel::sim::testbed {

namespace {

// A function-local static, so the testbed lives until TearDown resets it or the process exits.
// Environment writes it and Get reads it.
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
    // A device of another maker with a vendor-specific interface of its
    // own: nothing of ours may show or touch it.
    Slot()->addForeignDevice(0x1234, 0x5678);
  }
  // Destroys the testbed after the last test, while the rest of the process is still intact.
  void TearDown() override { Slot().reset(); }
};

}  // namespace

constexpr const char* kUnprivileged = "CORVEL_USB_TESTBED_UNPRIVILEGED";

bool Unprivileged() { return std::getenv(kUnprivileged) != nullptr; }

int RunUnprivileged(const char* fullTestName) {
  const std::string filter = std::string("--gtest_filter=") + fullTestName;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only what is safe between fork and exec in a threaded process.
    const gid_t nobody = 65534;
    // The order matters: once the process is "nobody", it can no longer drop its supplementary
    // groups or change its group, so setgroups and setgid must come before setuid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      _exit(kCannotRunUnprivileged);
    }
    ::setenv(kUnprivileged, "1", 1);
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                          nullptr};
    ::execv("/proc/self/exe", argv);
    _exit(kCannotRunUnprivileged);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  // A child ended by a signal counts as -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t OpenNodes() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form means a descriptor that closes during the scan yields an empty target
    // instead of throwing.
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.find("/dev/bus/usb/") != std::string::npos) ++n;
  }
  return n;
}

bool RanUnprivileged(const char* fullTestName) {
  // Only root runs the test again as "nobody"; anyone else gets false and runs the test in place.
  if (::geteuid() != 0) return false;
  EXPECT_FALSE(Unprivileged());
  const int status = RunUnprivileged(fullTestName);
  if (status == kCannotRunUnprivileged) {
    // Root is never refused; without a user the node can refuse there is
    // nothing to test.
    [] {
      // GTEST_SKIP expands to a bare return, so it sits in a void lambda to let this bool function
      // still compile.
      GTEST_SKIP() << "skipped: root is never refused a node, and \"nobody\" cannot run this "
                      "build's programs (a folder only root may read)";
    }();
  } else {
    EXPECT_EQ(status, 0) << fullTestName << " as \"nobody\"";
  }
  return true;
}

void Install() { ::testing::AddGlobalTestEnvironment(new Environment); }

UsbTestbed* Get() { return Slot().get(); }

}  // namespace corvel::sim::testbed
