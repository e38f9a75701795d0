// CommQC.TESTCMD end to end against the simulated phone's diagnostic
// responder, over each way a diagnostic frame reaches it: the serial line
// (phone-sim on a pseudo-terminal), the link library's modem slot and the
// transport adapter's modem mode.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "classes/comm_qc.h"
#include "corvel/sim/control.h"
#include "corvel/sim/phone_sim_process.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "sim_fault_switch.h"
#include "talvix_test_support.h"
#include "transports/usb_transfer.h"
#include "state/status.h"

namespace fs = std::filesystem;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

constexpr int kPort = 7;

struct Result {
  int32_t status;
  std::string hexOut, sent, returned;
};

// The first and the last byte of a reply, "" when it has none.
std::string firstByte(const std::string& hex) { return hex.substr(0, 2); }
std::string lastByte(const std::string& hex) {
  return hex.size() < 2 ? "" : hex.substr(hex.size() - 2);
}

Result command(talvix::CommQC& comm, const std::string& cmd, const std::string& hexIn) {
  Result r{};
  r.status = comm.TESTCMD(cmd, hexIn, r.hexOut, r.sent, r.returned, true);
  return r;
}

// One way to the phone: how it is started with a fault switched on.
struct Way {
  std::string name;
  std::string mode;         // "RS232" or the USB mode text
  std::string phones;       // ZENLO_SIM_PHONES for the USB ways
  std::string faultLibrary;  // where the USB way's phone takes its faults
  // The result when the phone answers with an error byte, and when it never
  // answers. The link library's modem slot waits for a reply led by the
  // command's own byte and drops any other, so both end in its own code for
  // a reply that did not come whole in time (47), passed up unchanged.
  int32_t errorByteStatus;
  int32_t silentStatus;
};

class QCEndToEnd : public testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    env.set("CORVEL_REGISTRY", (folder.path() / "registry.ini").string());
    env.set("ZENLO_DEVICE_BACKEND", "simulated");
    env.set("KJW_SIM_TCI_DIR", CORVEL_BIN_DIR);
    fs::copy_file(fs::path(TALVIX_DATA_DIR) / "qc.tci", folder.path() / "qc.tci");
  }

  void switchFault(const std::string& fault) {
    talvix::testing::switchSimFault(CORVEL_BIN_DIR, GetParam().faultLibrary, fault);
  }

  // Runs `body` with a CommQC on a fresh thread whose transport reaches a
  // phone with `fault` switched on ("" for none).
  // `timeout` is the command time-out: generous where the phone answers,
  // short where a way waits it out.
  void withPhone(const std::string& fault, const std::function<void(talvix::CommQC&)>& body,
                 float timeout = 10.0f) {
    withPhone(fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{fault}, body,
              timeout);
  }
  void withPhone(const std::vector<std::string>& faults,
                 const std::function<void(talvix::CommQC&)>& body, float timeout = 10.0f) {
    const Way& way = GetParam();
    if (way.mode == "RS232") {
      std::vector<std::string> options{"--serial", "--tci", TALVIX_DATA_DIR};
      for (const auto& fault : faults) options.insert(options.end(), {"--fault", fault});
      corvel::sim::PhoneSimProcess phone(PHONE_SIM_PATH, options);
      talvix::testing::Environment port;
      port.set("CORVEL_COM" + std::to_string(kPort), phone.device());
      onFreshThread([&] {
        talvix::CommQC comm;
        ASSERT_EQ(comm.SetCommMode("RS232"), 1);
        ASSERT_EQ(comm.SetupComPort(kPort, 115200), 1);
        comm.SetCmdTimeout(timeout);
        body(comm);
        comm.CloseComPort();
      });
      return;
    }
    env.set("ZENLO_SIM_PHONES", way.phones);
    onFreshThread([&] {
      talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
      talvix::CommQC comm;
      ASSERT_EQ(comm.SetCommMode(way.mode), 1);
      std::optional<std::string> device = std::string("ANY");
      ASSERT_EQ(comm.USB_GetInterfaceHandle(false, int16_t{0}, device), 1);
      switchFault("clear");
      for (const auto& fault : faults) switchFault(fault);
      comm.SetCmdTimeout(timeout);
      body(comm);
      if (!faults.empty()) switchFault("clear");
      comm.USB_Shutdown();
      talvix::setLibraryFolderForTesting({});
    });
  }

  ProgramFolder folder;
  talvix::testing::Environment env;
};

// The status read answers the phone's serial number and its mode.
TEST_P(QCEndToEnd, StatusRead) {
  withPhone("", [](talvix::CommQC& comm) {
    const Result r = command(comm, "STATUS", "");
    EXPECT_EQ(r.status, talvix::TCSuccess_DataQC) << r.returned;
    EXPECT_EQ(r.sent, "0C143A7E") << "the frame as sent";
    EXPECT_FALSE(r.hexOut.empty());
    EXPECT_EQ(firstByte(r.returned), "0C");
    EXPECT_EQ(lastByte(r.returned), "7E");
  });
}

// The two commands the shipped "qc.tci" names for their command types:
// "RAWDATA" frames the caller's whole packet and checks the reply lightly,
// "DIAGMODE" sends its row's AT command unframed and finds it echoed.
TEST_P(QCEndToEnd, ShippedRawDataAndDiagModeRowsAnswer) {
  withPhone("", [](talvix::CommQC& comm) {
    const Result raw = command(comm, "RAWDATA", "0C");
    EXPECT_EQ(raw.status, talvix::TCSuccess_DataQC) << raw.returned;
    EXPECT_EQ(raw.sent, "0C143A7E") << "the status read's frame";
    EXPECT_EQ(firstByte(raw.hexOut), "0C");

    const Result diag = command(comm, "DIAGMODE", "FFFF");
    EXPECT_EQ(diag.status, talvix::TCSuccess_DataQC) << diag.returned;
    EXPECT_EQ(diag.sent, "41540D") << "AT and CR, no frame around them";
    EXPECT_NE(diag.returned.find("4F4B"), std::string::npos) << "the phone's OK: " << diag.returned;
  });
}

