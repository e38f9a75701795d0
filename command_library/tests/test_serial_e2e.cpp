// Test commands over a real pseudo-terminal to the simulated phone, as a
// client drives them: set up the COM port, choose the format, TESTCMD.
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
#include <string>
#include <utility>
#include <vector>

#include "classes/comm_qc.h"
#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/messages/messages.h"
#include "state/global_module_vars.h"
#include "talvix_test_support.h"
#include "state/text.h"
#include "state/status.h"
#include "corvel/sim/phone_sim_process.h"

extern char** environ;

using talvix::testing::ProgramFolder;

namespace {

// The port number the tests give the phone's pseudo-terminal.
constexpr int kPort = 7;

// The simulated phone on a pseudo-terminal of its own.
struct PhoneSim : corvel::sim::PhoneSimProcess {
  explicit PhoneSim(const std::vector<std::string>& options)
      : PhoneSimProcess(PHONE_SIM_PATH, withSerial(options)) {}
  static std::vector<std::string> withSerial(std::vector<std::string> options) {
    options.insert(options.begin(), "--serial");
    return options;
  }
};

std::string asHex(std::string_view text) { return talvix::text::hexOfBytes(text); }

struct Result {
  int32_t status;
  std::string hexOut, sent, returned;
};

class SerialPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tci : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci", "qc.tci"}) {
      std::filesystem::copy_file(std::filesystem::path(TALVIX_DATA_DIR) / tci, folder.path() / tci);
    }
    stateDir = folder.path() / "phone-state";
    std::filesystem::create_directories(stateDir);
    env.set("CORVEL_REGISTRY", (folder.path() / "registry.ini").string());
  }

  // Starts the phone with `faults` and runs `body` with a CommZ3R whose
  // serial port is set up on it, on a thread of its own (a fresh state).
  template <typename Body>
  void withPhone(const std::vector<std::string>& faults, const std::string& format, Body body) {
    std::vector<std::string> options{"--tci", TALVIX_DATA_DIR, "--state", stateDir.string()};
    for (const auto& f : faults) {
      options.push_back("--fault");
      options.push_back(f);
    }
    PhoneSim phone(options);
    running = &phone;
    talvix::testing::Environment port;
    port.set("CORVEL_COM" + std::to_string(kPort), phone.device());
    talvix::testing::onFreshThread([&] {
      auto object = talvix::CommZ3R::create();
      auto& comm = static_cast<talvix::CommZ3R&>(*object);
      ASSERT_EQ(comm.SetupComPort(kPort, 115200), 1);
      ASSERT_EQ(comm.COM_Mode(), "RS232");
      comm.SetCommandFormat(format);
      comm.SetCmdTimeout(10.0f);
      body(comm);
      comm.CloseComPort();
    });
    running = nullptr;
  }

  static Result command(talvix::CommZ3R& comm, const std::string& cmd, const std::string& hexIn) {
    Result r{};
    r.status = comm.TESTCMD(cmd, hexIn, r.hexOut, r.sent, r.returned, true);
    return r;
  }

  // The success code of a reply with data in each format: "Z3R" replies
  // carry data as 8; "Z3R05" replies with their data-present flag as 6.
  static int32_t successWithData(const std::string& format) {
    return format == "Z3R" ? talvix::TCSuccess_DataZ3R : talvix::TCSuccess_NoDataZ3R;
  }

  ProgramFolder folder;
  talvix::testing::Environment env;
  std::filesystem::path stateDir;
  // The phone of the withPhone call under way.
  PhoneSim* running = nullptr;
};

const char* const kFormats[] = {"Z3R", "Z3R05"};

// Element 100, record 1, offset 4, 8 bytes.
const std::string kAddress =
    "0064"
    "0001"
    "0004"
    "0008";

}  // namespace

