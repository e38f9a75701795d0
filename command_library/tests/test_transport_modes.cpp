// Transport selection end to end: each driver family, as bound from the
// program folder, carries test commands to the simulated phone and back.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <time.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "corvel/sim/control.h"
#include "corvel/sim/loopback_address.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "sim_fault_switch.h"
#include "talvix_test_support.h"
#include "transports/usb_transfer.h"
#include "z3r/driver.h"
#include "state/status.h"

using talvix::testing::automationErrorOf;

namespace fs = std::filesystem;
namespace automation = corvel::automation;

namespace {

using talvix::testing::Outcome;
using automation::Variant;

Variant call(automation::Dispatch& o, const char* member, std::vector<Variant> args = {}) {
  return automation::invoke(o, member, args);
}

class TransportModes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVEL_REGISTRY", (scratch_ / "registry.ini").string());
    talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
    state_ = &talvix::threadState();
    *state_ = talvix::GlobalModuleVars{};  // each test starts from a fresh record
  }
  void TearDown() override {
    if (comm_) {
      call(*comm_, "USB_Shutdown");
      comm_.reset();
    }
    if (talvix::anyDriverActive(*state_)) talvix::ShutdownTransport(*state_);
    talvix::setLibraryFolderForTesting({});
  }

  // The object a script creates; its command table is the program folder's.
  talvix::CommZ3R& comm() {
    if (!comm_) comm_.emplace();
    return *comm_;
  }

  Outcome run(const std::string& cmd, const std::string& hexIn) {
    return talvix::testing::invokeTestCommand(comm(), cmd, hexIn);
  }
  void timeOut(float seconds) {
    ASSERT_EQ(call(comm(), "SetCmdTimeout", {Variant(seconds)}), Variant(int16_t{1}));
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

  corvel::testing::TempFolder scratchFolder_{"talvix-modes"};
  const fs::path scratch_ = scratchFolder_.path();
  talvix::testing::Environment env_;
  talvix::GlobalModuleVars* state_ = nullptr;
  std::optional<talvix::CommZ3R> comm_;
};

}  // namespace

// One row per way to a phone: how the mode is reached, and how the test
// switches the phone's faults behind it.
struct ModeCase {
  const char* mode;
  const char* phones;      // ZENLO_SIM_PHONES for the link library's rows; "lan"
                           // phones get an address of this process's own
  const char* faultLibrary;  // library holding the stand-in's fault entry
  bool z3r05;              // the phone is spoken to in "Z3R05" frames
  int16_t okStatus;        // result of a good command with data
  int16_t silentStatus;    // result when the phone never answers
};

void switchFault(const ModeCase& c, const std::string& fault) {
  talvix::testing::switchSimFault(CORVEL_BIN_DIR, c.faultLibrary, fault);
}

// Where the link library learns the phone's frame format itself: from the
// test-command slot it finds. The sequencer and a plain TCP socket
// ("ZENLOTCPIP") tell nothing of it, so the script names it.
bool formatComesFromTheLink(const ModeCase& c) {
  const std::string mode = c.mode;
  return mode == "ZENLOUSB" || mode == "ZENLOTCPIPUSB";
}

class EveryMode : public TransportModes, public ::testing::WithParamInterface<ModeCase> {};

