// Initialize as a host application drives it: the host's objects are the
// stand-in server of the program folder, registered with regsvr; the serial
// set-up runs against the simulated phone on a pseudo-terminal and the USB
// modes against the driver libraries of the program folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes/comm_z3r.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/serial_control.h"
#include "parent/parent_app.h"
#include "state/library_paths.h"
#include "transports/usb_transfer.h"
#include "talvix_test_support.h"
#include "state/status.h"
#include "zenlo.h"
#include "corvel/sim/phone_sim_process.h"

// posix_spawn is handed the process's own environment through this, so the spawned program sees
// whatever variables the process holds at the moment of the call, including those the fixture has
// set.
extern char** environ;

namespace fs = std::filesystem;
using talvix::testing::onFreshThread;

namespace {

// The port number the tests give the phone's pseudo-terminal.
constexpr int kPort = 7;

// Runs a program of the program folder with an argument list (never
// through a shell); its exit status, -1 when it could not be run.
int runProgram(std::vector<std::string> args) {
  // args is taken by value so that each string's data() is a writable char*, as posix_spawn's argv
  // wants; the pointers stay valid while args lives, which is past the waitpid.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path, as the callers build from
  // CORVEL_BIN_DIR; a non-zero return means the program never started.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A failed wait and a child ended by a signal also give -1, so a caller cannot tell either from
  // a spawn failure.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The simulated phone on a pseudo-terminal of its own.
struct PhoneSim : corvel::sim::PhoneSimProcess {
  // The simulator is started with a serial pseudo-terminal and the ".tci" data folder; its
  // device() path is what a test maps a port number onto.
  PhoneSim() : PhoneSimProcess(PHONE_SIM_PATH, {"--serial", "--tci", TALVIX_DATA_DIR}) {}
};

// The file is read in binary mode and a trailing carriage return is removed by hand, so CRLF and
// LF lines compare alike; a file that does not exist gives an empty list.
std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Keeps only the lines that start with prefix, with the prefix cut off:
// "Utilities.GetTokenValue\tMode" under the prefix "Utilities.GetTokenValue\t" gives "Mode".
std::vector<std::string> withPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

// The tests compare the host's GetTokenValue lines to this list whole, so both the order and the
// count of the tokens asked are checked.
const std::vector<std::string> kTokensInOrder{"InitPort", "CommPort",   "BaudRate",
                                              "Timeout",  "Mode",       "TCPIPUSBIP",
                                              "TCPIPUSBPORT", "USBVIRTUALPORT"};

class HostApp : public ::testing::Test {
 protected:
  // The registry file lives in the test's scratch folder, so what regsvr registers lands there;
  // registration must exit 0 before any case runs.
  void SetUp() override {
    env.set("CORVEL_REGISTRY", (scratch / "registry.ini").string());
    env.set("VRN_HOST_LOG", hostLog().string());
    ASSERT_EQ(runProgram({std::string(CORVEL_BIN_DIR) + "/regsvr", "/s",
                          std::string(CORVEL_BIN_DIR) + "/libVrnHost.so"}),
              0);
    corvel::notify::install(notifier);
  }
  // Both undo steps matter because the notifier and the library folder outlive the fixture; a test
  // that sets neither is still reset.
  void TearDown() override {
    corvel::notify::install(nullptr);
    talvix::setLibraryFolderForTesting({});
  }

  fs::path hostLog() const { return scratch / "host.log"; }
  std::vector<std::string> hostCalls() const { return readLines(hostLog()); }
  // Removing the log makes the next hostCalls() show only later calls, since readLines of a
  // missing file is empty.
  void clearHostLog() const { fs::remove(hostLog()); }

  // A program folder of the test's own with the shipped ".tci" files.
  void useOwnProgramFolder() {
    // The class's own log, TalvixLogZ3R.txt, is later read from this folder; copy_file throws if a
    // file already exists, so this runs once per test.
    const fs::path folder = scratch / "bin";
    fs::create_directories(folder);
    for (const char* tci : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci", "qc.tci"}) {
      fs::copy_file(fs::path(TALVIX_DATA_DIR) / tci, folder / tci);
    }
    talvix::setLibraryFolderForTesting(folder);
  }

  // scratch is initialised from scratchFolder, so scratchFolder must stay declared before it.
  corvel::testing::TempFolder scratchFolder{"talvix-host"};
  const fs::path scratch = scratchFolder.path();
  talvix::testing::Environment env;
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier =
      std::make_shared<corvel::notify::RecordingNotifier>();
};

struct Answer {
  int32_t result;
  std::string out;
};

Answer functionCall(talvix::CommZ3R& comm, const std::string& in) {
  Answer a{0, ""};
  a.result = comm.FunctionInterface(in, a.out);
  return a;
}

}  // namespace

TEST(FindTokenValue, MatchesKeyAndEqualsAnywhereInAnItem) {
  struct Case {
    const char* list;
    const char* key;
    const char* value;
  };
  // Keys match without regard to case and must be followed directly by '='; the first match wins
  // even inside a longer item ("XMode=1" gives "1"), the value runs to the next '|' with its outer
  // spaces trimmed, and "Mode = 1" matches nothing.
  const Case cases[] = {
      {"|ParentApp=ABC|Mode=x", "parentapp", "ABC"},
      {"Mode=A=B", "Mode", "A=B"},
      {"XMode=1|Mode=2", "Mode", "1"},
      {"a|mode=  usb  |Mode=2", "MODE", "usb"},
      {"Mode = 1", "Mode", ""},
      {"", "Mode", ""},
      {"||Mode=3", "Mode", "3"},
      {"Mode=", "Mode", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(talvix::FindTokenValue(c.list, c.key, "|"), c.value) << c.list << " " << c.key;
  }
}

TEST_F(HostApp, SerialSetUpThenSpyLinesThenUnInitialize) {
  useOwnProgramFolder();
  PhoneSim phone;
  env.set("CORVEL_COM" + std::to_string(kPort), phone.device());
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string out = "kept";
    // The 1 for success leaves out untouched, which the "kept" text checks.
    ASSERT_EQ(comm.Initialize("ParentApp=VRN|Mode=RS232|InitPort=yes|CommPort=7|BaudRate=115200"
                              "|Timeout=5",
                              out),
              1)
        << out;
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(comm.state().bPortInitZ3R);
    EXPECT_FALSE(comm.state().bPortInitQC);
    EXPECT_TRUE(comm.state().objSerial->PortOpen());
    EXPECT_EQ(comm.COM_PortNumber(), kPort);
    EXPECT_EQ(comm.COM_BaudRate(), 115200);
    EXPECT_FLOAT_EQ(comm.COM_CmdTimeout(), 5.0f);
    EXPECT_EQ(comm.COM_Mode(), "RS232");
    // Every token is asked of the host, in order; no driver family is
    // reported for the serial line.
    EXPECT_EQ(withPrefix(hostCalls(), "Utilities.GetTokenValue\t"), kTokensInOrder);
    EXPECT_TRUE(withPrefix(hostCalls(), "GlobalStorage.").empty());

    clearHostLog();
    comm.SerialSpyLogging(true);
    // Spy logging is switched on before the time-out is set, which is why the time-out line leads
    // the spy lines checked below.
    comm.SetCmdTimeout(10.0f);
    const Answer a = functionCall(comm, "Function=TESTCMD|Cmd=VERSION|WritePort=TRUE|Log=YES");
    EXPECT_EQ(a.result, talvix::TCSuccess_DataZ3R) << a.out;
    // 14 and 16 are the lengths of "|FullSendData=" and "|FullReturnData="; the sent frame ends at
    // the next '|', while the reply runs to the end of out.
    const std::string sent = a.out.substr(a.out.find("|FullSendData=") + 14);
    const std::string frame = sent.substr(0, sent.find('|'));
    const std::string reply = a.out.substr(a.out.find("|FullReturnData=") + 16);
    ASSERT_FALSE(frame.empty());
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(withPrefix(hostCalls(), "Utilities.DisplaySerialSpyMessage\t"),
              (std::vector<std::string>{"Command Timeout set to 10 seconds.",
                                        "Data Sent to Radio: " + frame,
                                        "Data Received from Radio: " + reply,
                                        "Command Successfully Validated", " "}));
    // The log's lines are checked at fixed places, the third from the start and the second from
    // the end, so lines added elsewhere in it do not matter.
    const auto log = readLines(scratch / "bin" / "TalvixLogZ3R.txt");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[2], "Calling Function: TESTCMD");
    EXPECT_EQ(log[log.size() - 2], "Function return value: 8");

    // The serial port is this class's to close again.
    EXPECT_EQ(functionCall(comm, "Function=COM_DSRSTATE").result, 1);
    std::string dataOut;
    EXPECT_EQ(comm.UnInitialize("", dataOut), 0);
    EXPECT_FALSE(comm.state().objSerial->PortOpen());
  });
  // The notifier is the fixture's, so this shows no message box came from the whole run.
  EXPECT_TRUE(notifier->messages().empty());
}

