// The per-thread state record, its start-up and the library's objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classes/comm_qc.h"
#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "state/global_module_vars.h"
#include "talvix_test_support.h"

namespace automation = corvel::automation;
using automation::Variant;
using talvix::testing::automationErrorOf;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

// Invokes `member` by name through automation::invoke on a local copy of `args`, so any
// by-reference outputs are lost; tests that read outputs call invoke on a named vector instead.
Variant call(automation::Dispatch& o, const char* member, std::vector<Variant> args = {}) {
  return automation::invoke(o, member, args);
}

}  // namespace

TEST(ThreadState, StartsWithTheDefaults) {
  ProgramFolder folder;
  onFreshThread([] {
    // The record is read before any object exists on this thread, so these are its start-up
    // values, not values set by a constructor.
    const auto& g = talvix::threadState();
    EXPECT_FLOAT_EQ(g.sngCmdTimeout, 15.0f);
    EXPECT_EQ(g.strCommandFormat, "Z3R");
    EXPECT_EQ(g.intSeqNumber, -1);
    EXPECT_TRUE(g.bClearBufferState);
    EXPECT_FALSE(g.bLogging);
    EXPECT_EQ(g.strSocketsIP, "192.168.0.254");
    EXPECT_EQ(g.lngSocketsPort, 11000);
    EXPECT_EQ(g.intDeviceNumber, 1);
    EXPECT_EQ(g.strCommMode, "");
    EXPECT_EQ(g.strScriptBuffer, "");
    EXPECT_EQ(talvix::threadForm().caption, "Form1");
    EXPECT_EQ(talvix::threadForm().listCRCArray[1], "1189");
  });
}

// The object is created and set to "Z3R05" on one thread, then used on a second thread whose own
// record still holds "Z3R". The second check passes only if the object keeps the record of the
// thread that made it.
TEST(ThreadState, EachThreadHasItsOwnRecordAndObjectsKeepTheirCreators) {
  ProgramFolder folder;
  std::shared_ptr<talvix::CommZ3R> fromOther;
  onFreshThread([&] {
    fromOther = std::make_shared<talvix::CommZ3R>();
    call(*fromOther, "SetCommandFormat", {Variant("Z3R05")});
  });
  onFreshThread([&] {
    talvix::CommZ3R here;
    EXPECT_EQ(call(here, "Command_Format"), Variant("Z3R"));
    // An object used from another thread still sees its creator's record.
    EXPECT_EQ(call(*fromOther, "Command_Format"), Variant("Z3R05"));
  });
}

// Objects on one thread share its record: what first stored stays visible to second, and building
// a CommQC and a CommZ3R in between resets none of it.
TEST(ThreadState, ALaterObjectSeesWhatEarlierObjectsLeft) {
  ProgramFolder folder;
  onFreshThread([] {
    talvix::CommZ3R first;
    call(first, "SetCmdTimeout", {Variant(2.5f)});
    call(first, "SetCommandFormat", {Variant("Z3R05")});
    call(first, "SetScriptBufferState", {Variant::boolean(true)});
    call(first, "AddtoScriptBuffer", {Variant("a")});
    talvix::CommQC qc;
    talvix::CommZ3R second;
    EXPECT_EQ(call(second, "COM_CmdTimeout"), Variant(2.5f));
    EXPECT_EQ(call(second, "Command_Format"), Variant("Z3R05"));
    EXPECT_EQ(call(second, "GetScriptBuffer"), Variant("a"));
  });
}