// Starts the mode of a row against its simulated phones, with no fault on,
// member by member as a script does: the phone's address for a USB LAN
// phone, the mode, the command time-out, the frame format where the library
// cannot learn it, and the wait for the phone's interface before the first
// command.
void startMode(talvix::testing::Environment& env, automation::Dispatch& comm, const ModeCase& c,
               float seconds = 10.0f) {
  env.set("ZENLO_DEVICE_BACKEND", "simulated");
  std::string phones = c.phones;
  if (phones == "lan") {
    const std::string address = corvel::sim::ownLoopbackAddress();
    phones += "=" + address;
    ASSERT_EQ(call(comm, "SetSocketsInfo", {Variant(address), Variant(int32_t{11000})}),
              Variant(int16_t{1}));
  }
  env.set("ZENLO_SIM_PHONES", phones);
  env.set("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR);
  ASSERT_EQ(call(comm, "SetCommMode", {Variant(c.mode)}), Variant(int16_t{1}));
  ASSERT_EQ(call(comm, "SetCmdTimeout", {Variant(seconds)}), Variant(int16_t{1}));
  if (c.z3r05 && !formatComesFromTheLink(c)) {
    ASSERT_EQ(call(comm, "SetCommandFormat", {Variant("Z3R05")}), Variant(int16_t{1}));
  }
  if (std::string(c.mode) == "ZENLOTCPIP") {
    // On a plain socket the wait looks for the kind of interface the last
    // command went to: one command first (267 while the socket is not yet
    // connected) makes it wait for the phone's socket.
    talvix::testing::invokeTestCommand(comm, "VERSION", "");
  }
  std::vector<Variant> find{Variant::boolean(false), Variant(int16_t{0}), Variant("ANY")};
  ASSERT_EQ(automation::invoke(comm, "USB_GetInterfaceHandle", find), Variant(int16_t{1}));
  // The simulated phones outlive a stop and start of the driver: a fault an
  // earlier row left behind is cleared first.
  switchFault(c, "clear");
}

// A row's name: its mode and phones, in letters, digits and underscores.
std::string rowName(const ModeCase& c) {
  std::string name = std::string(c.mode) + "_" + c.phones;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

TEST_P(EveryMode, ReadsWritesAndReportsAPhoneThatFailsToAnswer) {
  const ModeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startMode(env_, comm(), c));
  readWriteReadBack(c.okStatus, c.okStatus);
  EXPECT_EQ(call(comm(), "Command_Format"), Variant(c.z3r05 ? "Z3R05" : "Z3R"));

  if (c.z3r05) {
    switchFault(c, "wrong_seq");
    switchFault(c, "times=1");
    EXPECT_EQ(run("RDELEM", "0064000200000004").status, talvix::Fail_SequenceTagMismatch);
  }

  ASSERT_NO_FATAL_FAILURE(timeOut(1.0f));
  switchFault(c, "clear");
  switchFault(c, "no_answer");
  Outcome silent = run("RDELEM", "0064000200000004");
  EXPECT_EQ(silent.status, c.silentStatus) << silent.returned;
  EXPECT_EQ(silent.hexOut, "");
}

// A plain TCP socket tells the library nothing of the phone's frame format:
// the format stays what the script set, and a USB LAN phone, which speaks
// "Z3R05", is reached once the script names that format.
TEST_F(TransportModes, APlainSocketKeepsTheFormatTheScriptNames) {
  const ModeCase plain{"ZENLOTCPIP", "lan", CORVEL_SIM_DEVICES_LIBRARY, false, 6, 36};
  ASSERT_NO_FATAL_FAILURE(startMode(env_, comm(), plain, 1.0f));
  const Outcome unnamed = run("RDELEM", "0064000200000004");
  EXPECT_NE(unnamed.status, 6) << unnamed.returned;
  EXPECT_EQ(call(comm(), "Command_Format"), Variant("Z3R"));

  ASSERT_EQ(call(comm(), "SetCommandFormat", {Variant("Z3R05")}), Variant(int16_t{1}));
  const Outcome named = run("RDELEM", "0064000200000004");
  EXPECT_EQ(named.status, 6) << named.returned;
  EXPECT_EQ(named.hexOut.size(), 10u) << named.hexOut;
  EXPECT_EQ(call(comm(), "Command_Format"), Variant("Z3R05"));
}

// A phone that never answers: the serial and sequencer paths report the
// missing reply (-3); the link library's receive ends its wait without a
// message, so the empty reply fails its check (-4), or reports the bulk
// read's time-out (14) or, on a USB LAN socket, the stream's time-out (36);
// the adapter's control path ends empty (-4) and its network path reports
// the outside library's time-out as -121.
INSTANTIATE_TEST_SUITE_P(
    Transports, EveryMode,
    ::testing::Values(ModeCase{"USB", "control", CORVEL_SIM_BRONTIQ_LIBRARY, false, 8, -3},
                      ModeCase{"USB7", "control", CORVEL_SIM_BRONTIQ_LIBRARY, true, 6, -3},
                      ModeCase{"TCPIP", "control", CORVEL_SIM_BRONTIQ_LIBRARY, false, 8, -3},
                      ModeCase{"ZENLOUSB", "control", CORVEL_SIM_DEVICES_LIBRARY, false, 8, -4},
                      ModeCase{"ZENLOUSB", "bulk", CORVEL_SIM_DEVICES_LIBRARY, true, 6, 14},
                      ModeCase{"ZENLOTCPIP", "lan", CORVEL_SIM_DEVICES_LIBRARY, true, 6, 36},
                      ModeCase{"ZENLOTCPIPUSB", "lan", CORVEL_SIM_DEVICES_LIBRARY, true, 6, 36},
                      ModeCase{"KJWUSB", "control", CORVEL_SIM_KJW_LIBRARY, false, 8, -4},
                      ModeCase{"KJWTCPIPUSB", "control", CORVEL_SIM_KJW_LIBRARY, false, 8, -121}),
    [](const ::testing::TestParamInfo<ModeCase>& row) { return rowName(row.param); });

// ---------------------------------------------------------------------------
// Replies that come too late, and links that are gone.
// ---------------------------------------------------------------------------

namespace {

bool isSuccess(int16_t status) {
  return status == talvix::TCSuccess_DataZ3R || status == talvix::TCSuccess_NoDataZ3R ||
         status == talvix::TCSuccess_DataPresentBitNotSet;
}

// The command time-out of these tests, and a phone delay past it that
// brings the late reply in while the next command waits.
constexpr float kTimeOut = 2.0f;
constexpr const char* kPastTheTimeOut = "delay=3000";

// Element 100, record 3, 4 bytes.
const std::string kLateAddress = "0064000300000004";

class LateReply : public TransportModes, public ::testing::WithParamInterface<ModeCase> {};

}  // namespace

// A reply that comes after its command timed out answers that command only:
// the next read returns the element's data, and a write the phone ignored
// is not reported as stored, the element keeping its value.
TEST_P(LateReply, IsNeverTakenForTheNextCommandsReply) {
  const ModeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startMode(env_, comm(), c));
  ASSERT_NO_FATAL_FAILURE(timeOut(kTimeOut));

  // A write whose reply comes late; the phone stores it.
  switchFault(c, kPastTheTimeOut);
  switchFault(c, "times=1");
  const Outcome lateWrite = run("STELEM", kLateAddress + "5EED1234");
  EXPECT_FALSE(isSuccess(lateWrite.status)) << lateWrite.status << " " << lateWrite.returned;
  const Outcome read = run("RDELEM", kLateAddress);
  EXPECT_EQ(read.status, c.okStatus) << read.returned;
  EXPECT_EQ(read.hexOut, "005EED1234") << "the late reply of the write was taken for the read's";

  // A read whose reply comes late, then a write the phone ignores.
  switchFault(c, "clear");
  switchFault(c, kPastTheTimeOut);
  switchFault(c, "times=1");
  const Outcome lateRead = run("RDELEM", kLateAddress);
  EXPECT_FALSE(isSuccess(lateRead.status)) << lateRead.status << " " << lateRead.returned;
  switchFault(c, "clear");
  switchFault(c, "no_answer");
  const Outcome ignored = run("STELEM", kLateAddress + "0BADF00D");
  EXPECT_FALSE(isSuccess(ignored.status)) << "a write the phone ignored was reported stored: "
                                           << ignored.status << " " << ignored.returned;
  switchFault(c, "clear");
  const Outcome after = run("RDELEM", kLateAddress);
  EXPECT_EQ(after.status, c.okStatus) << after.returned;
  EXPECT_EQ(after.hexOut, "005EED1234");
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LateReply,
    ::testing::Values(
        ModeCase{"ZENLOUSB", "control", CORVEL_SIM_DEVICES_LIBRARY, false, 8, -4},
        ModeCase{"KJWUSB", "control", CORVEL_SIM_KJW_LIBRARY, false, 8, -4}),
    [](const ::testing::TestParamInfo<ModeCase>& row) { return rowName(row.param); });