TEST_F(HostApp, ServerlessOutcomesAndTheMessagesOfFailures) {
  useOwnProgramFolder();
  struct Case {
    const char* input;
    int16_t result;
    const char* message;  // "" when the call shows none
    bool flagAfter;       // the class flag starts True
  };
  const Case cases[] = {
      {"Mode=RS232|InitPort=YES|BaudRate=9600", 0,
       "Cannot init the com port unless a valid port is selected", true},
      {"Mode=RS232|InitPort=Yes|CommPort=3", 0,
       "Cannot init the com port unless a valid baud rate is selected", true},
      {"ParentApp=NOPE|Mode=RS232", 0, "ActiveX component can't create object", true},
      {"Mode=TCPIPUSB|TCPIPUSBIP=127.0.0.1|TCPIPUSBPORT=40000", 0, "Overflow", true},
      // Port 0 only closes: the set-up fails without a message of its own.
      {"Mode=RS232|InitPort=YES|CommPort=0|BaudRate=9600", 0, "", false},
      // Nothing to set up.
      {"Mode=ZENLOTCPIP", 1, "", false},
      {"Mode=TCPIP", 1, "", false},
      {"Mode=RS232|InitPort=NO|CommPort=3|BaudRate=9600", 1, "", false},
      {"Mode=serial", 1, "", false},
      {"", 1, "", false},
  };
  for (const auto& c : cases) {
    clearHostLog();
    auto recorder = std::make_shared<corvel::notify::RecordingNotifier>();
    corvel::notify::install(recorder);
    onFreshThread([&] {
      talvix::CommZ3R comm;
      // The flag is set before the call so that the case can show whether Initialize clears it:
      // the failures with a message keep it set, the others clear it.
      comm.state().bPortInitZ3R = true;
      std::string out = "kept";
      EXPECT_EQ(comm.Initialize(c.input, out), c.result) << c.input;
      EXPECT_EQ(comm.state().bPortInitZ3R, c.flagAfter) << c.input;
      EXPECT_FALSE(talvix::anyDriverActive(comm.state())) << c.input;
      const auto shown = recorder->messages();
      // A non-empty message means out is overwritten with it and exactly one error box with the
      // same text is shown.
      if (*c.message != '\0') {
        EXPECT_EQ(out, c.message) << c.input;
        ASSERT_EQ(shown.size(), 1u) << c.input;
        EXPECT_EQ(shown[0].text, c.message);
        EXPECT_EQ(shown[0].title, "ERROR");
        EXPECT_EQ(shown[0].icon, corvel::notify::Icon::Error);
      } else {
        EXPECT_EQ(out, "kept") << c.input;
        EXPECT_TRUE(shown.empty()) << c.input;
      }
    });
  }
}

