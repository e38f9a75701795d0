// The simulated RF trays on the HID side of the simulated backend: the
// layouts ZENLO_SIM_TRAYS takes, the trays as the seam shows them (paths,
// descriptors, replies, plugging, faults), and the C test hooks on the
// backend that the library's C entry made.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvel/devices/backend.h"
#include "corvel/devices/hid.h"
#include "corvel/devices/wire.h"
#include "corvel/sim/control.h"
#include "corvel/sim/devices.h"
#include "corvel/testing/scoped.h"

namespace corvel::sim {
namespace {

using namespace std::chrono_literals;
using devices::IoStatus;
using Bytes = std::vector<uint8_t>;

// Checks the simulated RF trays from the layout text down to HID handles and the C hooks.
// parseTrayLayouts turns a comma list into options whose devices carry tray, present, twice and
// reportLength, or fails with a non-empty error. SimRfTrays, built from such layouts, lists trays
// by index, opens handles on their paths, answers commands and records what each tray received.
// fault, leave and arrive change a tray under its open handles, and a handle keeps the plugging it
// was opened in. The C hooks act on the trays of a backend made by devices::backend from
// ZENLO_SIM_TRAYS.
TEST(SimTrayLayouts, ReadsTheListAndRefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    bool ok;
    bool hidSide;
    std::vector<SimTrayLayout> devices;
  };
  // Layouts are built as {tray, present, twice, reportLength}, matching the checks below. For
  // example, "Tray+absent" gives {true, false, false, 16}: the word is read regardless of case,
  // and the report length is 16 unless given. A report of 64 passes while 1 and 1025 fail, and a
  // bare "absent" or "tray+nohid" fails too.
  const std::vector<Case> cases = {
      {"", true, true, {}},
      {"nohid", true, false, {}},
      {"tray", true, true, {SimTrayLayout{}}},
      {"Tray+absent, other+twice",
       true,
       true,
       {SimTrayLayout{true, false, false, 16}, SimTrayLayout{false, true, true, 16}}},
      {"tray+report=64", true, true, {SimTrayLayout{true, true, false, 64}}},
      {"tray+report=1", false, false, {}},
      {"tray+report=1025", false, false, {}},
      {"tray+report=", false, false, {}},
      {"tray+report=6x", false, false, {}},
      {"absent", false, false, {}},
      {"tray+nohid", false, false, {}},
      {"keyboard", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto options = parseTrayLayouts(c.text, &error);
    ASSERT_EQ(options.has_value(), c.ok) << error;
    // A refused text must still explain itself; its hidSide and devices are not checked.
    if (!options) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options->hidSide, c.hidSide);
    ASSERT_EQ(options->devices.size(), c.devices.size());
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      EXPECT_EQ(options->devices[i].tray, c.devices[i].tray);
      EXPECT_EQ(options->devices[i].present, c.devices[i].present);
      EXPECT_EQ(options->devices[i].twice, c.devices[i].twice);
      EXPECT_EQ(options->devices[i].reportLength, c.devices[i].reportLength);
    }
  }
}

TEST(SimTrays, ATrayAnswersEveryReaderOpenWhenItTakesACommand) {
  // The second layout is not a tray and has 8-byte reports, so it gets a path with a different
  // vendor and product.
  SimRfTrays trays({SimTrayLayout{}, SimTrayLayout{false, true, false, 8}});
  auto first = trays.hidAt(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, devices::hidPath(kTrayVendorId, kTrayProductId, "7&51a4c0&0&0000"));
  auto second = trays.hidAt(1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->path.find("vid_046d&pid_c31c"), std::string::npos);
  EXPECT_FALSE(trays.hidAt(2));

  auto writer = trays.openHid(first->path);
  auto reader = trays.openHid(first->path);
  ASSERT_TRUE(writer && reader);
  const auto caps = devices::parseReportDescriptor(reader->reportDescriptor());
  ASSERT_TRUE(caps);
  // Both lengths come out as the first layout's default report length of 16.
  EXPECT_EQ(caps->inputReportByteLength, 16);
  EXPECT_EQ(caps->outputReportByteLength, 16);

  ASSERT_EQ(writer->write(Bytes{0x00, 0x02}, 1s).status, IoStatus::Ok);
  Bytes report(32, 0);
  // One write reaches every open handle: both the reader and the writer read the same 16-byte
  // reply, and the 32-byte buffer shows that bytesReturned follows the report, not the buffer.
  for (auto* handle : {reader.get(), writer.get()}) {
    const auto got = handle->read(report, 20s);
    ASSERT_EQ(got.status, IoStatus::Ok);
    ASSERT_EQ(got.bytesReturned, 16u);
    EXPECT_EQ(Bytes(report.begin(), report.begin() + 4), Bytes({0x00, 0x02, 0x00, 0x01}));
  }
  ASSERT_EQ(writer->write(Bytes{0x00, 0x7E}, 1s).status, IoStatus::Ok);
  ASSERT_EQ(reader->read(report, 20s).status, IoStatus::Ok);
  // Byte 2 of the reply carries 0xFF for the unknown command 0x7E, and received lists every write
  // in the order sent.
  EXPECT_EQ(report[2], 0xFF) << "an unknown command";
  EXPECT_EQ(trays.received(0), (std::vector<Bytes>{{0x00, 0x02}, {0x00, 0x7E}}));
}