namespace {

// CPU time of this process (all its threads), in seconds.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct GoneCase {
  ModeCase mode;
  const char* fault;  // what takes the link away
};

class GoneLink : public TransportModes, public ::testing::WithParamInterface<GoneCase> {};

}  // namespace

// A socket the phone closed, or a phone unplugged, cannot answer: the
// receive ends at once with the link library's code instead of asking it
// again without a pause until the time-out.
TEST_P(GoneLink, EndsTheCommandWithoutSpinning) {
  const GoneCase& row = GetParam();
  const ModeCase& c = row.mode;
  ASSERT_NO_FATAL_FAILURE(startMode(env_, comm(), c));
  ASSERT_NO_FATAL_FAILURE(timeOut(kTimeOut));
  switchFault(c, row.fault);

  const double cpuBefore = processCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  const Outcome o = run("RDELEM", kLateAddress);
  const double cpu = processCpuSeconds() - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

  EXPECT_FALSE(isSuccess(o.status)) << o.status << " " << o.returned;
  EXPECT_LT(wall, kTimeOut + 3.0) << "the command outlived its time-out";
  EXPECT_LT(cpu, kTimeOut / 2) << "the receive kept a core busy (" << cpu << " s of CPU in "
                               << wall << " s)";
}

INSTANTIATE_TEST_SUITE_P(
    Transports, GoneLink,
    ::testing::Values(
        GoneCase{{"ZENLOTCPIP", "lan", CORVEL_SIM_DEVICES_LIBRARY, true, 6, 36}, "close"},
        GoneCase{{"ZENLOTCPIPUSB", "lan", CORVEL_SIM_DEVICES_LIBRARY, true, 6, 36}, "close"},
        GoneCase{{"ZENLOUSB", "control", CORVEL_SIM_DEVICES_LIBRARY, false, 8, -4}, "remove"}),
    [](const ::testing::TestParamInfo<GoneCase>& row) {
      return rowName(row.param.mode) + "_" + row.param.fault;
    });

