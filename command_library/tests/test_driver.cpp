// The Z3R test-command driver, run through the state record of a fresh
// thread for every test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "state/global_module_vars.h"
#include "state/status.h"
#include "talvix_test_support.h"
#include "transports/driver_libraries.h"
#include "z3r/driver.h"

namespace automation = corvel::automation;
using talvix::testing::onFreshThread;
using talvix::testing::Outcome;
using talvix::testing::ProgramFolder;

namespace {

// Outputs start as "stale", so that each test sees what TESTCMD writes.
Outcome run(talvix::GlobalModuleVars& g, const std::string& cmd, const std::string& hexIn,
            bool writePort = false, bool spy = false) {
  return talvix::testing::runTestCommand(g, cmd, hexIn,
                                         {.writePort = writePort, .spy = spy, .before = "stale"});
}


}  // namespace

TEST(Testcmd, BuildsTheFramesOfEachFormatWithoutSending) {
  ProgramFolder folder;
  onFreshThread([](talvix::GlobalModuleVars& g) {
    struct Case {
      const char* format;
      bool serial;
      const char* frame;
    } cases[] = {
        {"Z3R", false, "410200000800" "0A00" "0000" "0123" "0002" "0000" "0102"},
        {"Z3R05", false, "410200000800" "0E00" "0000" "0123" "00000000" "00000002" "0102"},
        {"Z3R", true, "AAB03000000A0000012300020000" "0102" "0063"},
        {"Z3R05", true, "AAB03000000E000101230000000000000002" "0102" "0068"},
    };
    for (const auto& c : cases) {
      g.strCommandFormat = c.format;
      g.bRS232Override = c.serial;
      Outcome o = run(g, "ANY|OPCODE=0123", "0102");
      EXPECT_EQ(o.status, talvix::GenericSuccessZ3R);
      EXPECT_EQ(o.sent, c.frame) << c.format << (c.serial ? " serial" : " usb");
      EXPECT_EQ(o.hexOut, "");
      EXPECT_EQ(o.returned, "");
    }
    // The serial Z3R05 frame above was the thread's second Z3R05 frame.
    EXPECT_EQ(g.strLastSeq, "01");
  });
}

TEST(Testcmd, Z3R05SequenceCountsEveryFrameAndWrapsAfterFF) {
  ProgramFolder folder;
  onFreshThread([](talvix::GlobalModuleVars& g) {
    g.strCommandFormat = "Z3R05";
    std::vector<std::string> seqs;
    for (int i = 0; i < 258; ++i) seqs.push_back(run(g, "X|OPCODE=0001", "").sent.substr(18, 2));
    EXPECT_EQ(seqs[0], "00");
    EXPECT_EQ(seqs[1], "01");
    EXPECT_EQ(seqs[255], "FF");
    EXPECT_EQ(seqs[256], "00");
    EXPECT_EQ(g.strLastSeq, "01");
  });
}

TEST(Testcmd, LooksNamesUpInTheTableAndReportsUnknownOnes) {
  ProgramFolder folder;
  folder.write("GSM.tci", "SEQ\tNAME\tOPCODE\n" + ProgramFolder::row("RDELEM - read", "0020") +
                              ProgramFolder::row("AT_MODE", "41542B4D4F44453D380D") +
                              ProgramFolder::row("RAW_DATA", "0000") + "EOF\n");
  onFreshThread([](talvix::GlobalModuleVars& g) {
    g.CommandTableZ3R = {{"RDELEM", "0020"}, {"AT_MODE", "41542B4D4F44453D380D"},
                         {"RAW_DATA", "0000"}};
    EXPECT_EQ(run(g, "rdelem", "0032000100000001").sent,
              "410200000800100000000020000800000032000100000001");

    struct Case {
      const char* cmd;
    } unknown[] = {{"NOPE"}, {""}, {"RDELEM||OPCODE=0020"}, {"OPCODE"}};
    for (const auto& c : unknown) {
      Outcome o = run(g, c.cmd, "00");
      EXPECT_EQ(o.status, talvix::CommandNotFoundZ3R) << c.cmd;
      EXPECT_EQ(o.returned, talvix::kCommandNotFoundText);
      EXPECT_EQ(o.sent, "");
      EXPECT_EQ(o.hexOut, "");
    }

    // Special rows: sent unframed.
    EXPECT_EQ(run(g, "AT_MODE", "FFFF").sent, "41542B4D4F44453D380D");
    EXPECT_EQ(run(g, "raw_data", "41540D").sent, "41540D");
    EXPECT_EQ(run(g, "RAW_DATA", "0102").sent, "0102");
  });
}