TEST_F(HostApp, ManagedHostsGetTheClassObjectsAndTheSpyLines) {
  useOwnProgramFolder();
  struct Case {
    const char* input;
    const char* utilities;
  };
  // In these rows the class objects are used exactly when the text ends in upper-case "DOTNET",
  // wherever the Host token is.
  const Case cases[] = {
      {"Mode=RS232|Host=DOTNET", "ClassUtilities"},
      {"xDOTNET", "ClassUtilities"},
      {"DOTNET|Mode=RS232", "Utilities"},
      {"DOTNET|Host=DOTNET", "ClassUtilities"},
      {"Mode=RS232|Host=dotnet", "Utilities"},
  };
  for (const auto& c : cases) {
    clearHostLog();
    onFreshThread([&] {
      talvix::CommZ3R comm;
      std::string out;
      ASSERT_EQ(comm.Initialize(c.input, out), 1) << c.input << " " << out;
      comm.SerialSpyLogging(true);
      comm.SetCmdTimeout(2.5f);
      const std::string utilities = c.utilities;
      EXPECT_EQ(withPrefix(hostCalls(), utilities + ".GetTokenValue\t"), kTokensInOrder)
          << c.input;
      EXPECT_EQ(withPrefix(hostCalls(), utilities + ".DisplaySerialSpyMessage\t"),
                std::vector<std::string>{"Command Timeout set to 2.5 seconds."})
          << c.input;
    });
  }
}

TEST_F(HostApp, TokensComeFromTheHostNotFromTheText) {
  useOwnProgramFolder();
  // The host answers from its own table; the text only names the parent.
  std::ofstream(scratch / "tokens.txt") << "Mode=ZENLOTCPIP\nTimeout=7\n";
  env.set("VRN_HOST_TOKENS", (scratch / "tokens.txt").string());
  onFreshThread([&] {
    talvix::CommZ3R comm;
    comm.state().bPortInitZ3R = true;
    std::string out;
    // The same port-0 text returns 0 when the host gives no tokens; the 1 here, with the mode left
    // empty, shows that the serial set-up of the text was not run.
    EXPECT_EQ(comm.Initialize("Mode=RS232|InitPort=YES|CommPort=0|BaudRate=1", out), 1);
    EXPECT_FALSE(comm.state().bPortInitZ3R);
    EXPECT_EQ(comm.COM_Mode(), "");
  });
}