TEST_F(TransportModes, UnknownModesChangeNothingAndMissingLibrariesRaise) {
  EXPECT_EQ(talvix::SetTransportMode(*state_, "zenlousb"), 0);
  EXPECT_EQ(talvix::SetTransportMode(*state_, "USB4"), 0);
  EXPECT_EQ(talvix::SetTransportMode(*state_, "USB100"), 0);
  EXPECT_EQ(state_->strCommMode, "");
  EXPECT_FALSE(talvix::anyDriverActive(*state_));

  talvix::setLibraryFolderForTesting(scratch_);  // a folder without the libraries
  EXPECT_EQ(automationErrorOf([&] { talvix::SetTransportMode(*state_, "ZENLOUSB"); }), 53);
  EXPECT_FALSE(state_->bZenloActive);
  // A file that is no library.
  std::ofstream(scratch_ / "libKJWInterface.so") << "not a library";
  EXPECT_EQ(automationErrorOf([&] { talvix::SetTransportMode(*state_, "KJWUSB"); }), 48);
  // A library that loads but lacks the entry point.
  fs::copy_file(fs::path(CORVEL_BIN_DIR) / "libCorvelClock.so", scratch_ / "libBrontiq.so");
  EXPECT_EQ(automationErrorOf([&] { talvix::SetTransportMode(*state_, "USB"); }), 453);
  EXPECT_FALSE(talvix::anyDriverActive(*state_));
}