TEST_F(SerialPhone, ReadsWritesAndReadsBackAnElementInEitherFormat) {
  for (const std::string format : kFormats) {
    withPhone({}, format, [&](talvix::CommZ3R& comm) {
      Result before = command(comm, "RDELEM", kAddress);
      ASSERT_EQ(before.status, successWithData(format)) << format << " " << before.returned;
      ASSERT_EQ(before.hexOut.size(), 18u) << format;
      EXPECT_EQ(before.hexOut.substr(0, 2), "00") << "phone status";

      const std::string data = format == "Z3R" ? "0123456789ABCDEF" : "FEDCBA9876543210";
      Result write = command(comm, "STELEM", kAddress + data);
      EXPECT_EQ(write.status, successWithData(format)) << format << " " << write.returned;
      EXPECT_EQ(write.hexOut, "00");

      Result after = command(comm, "RDELEM", kAddress);
      EXPECT_EQ(after.status, successWithData(format)) << format;
      EXPECT_EQ(after.hexOut, "00" + data) << format;
    });
  }
}

TEST_F(SerialPhone, VersionInEitherFormat) {
  for (const std::string format : kFormats) {
    withPhone({}, format, [&](talvix::CommZ3R& comm) {
      Result r = command(comm, "VERSION", "");
      EXPECT_EQ(r.status, successWithData(format)) << format << " " << r.returned;
      EXPECT_EQ(r.hexOut, asHex("CORVEL_SIM_R05.00.12")) << format;
      EXPECT_EQ(r.returned.substr(0, 8), "AAB03000") << format;
    });
  }
}

TEST_F(SerialPhone, SplitAndLateRepliesArePutTogether) {
  for (const std::string format : kFormats) {
    for (const std::vector<std::string>& faults :
         {std::vector<std::string>{"split=7"}, std::vector<std::string>{"delay=400"},
          std::vector<std::string>{"split=3", "delay=200"}}) {
      withPhone(faults, format, [&](talvix::CommZ3R& comm) {
        Result r = command(comm, "RDELEM", kAddress);
        EXPECT_EQ(r.status, successWithData(format)) << format << " " << faults[0];
        EXPECT_EQ(r.hexOut.size(), 18u) << format << " " << faults[0];
        EXPECT_EQ(r.hexOut.substr(0, 2), "00");
      });
    }
  }
}

TEST_F(SerialPhone, ASilentPhoneFailsTheReceiveAfterTheTimeOut) {
  for (const std::string format : kFormats) {
    withPhone({"no_answer"}, format, [&](talvix::CommZ3R& comm) {
      comm.SetCmdTimeout(0.5f);
      Result r = command(comm, "VERSION", "");
      EXPECT_EQ(r.status, talvix::Fail_ReceiveSerialZ3R) << format;
      EXPECT_EQ(r.returned, "");
      EXPECT_EQ(r.hexOut, "");
    });
  }
}

TEST_F(SerialPhone, GarbledRepliesGiveTheirDefinedResults) {
  struct Case {
    const char* format;
    const char* fault;
    int32_t status;
  } cases[] = {
      // A length field that lies beyond any reply is not waited for.
      {"Z3R05", "oversized_length=4000000000", talvix::Fail_ReceiveSerialZ3R},
      // Stray bytes in front shift the header. A "Z3R" reply then shows a
      // small length and a response byte that is neither 6x nor 8x, so the
      // check refuses it; a "Z3R05" reply shows a length far beyond what
      // came, so the receive runs out of time without a whole reply.
      {"Z3R", "garbage=5", talvix::Fail_ValidateCmdZ3R},
      {"Z3R05", "garbage=5", talvix::Fail_ReceiveSerialZ3R},
      // The echo of another sequence byte is someone else's reply.
      {"Z3R05", "wrong_seq", talvix::Fail_SequenceTagMismatch},
      {"Z3R05", "fail_flag", talvix::TCSuccess_FailBitSet},
  };
  for (const auto& c : cases) {
    withPhone({c.fault}, c.format, [&](talvix::CommZ3R& comm) {
      comm.SetCmdTimeout(1.0f);
      Result r = command(comm, "RDELEM", kAddress);
      EXPECT_EQ(r.status, c.status) << c.format << " " << c.fault << " " << r.returned;
    });
  }
}