TEST_P(QCEndToEnd, ItemWrittenIsReadBack) {
  withPhone("", [](talvix::CommQC& comm) {
    const Result write = command(comm, "NV_WRITE", "3412" "7E7D01");
    ASSERT_EQ(write.status, talvix::TCSuccess_DataQC) << write.returned;
    const Result read = command(comm, "NV_READ", "3412");
    ASSERT_EQ(read.status, talvix::TCSuccess_DataQC) << read.returned;
    EXPECT_EQ(read.hexOut.substr(0, 10), "34127E7D01");
  });
}

TEST_P(QCEndToEnd, ErrorByteFailsTheCheck) {
  withPhone("fail_flag", [](talvix::CommQC& comm) {
    const Result r = command(comm, "STATUS", "");
    EXPECT_EQ(r.status, GetParam().errorByteStatus) << r.returned;
    if (r.status == talvix::Fail_ValidateCmdQC) {
      EXPECT_EQ(firstByte(r.returned), "13");
    }
  }, 5.0f);
}

TEST_P(QCEndToEnd, UnknownOpcodeIsAnsweredWithErrorByte) {
  withPhone("", [](talvix::CommQC& comm) {
    const Result r = command(comm, "X|OPCODE=EE", "01");
    EXPECT_EQ(r.status, GetParam().errorByteStatus) << r.returned;
    if (r.status == talvix::Fail_ValidateCmdQC) {
      EXPECT_EQ(firstByte(r.returned), "13");
    }
  }, 5.0f);
}

TEST_P(QCEndToEnd, BadFcsFailsTheCheck) {
  withPhone("bad_checksum", [](talvix::CommQC& comm) {
    const Result r = command(comm, "STATUS", "");
    EXPECT_EQ(r.status, talvix::Fail_ValidateCmdQC) << r.returned;
    EXPECT_EQ(firstByte(r.hexOut), "0C") << "the body without its FCS";
  });
}

TEST_P(QCEndToEnd, SilentPhoneTimesOut) {
  withPhone("no_answer", [](talvix::CommQC& comm) {
    const Result r = command(comm, "STATUS", "");
    EXPECT_EQ(r.status, GetParam().silentStatus) << r.returned;
    EXPECT_EQ(r.hexOut, "");
  }, 1.0f);
}

// Two reads of the same item command: the first one's reply comes half a
// second after it gave up, and nothing in it but the item tells it from the
// second one's. The second read still returns its own item; and a reply
// that never comes holds the next command up no longer than the time-out of
// the command it answers.
class QCLateReply : public QCEndToEnd {};

TEST_P(QCLateReply, IsNeverTakenForTheNextReplyOfTheSameCommand) {
  using talvix::testing::invokeTestCommand;
  using talvix::testing::Outcome;
  // NV_READ echoes the item (16 bits, least significant byte first) in
  // front of the item's data.
  const std::vector<std::string> lateOnce{"delay=1500", "times=1"};
  withPhone(
      lateOnce,
      [](talvix::CommQC& comm) {
        const Outcome late = invokeTestCommand(comm, "NV_READ", "0100");
        EXPECT_NE(late.status, talvix::TCSuccess_DataQC) << late.returned;
        const Outcome next = invokeTestCommand(comm, "NV_READ", "0200");
        EXPECT_NE(next.hexOut.substr(0, 4), "0100") << "item 1's late reply was taken for item 2's";
        EXPECT_EQ(next.status, talvix::TCSuccess_DataQC) << next.returned;
        EXPECT_EQ(next.hexOut.substr(0, 4), "0200") << next.hexOut;
      },
      1.0f);

  const std::vector<std::string> silentOnce{"no_answer", "times=1"};
  withPhone(
      silentOnce,
      [](talvix::CommQC& comm) {
        EXPECT_NE(invokeTestCommand(comm, "NV_READ", "0100").status, talvix::TCSuccess_DataQC);
        const auto began = std::chrono::steady_clock::now();
        const Outcome next = invokeTestCommand(comm, "NV_READ", "0200");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(next.status, talvix::TCSuccess_DataQC) << next.returned;
        EXPECT_EQ(next.hexOut.substr(0, 4), "0200") << next.hexOut;
        EXPECT_LT(took.count(), 1.0 + 3.0) << "the reply that never came held the next command up";
      },
      1.0f);
}

INSTANTIATE_TEST_SUITE_P(Ways, QCLateReply,
                         testing::Values(Way{"Serial", "RS232", "", "", -4, -3},
                                         Way{"AdapterModem", "KJWUSBMODEM", "control",
                                             CORVEL_SIM_KJW_LIBRARY, -4, -3}),
                         [](const auto& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Ways, QCEndToEnd,
    testing::Values(Way{"Serial", "RS232", "", "", -4, -3},
                    Way{"LinkModemSlot", "ZENLOUSB", "control+modemport",
                        CORVEL_SIM_DEVICES_LIBRARY, 47, 47},
                    Way{"LinkModemMode", "ZENLOUSBMODEM", "control+modemport",
                        CORVEL_SIM_DEVICES_LIBRARY, 47, 47},
                    Way{"AdapterModem", "KJWUSBMODEM", "control", CORVEL_SIM_KJW_LIBRARY, -4, -3}),
    [](const auto& p) { return p.param.name; });

}  // namespace