TEST_F(HostApp, UsbModesStartTheirDriverAndReportItsFamily) {
  talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
  env.set("BRONTIQ_CALL_LOG", (scratch / "brontiq.log").string());
  env.set("ZENLO_DEVICE_BACKEND", "simulated");
  env.set("ZENLO_SIM_PHONES", "control");
  env.set("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR);
  struct Case {
    const char* input;
    int16_t result;
    const char* commMode;
    const char* family;
    const char* sequencerStart;  // the sequencer's first call, "" for none
  };
  // The case of the mode text matters: "usb" with virtual port 7 gives comm mode "USB7" and
  // "USBInitialize 7 0", while "USB" with port 3 gives plain "USB" and "USBInitialize 0 0".
  const Case cases[] = {
      {"Mode=usb|USBVIRTUALPORT=7", 1, "USB7", "XOLP", "USBInitialize 7 0"},
      {"Mode=USB|USBVIRTUALPORT=3", 1, "USB", "XOLP", "USBInitialize 0 0"},
      {"Mode=UsbModem", 1, "USBMODEM", "XOLP", "USBInitialize 1 0"},
      {"Mode=TCPIPUSB|TCPIPUSBIP=127.0.0.9|TCPIPUSBPORT=11001", 1, "TCPIPUSB", "XOLP",
       "USBInitializeSockets 127.0.0.9 11001 0 0"},
      {"Mode=KJWUSB", 1, "KJWUSB", "KJW", ""},
      {"Mode=ZENLOUSB", 1, "ZENLOUSB", "ZENLO", ""},
  };
  for (const auto& c : cases) {
    clearHostLog();
    // The call log is removed per case so that sequencer[0] is this case's first call.
    fs::remove(scratch / "brontiq.log");
    onFreshThread([&] {
      talvix::CommZ3R comm;
      std::string out = "kept";
      EXPECT_EQ(comm.Initialize(c.input, out), c.result) << c.input << " " << out;
      EXPECT_EQ(out, "kept");
      EXPECT_TRUE(comm.state().bPortInitZ3R) << c.input;
      EXPECT_EQ(comm.COM_Mode(), c.commMode);
      EXPECT_EQ(withPrefix(hostCalls(), "GlobalStorage.SetVRNGlobalData\t"),
                std::vector<std::string>{std::string("REPLACE\tCOMMDRIVER=") + c.family})
          << c.input;
      const auto sequencer = readLines(scratch / "brontiq.log");
      if (*c.sequencerStart != '\0') {
        ASSERT_FALSE(sequencer.empty()) << c.input;
        EXPECT_EQ(sequencer[0], c.sequencerStart);
      } else {
        EXPECT_TRUE(sequencer.empty()) << c.input;
      }
      if (std::string(c.commMode) == "TCPIPUSB") {
        EXPECT_EQ(comm.Sockets_IP(), "127.0.0.9");
        EXPECT_EQ(comm.Sockets_Port(), 11001);
      }
      // The host set the transport up, so UnInitialize stops it.
      std::string dataOut;
      EXPECT_EQ(comm.UnInitialize("", dataOut), 1);
      EXPECT_FALSE(talvix::anyDriverActive(comm.state())) << c.input;
    });
  }
}

// A second Initialize with another driver family takes the commands to the
// new driver, and the first is stopped rather than left running.
TEST_F(HostApp, ASecondInitializeStopsTheFirstDriver) {
  talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
  env.set("BRONTIQ_CALL_LOG", (scratch / "brontiq.log").string());
  env.set("ZENLO_DEVICE_BACKEND", "simulated");
  env.set("ZENLO_SIM_PHONES", "control");
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string out;
    ASSERT_EQ(comm.Initialize("Mode=USB", out), 1);
    ASSERT_EQ(comm.Initialize("Mode=ZENLOUSB", out), 1);
    // The last call logged for the first driver is its shutdown, made by the second Initialize.
    EXPECT_EQ(readLines(scratch / "brontiq.log").back(), "USBShutdown");
    EXPECT_EQ(talvix::activeDriver(comm.state()), talvix::ActiveDriver::Link);
    EXPECT_EQ(comm.COM_Mode(), "ZENLOUSB");

    // The serial line (whether or not port 0 opens here) stops the link.
    comm.Initialize("Mode=RS232|InitPort=YES|CommPort=0|BaudRate=115200", out);
    EXPECT_FALSE(talvix::anyDriverActive(comm.state()));
  });
}