TEST(ThreadState, StartUpRemovesOldLogsAndToleratesAReadOnlyFolder) {
  ProgramFolder folder;
  for (const char* name : {"TalvixLogQC.txt", "TalvixLogZ3R.txt", "TalvixLogZENLO.txt"}) {
    folder.write(name, "old run\r\n");
  }
  // Touching threadState() on a fresh thread is enough to run start-up, and that start-up removes
  // the three logs written above.
  onFreshThread([] { talvix::threadState(); });
  for (const char* name : {"TalvixLogQC.txt", "TalvixLogZ3R.txt", "TalvixLogZENLO.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(folder.path() / name)) << name;
  }

  // A folder nobody can write to (even root cannot make a folder inside a
  // file): start-up still works, and so do commands without logging; a
  // command asked to log fails, before it builds anything.
  folder.write("plain-file", "");
  // Nothing can be created below a regular file, so every log path under this folder fails.
  talvix::setLibraryFolderForTesting(folder.path() / "plain-file" / "bin");
  onFreshThread([] {
    talvix::CommZ3R comm;
    std::vector<Variant> args{Variant("X|OPCODE=0001"), Variant(""), Variant(""), Variant(""),
                              Variant(""), Variant::boolean(false)};
    // Without logging the command returns 1, and args[3] (sent) comes back through invoke holding
    // the built bytes.
    EXPECT_EQ(automation::invoke(comm, "TESTCMD", args), Variant(int32_t{1}));
    EXPECT_EQ(args[3], Variant("4102000008000800000000010000000" "0"));
    call(comm, "SetTalvixLoggingMode", {Variant("enabled")});
    // Once logging is asked for, the same call returns -999 and args[3] comes back empty, so the
    // failure comes before any bytes are built.
    EXPECT_EQ(automation::invoke(comm, "TESTCMD", args), Variant(int32_t{-999}));
    EXPECT_EQ(args[3], Variant(""));
  });
}

// A thread that calls an object another thread created runs no start-up of
// its own: a logged command of that object, frame and all, keeps its log
// whole, and a log of an earlier run is not cleared by the call either.
TEST(ThreadState, AnObjectUsedFromAnotherThreadRunsNoStartUpThere) {
  ProgramFolder folder;
  std::shared_ptr<talvix::CommQC> qc;
  onFreshThread([&] {
    qc = std::make_shared<talvix::CommQC>();
    qc->SetTalvixLoggingMode("Enabled");
  });
  // This log is written after the first thread's start-up, so it survives only if the second
  // thread runs no start-up of its own.
  folder.write("TalvixLogZ3R.txt", "earlier run\r\n");
  onFreshThread([&] {
    std::string hexOut, sent, returned;
    EXPECT_EQ(qc->TESTCMD("X|OPCODE=4B", "0100", hexOut, sent, returned, false), 1);
    EXPECT_EQ(sent, "4B0100C4F07E");
  });
  // Both log lines must appear in the QC log, so the log written from the second thread was not
  // cut off partway.
  const std::string log = folder.read("TalvixLogQC.txt");
  for (const char* line : {"  About to call CalculateCRC with  4B0100\r\n",
                           "  About to call Convert_To_Escape with  4B0100C4F0\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from: " << log;
  }
  EXPECT_EQ(folder.read("TalvixLogZ3R.txt"), "earlier run\r\n");
}

// The cases run in order on one object and depend on each other: each getter reads what an earlier
// setter stored, and the two AddtoScriptBuffer calls are joined with "|".
TEST(CommZ3RMembers, PropertiesAndSettersFollowTheirRules) {
  ProgramFolder folder;
  onFreshThread([] {
    talvix::CommZ3R comm;
    struct Case {
      const char* member;
      std::vector<Variant> args;
      Variant result;
    } cases[] = {
        {"SetSocketsInfo", {Variant("10.0.0.2"), Variant("11008")}, Variant(int16_t{1})},
        {"Sockets_IP", {}, Variant("10.0.0.2")},
        {"Sockets_Port", {}, Variant(int16_t{11008})},
        {"SetTalvixLoggingMode", {Variant("Enabled")}, Variant(int16_t{1})},
        {"SetTalvixLoggingMode", {Variant("maybe")}, Variant(int16_t{1})},
        {"SetUSBANYWindowState", {Variant(int32_t{5})}, Variant(int16_t{1})},
        {"SetCmdTimeout", {Variant(int16_t{3})}, Variant(int16_t{1})},
        {"COM_CmdTimeout", {}, Variant(3.0f)},
        {"SerialSpyLogging", {Variant::boolean(true)}, Variant(int16_t{1})},
        {"COM_Mode", {}, Variant("")},
        {"COM_BaudRate", {}, Variant(int32_t{0})},
        {"COM_PortNumber", {}, Variant(int16_t{0})},
        {"Virtual_Port", {}, Variant(int16_t{0})},
        {"Command_Execution_Time", {}, Variant("0")},
        {"GetScriptBuffer", {}, Variant("")},
        {"AddtoScriptBuffer", {Variant("one")}, Variant()},
        {"AddtoScriptBuffer", {Variant("two")}, Variant()},
        {"GetScriptBuffer", {}, Variant("one|two")},
    };
    // "maybe" returned 1 after "Enabled", yet logging is still on here, so an unrecognised mode
    // leaves the earlier setting in place.
    for (auto& c : cases) EXPECT_EQ(call(comm, c.member, c.args), c.result) << c.member;
    EXPECT_TRUE(comm.state().bLogging);
    EXPECT_EQ(comm.state().intUsbAnyState, 5);

    auto errorOf = [&](const char* member, std::vector<Variant> args) {
      return automationErrorOf([&] { call(comm, member, std::move(args)); });
    };
    // A port that is not a number raises error 13, and the IP stays as it was, so nothing is
    // stored when the port fails.
    EXPECT_EQ(errorOf("SetSocketsInfo", {Variant("1.2.3.4"), Variant("port")}), 13);
    EXPECT_EQ(comm.state().strSocketsIP, "10.0.0.2");
    EXPECT_EQ(errorOf("SetUSBANYWindowState", {Variant(int32_t{40000})}), 6);
    // The setter accepts 40000 as a port, but Sockets_Port returns an int16, as the earlier case
    // shows, and 40000 is above 32767, so reading it back raises 6.
    call(comm, "SetSocketsInfo", {Variant("1.2.3.4"), Variant(int32_t{40000})});
    EXPECT_EQ(errorOf("Sockets_Port", {}), 6);
    // The spy switch is on and no parent object was bound by Initialize:
    // the time-out is stored, and the missing object reaches the caller.
    EXPECT_EQ(errorOf("SetCmdTimeout", {Variant(int16_t{4})}), 91);
    // Despite error 91, the time-out of 4 was kept and reads back as 4.0.
    EXPECT_EQ(call(comm, "COM_CmdTimeout"), Variant(4.0f));
  });
}

// The reply check can be invoked by name in any letter case. It returns 8 for both kinds and
// writes into the third argument.
TEST(CommZ3RMembers, ReplyChecksArePublic) {
  ProgramFolder folder;
  onFreshThread([] {
    talvix::CommZ3R comm;
    std::vector<Variant> args{Variant("ATCMND"), Variant("41540D0D0A4F4B0D0A"), Variant("")};
    EXPECT_EQ(automation::invoke(comm, "ValidateCmdZ3RUSB", args), Variant(int32_t{8}));
    // For ATCMND the whole reply is copied out unchanged.
    EXPECT_EQ(args[2], Variant("41540D0D0A4F4B0D0A"));
    std::vector<Variant> usb{Variant("TestCommand"), Variant("00000000000000008000000000000102"),
                             Variant("")};
    EXPECT_EQ(automation::invoke(comm, "validatecmdz3rusb", usb), Variant(int32_t{8}));
    // For TestCommand only 0102, the final two of the reply's 16 bytes, is copied out.
    EXPECT_EQ(usb[2], Variant("0102"));
  });
}

TEST(CommandTables, ObjectsReadTheTablesOfTheProgramFolder) {
  ProgramFolder folder;
  folder.write("CDMA.tci", ProgramFolder::row("RDELEM", "1020") + "EOF\n");
  folder.write("GSM.tci", ProgramFolder::row("RDELEM", "0020") +
                              ProgramFolder::row("VERSION", "0001") + "EOF\n");
  folder.write("qc.tci", ProgramFolder::row("VERNO", "0000") + "EOF\n");
  onFreshThread([&] {
    talvix::CommZ3R comm;
    EXPECT_EQ(comm.state().CommandTableZ3R,
              (talvix::CommandTable{{"RDELEM", "1020"}, {"VERSION", "0001"}}));
    EXPECT_TRUE(comm.state().CommandTableQC.empty());
    talvix::CommQC qc;
    EXPECT_EQ(qc.state().CommandTableQC, (talvix::CommandTable{{"VERNO", "0000"}}));

    // A new object re-reads the files.
    folder.write("CDMA.tci", ProgramFolder::row("SUSPEND", "0030") + "EOF\n");
    talvix::CommZ3R again;
    // comm's state is checked after `again` is built. It shows the new tables because both objects
    // share the thread's record. The old table is replaced, not merged: CDMA's 1020 is gone, and
    // with RDELEM no longer in CDMA.tci, GSM's 0020 shows.
    EXPECT_EQ(comm.state().CommandTableZ3R,
              (talvix::CommandTable{{"RDELEM", "0020"}, {"SUSPEND", "0030"}, {"VERSION", "0001"}}));
  });
}
