// The HID side of the device seam: the report-descriptor reading that gives
// the report lengths, the HID paths, and the hidraw side over a class
// folder and device nodes of the test's own (a pseudo-terminal stands in
// for a node, so that reports really cross a file descriptor).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "corvel/devices/hid.h"
#include "corvel/devices/wire.h"
#include "corvel/testing/pty_port.h"
#include "corvel/testing/scoped.h"

namespace corvel::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A vendor-defined device with unnumbered input and output reports of 15
// bytes (16 with the id byte).
const Bytes kTrayDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                               0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x0F, 0x09, 0x01,
                               0x81, 0x02, 0x95, 0x0F, 0x09, 0x01, 0x91, 0x02, 0xC0};

// Expected capabilities: the usage page and usage, the longest input, output and feature reports
// in bytes (id byte included), and whether the reports carry ids.
struct Expected {
  uint16_t usagePage, usage, input, output, feature;
  bool numbered;
};

TEST(HidReportDescriptor, GivesTheUsageAndTheLongestReportOfEachKind) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::optional<Expected> caps;  // nullopt: malformed
  };
  // Lengths count the id byte even for unnumbered reports. In the numbered case, id 2's 32 input
  // bytes plus the id byte give 33, its 4 output bytes give 5 and its 2 feature bytes give 3. A
  // malformed descriptor must give no capabilities at all.
  const std::vector<Case> cases = {
      {"unnumbered vendor reports", kTrayDescriptor, Expected{0xFF00, 1, 16, 16, 0, false}},
      {"numbered reports: the longest of each kind and the id byte",
       {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75,
        0x08, 0x85, 0x01, 0x95, 0x08, 0x81, 0x02,  // id 1: 8 input bytes
        0x85, 0x02, 0x95, 0x20, 0x81, 0x02,        // id 2: 32 input bytes
        0x95, 0x04, 0x91, 0x02,                    // id 2: 4 output bytes
        0x95, 0x02, 0xB1, 0x02, 0xC0},             // id 2: 2 feature bytes
       Expected{0x0001, 6, 33, 5, 3, true}},
      {"bits of one report add up and round up",
       {0xA1, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x04, 0x95, 0x01, 0x81, 0x02, 0xC0},
       Expected{0, 0, 2, 0, 0, false}},
      {"pop restores what push kept",
       {0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0xA4, 0x95, 0x40, 0xB4, 0x81, 0x02, 0xC0},
       Expected{0, 0, 3, 0, 0, false}},
      {"a long item is skipped whole",
       {0xA1, 0x01, 0xFE, 0x02, 0x10, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0xC0},
       Expected{0, 0, 0, 2, 0, false}},
      {"a four-byte usage carries its page",
       {0x05, 0x01, 0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xC0},
       Expected{0x000C, 1, 0, 0, 0, false}},
      {"nothing declared", {}, Expected{0, 0, 0, 0, 0, false}},
      {"an item cut short", {0xA1, 0x01, 0xC0, 0x75}, std::nullopt},
      {"a four-byte item cut short", {0x27, 0xFF, 0xFF}, std::nullopt},
      {"a long item past the end", {0xFE, 0x08, 0x10, 0x01}, std::nullopt},
      {"pop without push", {0xB4}, std::nullopt},
      {"a collection closed that was not opened", {0xC0}, std::nullopt},
      {"a collection never closed", {0xA1, 0x01}, std::nullopt},
      {"report id 0", {0x85, 0x00}, std::nullopt},
      {"a report longer than 65535 bytes",
       {0x75, 0xFF, 0x96, 0xFF, 0xFF, 0x81, 0x02},
       std::nullopt},
      {"report sizes that add up past 65535 bytes",
       {0x75, 0x80, 0x96, 0x00, 0x08, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02},
       std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the case name. Presence must match before the fields are
  // compared, and the ASSERT ends the test on a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caps = parseReportDescriptor(c.descriptor);
    ASSERT_EQ(caps.has_value(), c.caps.has_value());
    if (!caps) continue;
    EXPECT_EQ(caps->usagePage, c.caps->usagePage);
    EXPECT_EQ(caps->usage, c.caps->usage);
    EXPECT_EQ(caps->inputReportByteLength, c.caps->input);
    EXPECT_EQ(caps->outputReportByteLength, c.caps->output);
    EXPECT_EQ(caps->featureReportByteLength, c.caps->feature);
    EXPECT_EQ(caps->numberedReports, c.caps->numbered);
  }
}