TEST_F(HostApp, AFailingStartIsStillUndoneByUnInitialize) {
  talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
  env.set("BRONTIQ_CALL_LOG", (scratch / "brontiq.log").string());
  env.set("BRONTIQ_FAIL", "USBInitialize=77");
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string out;
    // The 77 the sequencer was made to fail with is passed up as the result, yet the flags stay
    // set, which lets UnInitialize still shut the driver down.
    EXPECT_EQ(comm.Initialize("Mode=USB", out), 77);
    EXPECT_TRUE(comm.state().bPortInitZ3R);
    EXPECT_TRUE(comm.state().bSequencerActive);
    EXPECT_EQ(withPrefix(hostCalls(), "GlobalStorage.SetVRNGlobalData\t"),
              std::vector<std::string>{"REPLACE\tCOMMDRIVER=XOLP"});
    std::string dataOut;
    EXPECT_EQ(comm.UnInitialize("", dataOut), 1);
    EXPECT_FALSE(comm.state().bSequencerActive);
    EXPECT_EQ(readLines(scratch / "brontiq.log").back(), "USBShutdown");
  });

  // The start succeeds but the host refuses the driver-family notice: the
  // call fails with the host's error, and the started transport is still
  // the class's to stop.
  env.unset("BRONTIQ_FAIL");
  // The fault is unset first so that only the host's refusal is tested here.
  env.set("VRN_HOST_FAIL", "SetVRNGlobalData");
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string out;
    EXPECT_EQ(comm.Initialize("Mode=USBMODEM", out), 0);
    EXPECT_EQ(out, "The host refused SetVRNGlobalData");
    // The notifier gathers across both threads, so the count of one also shows the first part's
    // failing start showed no message.
    ASSERT_EQ(notifier->messages().size(), 1u);
    EXPECT_EQ(notifier->messages()[0].text, out);
    EXPECT_TRUE(comm.state().bPortInitZ3R);
    EXPECT_TRUE(comm.state().bSequencerActive);
    std::string dataOut;
    EXPECT_EQ(comm.UnInitialize("", dataOut), 1);
    EXPECT_FALSE(comm.state().bSequencerActive);
  });
}

TEST_F(HostApp, LinkCommandsThroughTheFunctionInterfaceWithSpyLines) {
  talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
  env.set("ZENLO_DEVICE_BACKEND", "simulated");
  env.set("ZENLO_SIM_PHONES", "control");
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string out;
    ASSERT_EQ(comm.Initialize("Mode=ZENLOUSB|Timeout=9", out), 1) << out;
    // The time-out token belongs to the serial set-up only.
    EXPECT_FLOAT_EQ(comm.COM_CmdTimeout(), 15.0f);
    comm.SetCmdTimeout(10.0f);

    // The device wanted picks the link's device type; no text means any.
    EXPECT_EQ(
        functionCall(comm, "Function=USB_GETINTERFACEHANDLE|DoRetry=false|SkipLoop=1|"
                           "DeviceToFind=MODEM")
            .out,
        "");
    EXPECT_EQ(comm.state().lngZenloDeviceType, ZENLO_DEVICE_MODEM);
    EXPECT_EQ(functionCall(comm, "Function=USB_GETINTERFACEHANDLE|DoRetry=TRUE").result, 1);
    EXPECT_EQ(comm.state().lngZenloDeviceType, ZENLO_DEVICE_TEST_CMD);

    clearHostLog();
    comm.SerialSpyLogging(true);
    const Answer a = functionCall(comm, "Function=TESTCMD|Cmd=RDELEM|HexIn=0064000200000004|"
                                        "WritePort=true");
    EXPECT_EQ(a.result, talvix::TCSuccess_DataZ3R) << a.out;
    const auto spy = withPrefix(hostCalls(), "Utilities.DisplaySerialSpyMessage\t");
    // SetCmdTimeout ran before spy logging was switched on, so no time-out line comes first,
    // unlike the serial test's five lines.
    ASSERT_EQ(spy.size(), 4u);
    EXPECT_EQ(spy[0].rfind("Data Sent to Radio: ", 0), 0u);
    EXPECT_EQ(spy[1].rfind("Data Received from Radio: ", 0), 0u);
    EXPECT_EQ(spy[2], "Command Successfully Validated");
    EXPECT_EQ(spy[3], " ");

    std::string dataOut;
    EXPECT_EQ(comm.UnInitialize("", dataOut), 1);
    EXPECT_FALSE(comm.state().bZenloActive);
  });
}