// A reply that comes after its command timed out answers that command only:
// the next read returns the element's data, and a write the phone ignored
// (it was powered off by a command whose reply came late) is not reported
// as stored, the element keeping its value.
TEST_F(SerialPhone, ALateReplyIsNeverTakenForTheNextCommandsReply) {
  const std::vector<std::string> lateOnce{"delay=3000", "times=1"};
  for (const std::string format : kFormats) {
    const std::string stored = format == "Z3R" ? "5EED12345EED1234" : "0BADCAFE0BADCAFE";
    withPhone(lateOnce, format, [&](talvix::CommZ3R& comm) {
      comm.SetCmdTimeout(2.0f);
      Result lateWrite = command(comm, "STELEM", kAddress + stored);
      EXPECT_EQ(lateWrite.status, talvix::Fail_ReceiveSerialZ3R) << format;
      Result read = command(comm, "RDELEM", kAddress);
      EXPECT_EQ(read.status, successWithData(format)) << format << " " << read.returned;
      EXPECT_EQ(read.hexOut, "00" + stored)
          << format << ": the late reply of the write was taken for the read's";
    });
    withPhone(lateOnce, format, [&](talvix::CommZ3R& comm) {
      comm.SetCmdTimeout(2.0f);
      Result off = command(comm, "PWR_OFF", "");
      EXPECT_EQ(off.status, talvix::Fail_ReceiveSerialZ3R) << format;
      Result ignored = command(comm, "STELEM", kAddress + "FFFFFFFFFFFFFFFF");
      EXPECT_EQ(ignored.status, talvix::Fail_ReceiveSerialZ3R)
          << format << ": a write the phone ignored was reported as " << ignored.status;
      running->signal(SIGUSR1);  // the phone on again, once the signal is taken
      for (int i = 0; i < 10 && command(comm, "VERSION", "").status != successWithData(format);
           ++i) {
      }
      Result after = command(comm, "RDELEM", kAddress);
      EXPECT_EQ(after.status, successWithData(format)) << format << " " << after.returned;
      EXPECT_EQ(after.hexOut, "00" + stored) << format;
    });
  }
}

namespace {

// Element 100, record 2, offset 4, 8 bytes: read by the same command as
// kAddress, so that its reply carries the same opcode.
const std::string kOtherAddress =
    "0064"
    "0002"
    "0004"
    "0008";

// A command as a scripting client calls it: by member name.
Result byName(talvix::CommZ3R& comm, const std::string& cmd, const std::string& hexIn) {
  const talvix::testing::Outcome o = talvix::testing::invokeTestCommand(comm, cmd, hexIn);
  return {o.status, o.hexOut, o.sent, o.returned};
}

void timeOutByName(talvix::CommZ3R& comm, float seconds) {
  std::vector<corvel::automation::Variant> args{corvel::automation::Variant(seconds)};
  corvel::automation::invoke(comm, "SetCmdTimeout", args);
}

}  // namespace