// Hex digits and the instance come out in lower case: 04D8 becomes vid_04d8 and HIDRAW3 becomes
// hidraw3.
TEST(HidPath, HasTheWindowsFormInLowerCase) {
  EXPECT_EQ(hidPath(0x04D8, 0x0032, "HIDRAW3"),
            "\\\\?\\hid#vid_04d8&pid_0032#hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

// Bytes pass a raw terminal unchanged, as reports pass a node.
bool MakeRaw(testing::PtyPair& pty) {
  // cfmakeraw turns off line editing and character translation on the slave, so bytes such as 0x00
  // or a carriage return pass through unchanged.
  termios raw{};
  if (::tcgetattr(pty.slave(), &raw) != 0) return false;
  ::cfmakeraw(&raw);
  return ::tcsetattr(pty.slave(), TCSANOW, &raw) == 0;
}

// A class folder and a device folder of the test's own.
class HidrawFolders : public ::testing::Test {
 protected:
  // Both folders sit under one temporary folder. The class folder holds name/device entries, and
  // the dev folder stands in for the device nodes.
  testing::TempFolder folder_{"corvel-hidraw"};
  fs::path classFolder_ = folder_.path() / "class";
  fs::path devFolder_ = folder_.path() / "dev";

  void SetUp() override {
    fs::create_directories(classFolder_);
    fs::create_directories(devFolder_);
  }
  // Writes one class entry: its uevent text and its report descriptor as raw bytes; an empty
  // descriptor leaves an empty file.
  void Node(const std::string& name, const std::string& uevent, const Bytes& descriptor = {}) {
    const fs::path device = classFolder_ / name / "device";
    fs::create_directories(device);
    std::ofstream(device / "uevent") << uevent;
    std::ofstream(device / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()),
               static_cast<std::streamsize>(descriptor.size()));
  }
};

// The test expects only hidraw2 and hidraw10 to be listed, in number order (2 before 10) rather
// than name order. hidraw3 has no HID_ID, and hidrawx and other have no node number.
TEST_F(HidrawFolders, ListsTheNodesInNumberOrderWithVendorAndProductFromTheirEntries) {
  Node("hidraw10",
       "DRIVER=hid-generic\nHID_ID=0003:000004D8:00000032\nHID_NAME=Tray box\n"
       "HID_PHYS=usb-0000:00:14.0-2/input0\n");
  Node("hidraw2", "HID_ID=0003:0000046D:0000C31C\nHID_NAME=Keys\n");
  Node("hidraw3", "HID_NAME=no identity\n");
  Node("hidrawx", "HID_ID=0003:00001111:00002222\n");
  Node("other", "HID_ID=0003:00001111:00002222\n");
  auto side = createHidrawSide(classFolder_, devFolder_);

  auto first = side->hidAt(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, hidPath(0x046d, 0xc31c, "hidraw2"));
  // Per the expectations, properties[2] is the hardware id built from HID_ID's vendor and product,
  // properties[3] is HID_NAME and properties[1] is HID_PHYS.
  EXPECT_EQ(first->properties[2], "HID\\VID_046D&PID_C31C");
  EXPECT_EQ(first->properties[3], "Keys");
  auto second = side->hidAt(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, hidPath(0x04d8, 0x0032, "hidraw10"));
  EXPECT_EQ(second->properties[1], "usb-0000:00:14.0-2/input0");
  EXPECT_FALSE(side->hidAt(2));
  // A class folder that does not exist gives an empty list, not a failure.
  EXPECT_FALSE(createHidrawSide(folder_.path() / "none", devFolder_)->hidAt(0));
}

TEST_F(HidrawFolders, OpensOnlyANodeThePathNames) {
  auto side = createHidrawSide(classFolder_, devFolder_);
  std::ofstream(devFolder_ / "hidraw1") << "";
  std::ofstream(folder_.path() / "secret") << "";
  struct Case {
    const char* name;
    std::string path;
    uint32_t error;
  };
  // The instance must name a node in the dev folder, so "..&secret" must not reach the file beside
  // that folder.
  const Case cases[] = {
      {"no node of that number", hidPath(0x04d8, 0x0032, "hidraw7"), syserr::FileNotFound},
      {"an instance that is not a node's name", hidPath(0x04d8, 0x0032, "..&secret"),
       syserr::FileNotFound},
      {"a path without an instance", "\\\\?\\hid#vid_04d8&pid_0032", syserr::FileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t error = 0;
    EXPECT_EQ(side->openHid(c.path, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // Root ignores file modes, so the access check runs only as another user.
  if (::geteuid() != 0) {
    ::chmod((devFolder_ / "hidraw1").c_str(), 0);
    uint32_t error = 0;
    EXPECT_EQ(side->openHid(hidPath(0x04d8, 0x0032, "hidraw1"), &error), nullptr);
    EXPECT_EQ(error, syserr::AccessDenied) << "a node the user may not open";
  }
}

TEST_F(HidrawFolders, ReportsCrossTheNodeWithTheIdByteOfTheSeam) {
  testing::PtyPair pty;
  ASSERT_TRUE(MakeRaw(pty));
  Node("hidraw4", "HID_ID=0003:000004D8:00000032\n", kTrayDescriptor);
  // The node is a link to the pseudo-terminal slave, so reports really cross a file descriptor.
  fs::create_symlink(pty.path(), devFolder_ / "hidraw4");
  auto side = createHidrawSide(classFolder_, devFolder_);
  auto handle = side->openHid(hidPath(0x04d8, 0x0032, "hidraw4"));
  ASSERT_NE(handle, nullptr);
  // Not a real node: the descriptor comes from the class entry.
  EXPECT_EQ(handle->reportDescriptor(), kTrayDescriptor);

  const Bytes command = {0x00, 0x01, 0x02};
  const IoResult written = handle->write(command, 5s);
  ASSERT_EQ(written.status, IoStatus::Ok);
  EXPECT_EQ(written.bytesReturned, 3u);
  EXPECT_EQ(pty.receive(3), std::string("\x00\x01\x02", 3)) << "the id byte goes to the node";

  pty.send(std::string("\x10\x20", 2));
  Bytes report(16, 0xEE);
  // The 16-byte buffer fits the tray's 16-byte input report; the 2 bytes sent are reported as 3.
  const IoResult got = handle->read(report, 20s);
  ASSERT_EQ(got.status, IoStatus::Ok);
  ASSERT_EQ(got.bytesReturned, 3u);
  EXPECT_EQ(Bytes(report.begin(), report.begin() + 3), Bytes({0x00, 0x10, 0x20}))
      << "an unnumbered report gets the id 0 in front";

  // A zero time-out with nothing pending returns TimedOut at once.
  EXPECT_EQ(handle->read(report, 0ms).status, IoStatus::TimedOut);

  std::atomic<bool> done{false};
  IoResult cancelled;
  std::thread reader([&] {
    cancelled = handle->read(report, 60s);
    done = true;
  });
  // cancel() is called repeatedly because the reader thread may not be waiting yet when a single
  // call runs. The 30 s limit bounds the loop if the read never ends.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < until) handle->cancel();
  reader.join();
  // A cancelled read fails with OperationAborted rather than timing out.
  EXPECT_EQ(cancelled.status, IoStatus::Failed);
  EXPECT_EQ(cancelled.systemError, syserr::OperationAborted);
}

// With report ids declared, the id byte read from the node (3) stays first and no byte is added,
// so 3 bytes are sent and 3 are read.
TEST_F(HidrawFolders, ANumberedReportComesAsTheNodeGivesIt) {
  testing::PtyPair pty;
  ASSERT_TRUE(MakeRaw(pty));
  const Bytes numbered = {0xA1, 0x01, 0x85, 0x03, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xC0};
  Node("hidraw5", "HID_ID=0003:000004D8:00000032\n", numbered);
  fs::create_symlink(pty.path(), devFolder_ / "hidraw5");
  auto handle =
      createHidrawSide(classFolder_, devFolder_)->openHid(hidPath(0x04d8, 0x0032, "hidraw5"));
  ASSERT_NE(handle, nullptr);
  pty.send(std::string("\x03\x10\x20", 3));
  Bytes report(16, 0xEE);
  const IoResult got = handle->read(report, 20s);
  ASSERT_EQ(got.status, IoStatus::Ok);
  ASSERT_EQ(got.bytesReturned, 3u);
  EXPECT_EQ(Bytes(report.begin(), report.begin() + 3), Bytes({0x03, 0x10, 0x20}));
}

}  // namespace
}  // namespace corvel::devices
