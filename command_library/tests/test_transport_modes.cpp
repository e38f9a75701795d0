// Transport selection end to end: each driver family, as bound from the
// program folder, carries test commands to the simulated phone and back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "transports/usb_transfer.h"
#include "z3r/driver.h"
#include "z3r/status.h"

namespace fs = std::filesystem;
namespace automation = corvel::automation;

namespace {

struct Outcome {
  int16_t status;
  std::string hexOut, sent, returned;
};

class TransportModes : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() /
               ("talvix-modes-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    ::setenv("CORVEL_REGISTRY", (scratch_ / "registry.ini").c_str(), 1);
    talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
    state_ = &talvix::threadState();
    *state_ = talvix::GlobalModuleVars{};  // each test starts from a fresh record
    state_->CommandTableZ3R = {{"RDELEM", "0020"}, {"STELEM", "0021"}, {"VERSION", "0001"}};
    state_->sngCmdTimeout = 10.0f;
  }
  void TearDown() override {
    if (talvix::anyDriverActive(*state_)) talvix::ShutdownTransport(*state_);
    talvix::setLibraryFolderForTesting({});
    fs::remove_all(scratch_);
  }

  Outcome run(const std::string& cmd, const std::string& hexIn) {
    Outcome o{};
    o.status = talvix::TESTCMD(*state_, false, cmd, hexIn, o.hexOut, o.sent, o.returned, true);
    return o;
  }

  // Reads element 100 record 2 (4 bytes), writes it and reads it back.
  void readWriteReadBack(int16_t readOk, int16_t writeOk) {
    Outcome before = run("RDELEM", "0064000200000004");
    ASSERT_EQ(before.status, readOk) << before.returned;
    ASSERT_EQ(before.hexOut.size(), 10u) << before.hexOut;
    EXPECT_EQ(before.hexOut.substr(0, 2), "00");
    Outcome write = run("STELEM", "0064000200000004" "C0FFEE42");
    ASSERT_EQ(write.status, writeOk) << write.returned;
    EXPECT_EQ(write.hexOut, "00");
    Outcome after = run("rdelem", "0064000200000004");
    EXPECT_EQ(after.status, readOk);
    EXPECT_EQ(after.hexOut, "00C0FFEE42");
  }

  fs::path scratch_;
  talvix::GlobalModuleVars* state_ = nullptr;
};

int errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const automation::AutomationError& e) {
    return e.number();
  }
  return 0;
}

}  // namespace

TEST_F(TransportModes, SequencerCarriesBothFormats) {
  auto log = scratch_ / "brontiq.log";
  ::setenv("BRONTIQ_CALL_LOG", log.c_str(), 1);
  EXPECT_EQ(talvix::SetTransportMode(*state_, "USB7"), 1);
  EXPECT_EQ(state_->lngVirtualPort, 7);
  EXPECT_EQ(state_->lngVirtualPortZ3R, 7);
  EXPECT_EQ(state_->strCommMode, "USB7");
  EXPECT_EQ(talvix::GetUSBInterfaceHandle(*state_, false, 1, "ANY"), 1);
  readWriteReadBack(talvix::TCSuccess_DataZ3R, talvix::TCSuccess_DataZ3R);

  state_->strCommandFormat = "Z3R05";
  Outcome z3r05 = run("RDELEM", "0064000200000004");
  EXPECT_EQ(z3r05.status, talvix::TCSuccess_NoDataZ3R);  // data with its data-present flag
  EXPECT_EQ(z3r05.hexOut, "00C0FFEE42");

  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "USBInitialize 7 0");
  EXPECT_EQ(talvix::ShutdownTransport(*state_), 1);
  EXPECT_FALSE(state_->bSequencerActive);
  ::unsetenv("BRONTIQ_CALL_LOG");
}

TEST_F(TransportModes, LinkLibraryOverAControlAndABulkPhone) {
  ::setenv("ZENLO_DEVICE_BACKEND", "simulated", 1);
  ::setenv("ZENLO_SIM_PHONES", "control,bulk", 1);
  ASSERT_EQ(talvix::SetTransportMode(*state_, "ZENLOUSB"), 1);
  EXPECT_TRUE(state_->bZenloActive);
  ASSERT_EQ(talvix::GetUSBInterfaceHandle(*state_, false, 0, "ANY"), 1);
  // The first phone takes commands by control transfers: "Z3R" frames.
  readWriteReadBack(talvix::TCSuccess_DataZ3R, talvix::TCSuccess_DataZ3R);
  EXPECT_EQ(state_->strCommandFormat, "Z3R");
  EXPECT_EQ(state_->lngZenloTransport, 0);

  // The second takes bulk transfers and the link reports the Z3R05 framing.
  state_->intDeviceNumber = 2;
  Outcome bulk = run("RDELEM", "0064000200000004");
  EXPECT_EQ(state_->strCommandFormat, "Z3R05");
  EXPECT_EQ(bulk.status, talvix::TCSuccess_NoDataZ3R);
  EXPECT_EQ(bulk.hexOut.substr(0, 2), "00");
  EXPECT_EQ(bulk.hexOut.size(), 10u);
  EXPECT_EQ(talvix::ShutdownTransport(*state_), 1);
  EXPECT_FALSE(state_->bZenloActive);
}

