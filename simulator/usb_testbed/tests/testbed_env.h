// The one testbed of a test process (one per process: libusb keeps its
// view of /sys for the life of its context) and its phones.
#pragma once

#include <cstddef>

#include "corvel/sim/usb_testbed.h"

namespace corvel::sim::testbed {

// Phones of the testbed, made before any test runs.
inline constexpr std::size_t kControlPhone = 0;  // test commands on control transfers
inline constexpr std::size_t kBulkPhone = 1;     // test commands on bulk transfers, AP flash
inline constexpr std::size_t kForeignDevice = 2;  // another maker's device

// Registers the environment that makes the testbed before the first test.
void Install();
// The testbed; null when this process cannot have one (the tests skip).
UsbTestbed* Get();

// usbfs nodes this process holds open (the testbed's files under
// /dev/bus/usb).
std::size_t OpenNodes();

// Whether this process is the unprivileged child of RunUnprivileged.
bool Unprivileged();
// Runs the named test again in a child process under the user "nobody"
// (file permissions do not stop root); its exit status, -1 when the child
// could not be started, kCannotRunUnprivileged when it could not become
// "nobody" or run the test program as "nobody" (a build folder that only
// root may read).
inline constexpr int kCannotRunUnprivileged = 125;
int RunUnprivileged(const char* fullTestName);

// For a test that needs a node its user may not open: as root, runs the
// test again as "nobody" and checks it passed (true: the caller returns).
bool RanUnprivileged(const char* fullTestName);

}  // namespace corvel::sim::testbed