// Two reads of the same command, of two records: the first one's reply
// comes after its time-out, whole or its second half only, and echoes the
// opcode the second one sent, so nothing but its data tells it from the
// second one's. The second read still returns its own record; and a reply
// that never comes holds the next command up no longer than the time-out of
// the command it answers.
TEST_F(SerialPhone, ALateReplyIsNeverTakenForTheNextReplyOfTheSameCommand) {
  const std::string first = "1111111111111111";
  const std::string second = "2222222222222222";
  for (const std::string format : kFormats) {
    withPhone({}, format, [&](talvix::CommZ3R& comm) {
      ASSERT_EQ(byName(comm, "STELEM", kAddress + first).status, successWithData(format));
      ASSERT_EQ(byName(comm, "STELEM", kOtherAddress + second).status, successWithData(format));
    });

    // The first read's reply comes half a second after the read gave up:
    // whole in both formats; in one of them its first half comes in time.
    std::vector<std::vector<std::string>> lateOnce{{"delay=1500", "times=1"}};
    if (format == "Z3R05") lateOnce.push_back({"split=2", "split_gap=1500", "times=1"});
    for (const auto& faults : lateOnce) {
      withPhone(faults, format, [&](talvix::CommZ3R& comm) {
        timeOutByName(comm, 1.0f);
        const Result late = byName(comm, "RDELEM", kAddress);
        EXPECT_EQ(late.status, talvix::Fail_ReceiveSerialZ3R)
            << format << " " << faults[0] << " " << late.returned;
        const Result next = byName(comm, "RDELEM", kOtherAddress);
        EXPECT_NE(next.hexOut, "00" + first)
            << format << " " << faults[0] << ": the first read's late reply was taken";
        EXPECT_EQ(next.status, successWithData(format))
            << format << " " << faults[0] << " " << next.returned;
        EXPECT_EQ(next.hexOut, "00" + second) << format << " " << faults[0];
      });
    }

    // Once is enough: the wait for a reply that never comes does not depend
    // on the format.
    if (format != "Z3R") continue;
    withPhone({"no_answer", "times=1"}, format, [&](talvix::CommZ3R& comm) {
      timeOutByName(comm, 1.0f);
      EXPECT_EQ(byName(comm, "RDELEM", kAddress).status, talvix::Fail_ReceiveSerialZ3R);
      const auto began = std::chrono::steady_clock::now();
      const Result next = byName(comm, "RDELEM", kOtherAddress);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
      EXPECT_EQ(next.status, successWithData(format)) << format << " " << next.returned;
      EXPECT_EQ(next.hexOut, "00" + second) << format;
      EXPECT_LT(took.count(), 1.0 + 3.0)
          << format << ": the reply that never came held the next command up too long";
    });
  }
}

// A command started on the thread of a command in flight (a window event run
// from inside the serial wait) fails at once and sends nothing, whichever
// class it comes from; the command in flight gets its own answer.
TEST_F(SerialPhone, ACommandStartedFromInsideAnotherCommandsWaitFailsAtOnce) {
  withPhone({"delay=500", "times=1"}, "Z3R", [&](talvix::CommZ3R& comm) {
    auto handlerZ3R = talvix::CommZ3R::create();
    auto handlerQC = talvix::CommQC::create();
    std::vector<Result> fromHandler;
    bool handled = false;
    corvel::messages::setPumpHook([&] {
      if (std::exchange(handled, true)) return;
      fromHandler.push_back(command(static_cast<talvix::CommZ3R&>(*handlerZ3R), "STELEM",
                                    kAddress + "FFFFFFFFFFFFFFFF"));
      Result qc{};
      qc.status = static_cast<talvix::CommQC&>(*handlerQC)
                      .TESTCMD("NV_READ", "3200", qc.hexOut, qc.sent, qc.returned, true);
      fromHandler.push_back(qc);
    });
    const Result outer = command(comm, "RDELEM", kAddress);
    corvel::messages::setPumpHook({});

    EXPECT_EQ(outer.status, talvix::TCSuccess_DataZ3R) << outer.returned;
    ASSERT_EQ(fromHandler.size(), 2u) << "no window event ran during the wait";
    for (const Result& inner : fromHandler) {
      EXPECT_EQ(inner.status, talvix::Fail_SendSerialZ3R) << inner.returned;
      EXPECT_EQ(inner.returned, "");
    }
    const Result after = command(comm, "RDELEM", kAddress);
    EXPECT_EQ(after.status, talvix::TCSuccess_DataZ3R) << after.returned;
    EXPECT_EQ(after.hexOut, outer.hexOut) << "the handler's write reached the phone";
  });
}