TEST(Testcmd, ScriptBufferRecordsCommandsThatRan) {
  ProgramFolder folder;
  onFreshThread([](talvix::GlobalModuleVars& g) {
    g.CommandTableZ3R = {{"VERSION", "0001"}};
    run(g, "VERSION", "");
    EXPECT_EQ(g.strScriptBuffer, "");
    g.bScriptBufferState = true;
    Outcome a = run(g, "VERSION", "");
    run(g, "MISSING", "00");
    Outcome b = run(g, "X|OPCODE=0002", "AB");
    EXPECT_EQ(g.strScriptBuffer, "VERSION||" + a.sent + "|X|OPCODE=0002|AB|" + b.sent);
  });
}

TEST(Testcmd, WithNoTransportTheEmptyReplyFailsTheCheck) {
  ProgramFolder folder;
  onFreshThread([](talvix::GlobalModuleVars& g) {
    g.sngCmdExecTime = -1;
    for (const char* format : {"Z3R", "Z3R05"}) {
      g.strCommandFormat = format;
      Outcome o = run(g, "X|OPCODE=0001", "", true);
      EXPECT_EQ(o.status, talvix::Fail_ValidateCmdZ3R) << format;
      EXPECT_EQ(o.returned, "");
      EXPECT_FALSE(o.sent.empty());
    }
    EXPECT_GE(g.sngCmdExecTime, 0.0f);
    EXPECT_EQ(g.strCmdFamily, "Z3R");
    EXPECT_EQ(g.intCmdClass, 1);

    // The serial path with its port closed stops at the send.
    g.strCommMode = "RS232";
    g.strCommandFormat = "Z3R";
    Outcome s = run(g, "X|OPCODE=0001", "", true);
    EXPECT_EQ(s.status, talvix::SerialPortNotOpenZ3R);
    EXPECT_EQ(s.returned, "");
    EXPECT_EQ(s.sent.substr(0, 4), "AAB0");
  });
}

TEST(Testcmd, MalformedDataOrFormatIsARunTimeErrorOfTheDriver) {
  ProgramFolder folder;
  onFreshThread([](talvix::GlobalModuleVars& g) {
    struct Case {
      const char* format;
      const char* cmd;
      const char* data;
    } cases[] = {
        {"Z3R", "X|OPCODE=0001", "123"},   // odd length
        {"Z3R", "X|OPCODE=0001", "12G4"},  // not hex
        {"Z3R05", "X|OPCODE=0001", "1"},
        {"Z3R05", "X|OPCODE=12345", ""},  // opcode too long
        {"OTHER", "X|OPCODE=0001", ""},   // serial frame of an unknown format
    };
    g.bRS232Override = false;
    for (const auto& c : cases) {
      g.strCommandFormat = c.format;
      g.bRS232Override = std::string(c.format) == "OTHER";
      Outcome o = run(g, c.cmd, c.data, true);
      EXPECT_EQ(o.status, talvix::UnknownErrorZ3R) << c.format << " " << c.cmd << " " << c.data;
    }
  });
}