TEST(SimTrays, PluggingAndFaults) {
  SimRfTrays trays({SimTrayLayout{}});
  const std::string path = trays.path(0);
  auto handle = trays.openHid(path);
  ASSERT_TRUE(handle);
  Bytes report(16, 0);

  // With no_answer, a write still succeeds but a read with a zero wait times out.
  EXPECT_TRUE(trays.fault(0, "no_answer"));
  ASSERT_EQ(handle->write(Bytes{0x00, 0x01}, 1s).status, IoStatus::Ok);
  EXPECT_EQ(handle->read(report, 0ms).status, IoStatus::TimedOut);
  EXPECT_TRUE(trays.fault(0, "fail_read"));
  EXPECT_EQ(handle->read(report, 20s).status, IoStatus::Failed);
  EXPECT_TRUE(trays.fault(0, "fail_write"));
  EXPECT_EQ(handle->write(Bytes{0x00, 0x01}, 1s).status, IoStatus::Failed);
  EXPECT_TRUE(trays.fault(0, "no_descriptor"));
  EXPECT_TRUE(handle->reportDescriptor().empty());
  EXPECT_TRUE(trays.fault(0, "fail_open"));
  uint32_t error = 0;
  EXPECT_EQ(trays.openHid(path, &error), nullptr);
  EXPECT_EQ(error, devices::syserr::AccessDenied);
  // An unknown fault name is refused, while clear is accepted.
  EXPECT_FALSE(trays.fault(0, "explode"));
  EXPECT_TRUE(trays.fault(0, "clear"));

  EXPECT_TRUE(trays.leave(0));
  // Leaving a tray that is already gone returns false.
  EXPECT_FALSE(trays.leave(0));
  EXPECT_FALSE(trays.hidAt(0));
  EXPECT_EQ(handle->write(Bytes{0x00, 0x01}, 1s).status, IoStatus::Gone);
  EXPECT_TRUE(trays.arrive(0));
  // The old handle stays Gone after the tray returns; only a new open works again.
  EXPECT_EQ(handle->read(report, 20s).status, IoStatus::Gone) << "a handle of the last plugging";
  auto again = trays.openHid(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->write(Bytes{0x00, 0x01}, 1s).status, IoStatus::Ok);
}

TEST(SimTrays, TheCHooksReachTheTraysOfTheBackendTheEntryMade) {
  // No phones and no state file, so only ZENLO_SIM_TRAYS shapes the backend.
  testing::ScopedEnv phones("ZENLO_SIM_PHONES", std::string("none"));
  testing::ScopedEnv state("ZENLO_SIM_STATE", std::nullopt);
  {
    testing::ScopedEnv trays("ZENLO_SIM_TRAYS", std::string("tray,tray+absent"));
    auto b = devices::backend("simulated", devices::kDefaultPhoneVendorId);
    ASSERT_NE(b, nullptr);
    auto hid = b->hid();
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(CorvelSimTrayCount(), 2);
    // Arriving answers 0 for an absent tray and 1 when it is already present; indexes out of
    // range, such as 2 or -1, give -1.
    EXPECT_EQ(CorvelSimTrayArrive(1), 0);
    EXPECT_EQ(CorvelSimTrayArrive(1), 1);
    EXPECT_TRUE(hid->hidAt(1));
    EXPECT_EQ(CorvelSimTrayLeave(0), 0);
    EXPECT_EQ(CorvelSimTrayFault(1, "no_answer"), 0);
    EXPECT_EQ(CorvelSimTrayFault(1, "nonsense"), -1);
    EXPECT_EQ(CorvelSimTrayFault(2, "clear"), -1);
    EXPECT_EQ(CorvelSimTrayArrive(-1), -1);
  }
  // With nohid the backend has no HID side, and the count hook answers -1.
  testing::ScopedEnv trays("ZENLO_SIM_TRAYS", std::string("nohid"));
  auto b = devices::backend("simulated", devices::kDefaultPhoneVendorId);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->hid(), nullptr);
  EXPECT_EQ(CorvelSimTrayCount(), -1);
}

}  // namespace
}  // namespace corvel::sim