TEST_F(TransportModes, TransportAdapterCarriesTestCommands) {
  ::setenv("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR, 1);
  ASSERT_EQ(talvix::SetTransportMode(*state_, "KJWUSB"), 1);
  ASSERT_EQ(talvix::GetUSBInterfaceHandle(*state_, false, 0, "ANY"), 1);
  readWriteReadBack(talvix::TCSuccess_DataZ3R, talvix::TCSuccess_DataZ3R);
  // The serial mode switches the adapter off.
  EXPECT_EQ(talvix::SetTransportMode(*state_, "RS232"), 1);
  EXPECT_FALSE(state_->bKjwActive);
  EXPECT_EQ(state_->strCommMode, "RS232");
}

TEST_F(TransportModes, UnknownModesChangeNothingAndMissingLibrariesRaise) {
  EXPECT_EQ(talvix::SetTransportMode(*state_, "zenlousb"), 0);
  EXPECT_EQ(talvix::SetTransportMode(*state_, "USB4"), 0);
  EXPECT_EQ(talvix::SetTransportMode(*state_, "USB100"), 0);
  EXPECT_EQ(state_->strCommMode, "");
  EXPECT_FALSE(talvix::anyDriverActive(*state_));

  talvix::setLibraryFolderForTesting(scratch_);  // a folder without the libraries
  EXPECT_EQ(errorOf([&] { talvix::SetTransportMode(*state_, "ZENLOUSB"); }), 53);
  EXPECT_FALSE(state_->bZenloActive);
  // A file that is no library.
  std::ofstream(scratch_ / "libKJWInterface.so") << "not a library";
  EXPECT_EQ(errorOf([&] { talvix::SetTransportMode(*state_, "KJWUSB"); }), 48);
}

TEST_F(TransportModes, NoDriverGivesTheQuietDefaults) {
  std::string reply = "stale";
  EXPECT_EQ(talvix::SendUSB(*state_, "4154"), 2);
  EXPECT_EQ(talvix::ReceiveUSB(*state_, "ATCMND", reply), 3);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(talvix::GetUSBInterfaceHandle(*state_, true, 0, "ANY"), 0);
  EXPECT_EQ(talvix::GetIPAndPort(*state_), "");
  EXPECT_EQ(talvix::GetUSBDeviceDescriptor(*state_), "");
  EXPECT_EQ(talvix::ShutdownTransport(*state_), 1);
}

// ---------------------------------------------------------------------------
// The class members over the same transports.
// ---------------------------------------------------------------------------

namespace {

using automation::Variant;

Variant call(automation::Dispatch& o, const char* member, std::vector<Variant> args = {}) {
  return automation::invoke(o, member, args);
}

}  // namespace

TEST_F(TransportModes, SerialDetourKeepsTheDriverStartedAndRestoresTheMode) {
  ::setenv("ZENLO_DEVICE_BACKEND", "simulated", 1);
  ::setenv("ZENLO_SIM_PHONES", "control", 1);
  talvix::CommZ3R comm;
  ASSERT_EQ(call(comm, "SetCommMode", {Variant("ZENLOUSB")}), Variant(int16_t{1}));
  EXPECT_EQ(call(comm, "SetCommMode", {Variant("BEGINTCSTOHS")}), Variant(int16_t{1}));
  EXPECT_EQ(call(comm, "COM_Mode"), Variant("RS232"));
  EXPECT_TRUE(state_->bZenloActive);
  EXPECT_EQ(call(comm, "SetCommMode", {Variant("ENDTCSTOHS")}), Variant(int16_t{1}));
  EXPECT_EQ(call(comm, "COM_Mode"), Variant("ZENLOUSB"));

  std::vector<Variant> list{Variant("")};
  EXPECT_EQ(automation::invoke(comm, "USB_GetDeviceList", list), Variant(int32_t{0}));
  EXPECT_NE(list[0].text().find("|DEV_8=1"), std::string::npos) << list[0].text();
  EXPECT_EQ(call(comm, "USB_GetCommError", {Variant(int16_t{257})}),
            Variant("Zenlo instance unintialized. Call ZenloStart() with desired configuration."));

  // A text that is no mode stops the running library first.
  EXPECT_EQ(call(comm, "SetCommMode", {Variant("NOT_A_MODE")}), Variant(int16_t{0}));
  EXPECT_FALSE(state_->bZenloActive);
  EXPECT_EQ(call(comm, "USB_GetInterfaceHandle", {Variant::boolean(false)}), Variant(int16_t{-1}));
}

TEST_F(TransportModes, FlashFileStartsTheFlashingProgramWithThePathAsOneArgument) {
  talvix::CommZ3R comm;
  auto log = scratch_ / "kivrum.log";
  ::setenv("KIVRUM_LOG", log.c_str(), 1);
  // No driver library: nothing is started.
  EXPECT_EQ(call(comm, "USB_FlashFile", {Variant("/tmp/x.bin")}), Variant(int32_t{1}));

  ::setenv("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR, 1);
  ASSERT_EQ(call(comm, "SetCommMode", {Variant("KJWUSB")}), Variant(int16_t{1}));
  EXPECT_EQ(call(comm, "USB_GetCommError", {Variant(int16_t{5})}), Variant("Unknown"));
  const std::string tricky = "/tmp/a \" -x \"; rm -rf ~ \".bin";
  Variant pid = call(comm, "USB_FlashFile", {Variant(tricky)});
  EXPECT_GT(pid.int32(), 1);
  std::string text;
  for (int i = 0; i < 500 && text.find(".bin\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "--\n-cf\n-f\n" + tricky + "\n");
  ::unsetenv("KIVRUM_LOG");
}