TEST(Testcmd, LogsEachStepWhileLoggingIsOn) {
  ProgramFolder folder;
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    g.bLogging = true;
    run(g, "X|OPCODE=0123", "0102", true);
    run(g, "X|OPCODE=0123", "012", true);
  });
  std::string log = folder.read("TalvixLogZ3R.txt");
  ASSERT_EQ(log.substr(0, 2), "\r\n");
  for (const char* line :
       {"  About to call CreateCmdUSB with opcode 0123 and data 0102\r\n",
        "  About to call SendUSB with 4102000008000A00000001230002000001" "02\r\n",
        "  Status of SendUSB is 2\r\n", "  About to call ReceiveUSB\r\n",
        "  Status of ReceiveUSB is 3\r\n",
        "  About to call ValidateCmdZ3RUSB with command type TestCommand and data of \r\n",
        "  Status of ValidateCmdZ3RUSB is -4\r\n",
        "  Error occured while sending command 0123 with data 012Error Number Is 5.  Error "
        "Description Is "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

using talvix::testing::SpyRecorder;

TEST(Testcmd, SpyLinesGoToTheParentOnlyWhenThereIsOne) {
  ProgramFolder folder;
  onFreshThread([](talvix::GlobalModuleVars& g) {
    // Spy on without a parent: the command fails before it sends.
    EXPECT_EQ(run(g, "X|OPCODE=0001", "", true, true).status, talvix::UnknownErrorZ3R);
    auto recorder = std::make_shared<SpyRecorder>();
    g.objParentUtilities = recorder;
    Outcome o = run(g, "X|OPCODE=0001", "", true, true);
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"Data Sent to Radio: " + o.sent,
                                                         "Data Received from Radio: ",
                                                         "Command Failed Validation", " "}));
    recorder->lines.clear();
    run(g, "X|OPCODE=0001", "", true, false);
    EXPECT_TRUE(recorder->lines.empty());
  });
}

// ---------------------------------------------------------------------------
// The receive buffers a thread lends its receives.

// A buffer comes back as new: a driver that writes a shorter text, even one
// without its NUL, must not find the tail of the longer text before it.
TEST(ReceiveBuffer, ComesBackWithoutTheTextOfItsLastReceive) {
  onFreshThread([](talvix::GlobalModuleVars&) {
    constexpr std::size_t kCapacity = 64;
    {
      talvix::BorrowedBuffer first(kCapacity);
      std::memset(first->data(), 'L', kCapacity);  // a driver that fills it all
      // A text that fills its buffer did not fit: refused, not taken cut.
      EXPECT_EQ(talvix::testing::automationErrorOf([&] { first->view(); }),
                automation::err::InvalidCall);
    }
    talvix::BorrowedBuffer second(kCapacity);
    EXPECT_EQ(second->view(), "");
    second->data()[0] = 'S';
    second->data()[1] = 'S';
    EXPECT_EQ(second->view(), "SS");
  });
}

// A receive that looks at a short reply and then asks the driver again,
// which writes a longer one, still gives back a buffer as new.
TEST(ReceiveBuffer, ComesBackClearAfterALongerTextFollowsAView) {
  onFreshThread([](talvix::GlobalModuleVars&) {
    constexpr std::size_t kCapacity = 64;
    {
      talvix::BorrowedBuffer first(kCapacity);
      std::strcpy(first->data(), "AB");
      EXPECT_EQ(first->view(), "AB");
      std::memset(first->data(), 'L', 40);  // the next ask, without its NUL
    }
    talvix::BorrowedBuffer second(kCapacity);
    EXPECT_EQ(second->view(), "");
    second->data()[0] = 'S';
    EXPECT_EQ(second->view(), "S");
  });
}

// A receive inside another (window events run while a reply is awaited) and
// a receive on another thread each get storage of their own.
TEST(ReceiveBuffer, NestedAndOtherThreadsReceivesDoNotShareOne) {
  onFreshThread([](talvix::GlobalModuleVars&) {
    talvix::BorrowedBuffer outer(32);
    std::strcpy(outer->data(), "OUTER");
    {
      talvix::BorrowedBuffer inner(32);
      EXPECT_NE(inner->data(), outer->data());
      EXPECT_EQ(inner->view(), "");
      std::strcpy(inner->data(), "INNER");
    }
    const char* ours = outer->data();
    onFreshThread([&](talvix::GlobalModuleVars&) {
      talvix::BorrowedBuffer other(32);
      EXPECT_NE(other->data(), ours);
      EXPECT_EQ(other->view(), "");
    });
    EXPECT_EQ(outer->view(), "OUTER");
  });
}