// The link library takes its wait in 32-bit milliseconds: a time-out that
// does not fit is an error, not a wrapped (short, negative or days-long) wait.
TEST_F(TransportModes, ALinkTimeOutTooLongForTheDriverFailsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(
      startMode(env_, comm(), {"ZENLOUSB", "control", CORVEL_SIM_DEVICES_LIBRARY, false, 8, -4}));
  ASSERT_NO_FATAL_FAILURE(timeOut(2.5e6f));  // 2.5e9 ms
  EXPECT_EQ(run("RDELEM", "0064000200000004").status, talvix::UnknownErrorZ3R);
  ASSERT_NO_FATAL_FAILURE(timeOut(2e6f));  // still fits
  EXPECT_EQ(run("RDELEM", "0064000200000004").status, 8);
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

// With more than one driver marked started, the calls go to the first in
// the order sequencer, adapter, link.
TEST(ActiveDriver, IsTheFirstStartedInTheFixedOrder) {
  using talvix::ActiveDriver;
  struct Case {
    bool sequencer, adapter, link;
    ActiveDriver expected;
  } cases[] = {
      {false, false, false, ActiveDriver::None},    {true, false, false, ActiveDriver::Sequencer},
      {false, true, false, ActiveDriver::Adapter},  {false, false, true, ActiveDriver::Link},
      {true, true, true, ActiveDriver::Sequencer},  {false, true, true, ActiveDriver::Adapter},
      {true, false, true, ActiveDriver::Sequencer},
  };
  for (const auto& c : cases) {
    talvix::GlobalModuleVars g;
    g.bSequencerActive = c.sequencer;
    g.bKjwActive = c.adapter;
    g.bZenloActive = c.link;
    EXPECT_EQ(talvix::activeDriver(g), c.expected) << c.sequencer << c.adapter << c.link;
    EXPECT_EQ(talvix::anyDriverActive(g), c.expected != ActiveDriver::None);
  }
}

// ---------------------------------------------------------------------------
// The class members over the same transports.
// ---------------------------------------------------------------------------

TEST_F(TransportModes, SerialDetourKeepsTheDriverStartedAndRestoresTheMode) {
  env_.set("ZENLO_DEVICE_BACKEND", "simulated");
  env_.set("ZENLO_SIM_PHONES", "control");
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
  env_.set("KIVRUM_LOG", log.string());
  // No driver library: nothing is started.
  EXPECT_EQ(call(comm, "USB_FlashFile", {Variant("/tmp/x.bin")}), Variant(int32_t{1}));

  env_.set("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR);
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
}

// ---------------------------------------------------------------------------
// Late replies to the same command, for a scripting client of the adapter.
// ---------------------------------------------------------------------------

namespace {

talvix::testing::Outcome byName(automation::Dispatch& comm, const std::string& cmd,
                                const std::string& hexIn) {
  return talvix::testing::invokeTestCommand(comm, cmd, hexIn);
}

class AdapterSameCommand : public TransportModes,
                           public ::testing::WithParamInterface<const char*> {};

}  // namespace

// Reads of the same command, of two records: the first one's reply comes
// half a second after it gave up, and only its data tell it from the
// second one's. Each read returns its own record: at once after the late
// reply, after the line was idle long after it, and after a reply that never
// came, which holds the next command up no longer than the time-out of the
// command it answers.
TEST_P(AdapterSameCommand, ALateReplyIsNeverTakenForTheNextOnesReply) {
  const std::string format = GetParam();
  const ModeCase kjw{"KJWUSB", "control", CORVEL_SIM_KJW_LIBRARY, format == "Z3R05", 8, -4};
  const int16_t ok = format == "Z3R" ? talvix::TCSuccess_DataZ3R : talvix::TCSuccess_NoDataZ3R;
  env_.set("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR);
  talvix::CommZ3R comm;
  ASSERT_EQ(call(comm, "SetCommMode", {Variant("KJWUSB")}), Variant(int16_t{1}));
  std::vector<Variant> find{Variant::boolean(false), Variant(int16_t{0}), Variant("ANY")};
  ASSERT_EQ(automation::invoke(comm, "USB_GetInterfaceHandle", find), Variant(int16_t{1}));
  call(comm, "SetCommandFormat", {Variant(format)});
  switchFault(kjw, "clear");

  const std::string first = "0064000300000004";
  const std::string second = "0064000400000004";
  ASSERT_EQ(byName(comm, "STELEM", first + "11111111").status, ok);
  ASSERT_EQ(byName(comm, "STELEM", second + "22222222").status, ok);
  call(comm, "SetCmdTimeout", {Variant(1.0f)});
  auto expectRecord = [&](const std::string& address, const std::string& data, const char* when) {
    const talvix::testing::Outcome o = byName(comm, "RDELEM", address);
    EXPECT_EQ(o.status, ok) << when << ": " << o.returned;
    EXPECT_EQ(o.hexOut, "00" + data) << when;
  };
  auto lateRead = [&] {
    switchFault(kjw, "delay=1500");
    switchFault(kjw, "times=1");
    const talvix::testing::Outcome o = byName(comm, "RDELEM", first);
    EXPECT_FALSE(isSuccess(o.status)) << o.status << " " << o.returned;
  };

  lateRead();
  expectRecord(second, "22222222", "right after the late reply");
  expectRecord(first, "11111111", "the command after that");

  lateRead();
  // Idle until the late reply has long come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  expectRecord(second, "22222222", "after idling");
  expectRecord(first, "11111111", "the command after that");

  if (format != "Z3R") return;  // the wait for a silent phone is the same in both formats
  switchFault(kjw, "no_answer");
  switchFault(kjw, "times=1");
  EXPECT_FALSE(isSuccess(byName(comm, "RDELEM", first).status));
  const auto began = std::chrono::steady_clock::now();
  expectRecord(second, "22222222", "after a reply that never came");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took.count(), 1.0 + 3.0) << "the reply that never came held the next command up";
}

INSTANTIATE_TEST_SUITE_P(Formats, AdapterSameCommand, ::testing::Values("Z3R", "Z3R05"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param);
                         });
