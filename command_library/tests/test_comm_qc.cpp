// The CommQC class: its members by name in their order, what it shares with
// CommZ3R on one thread and what it keeps for itself, its capture buffer,
// and the keywords of its function interface that differ from CommZ3R's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "classes/comm_qc.h"
#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/clock/clock.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/fake_line.h"
#include "corvel/serial/serial_control.h"
#include "fake_serial_fixture.h"
#include "talvix_test_support.h"

using namespace std::chrono_literals;
namespace automation = corvel::automation;
namespace serial = corvel::serial;
using automation::Variant;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

// Names each instantiated KeywordCase after its own name field, so a failing table row is reported
// by that name rather than by its index.
const auto caseName = [](const auto& p) { return p.param.name; };

// Keeps the order in which classInfo() lists the members, so the comparison in the test below
// checks the order as well as the set.
std::vector<std::string> memberNames(const automation::Dispatch& object) {
  std::vector<std::string> names;
  for (const auto& m : object.classInfo().members()) names.push_back(m.name);
  return names;
}

TEST(CommQCMembers, InTheirTypeLibraryOrder) {
  onFreshThread([] {
    talvix::CommQC comm;
    // The list is compared whole: an added, dropped, renamed or reordered member fails the test.
    EXPECT_EQ(memberNames(comm),
              (std::vector<std::string>{
                  "COM_DSRState", "COM_IP_PORT", "COM_BaudRate", "COM_PortNumber",
                  "COM_CmdTimeout", "COM_Mode", "Sockets_IP", "Sockets_Port", "Virtual_Port",
                  "Command_Format", "Command_Execution_Time", "SetupComPort", "CloseComPort",
                  "SetCmdTimeout", "ToggleDTRLine", "SetClearBufferState",
                  "ClearGlobalTempBuffer", "GetGlobalTempBuffer", "SetCommMode",
                  "SetUSBANYWindowState", "USB_GetInterfaceHandle", "USB_GetDeviceDescriptor",
                  "USB_GetDeviceList", "USB_SetDeviceNumber", "USB_GetCommError",
                  "USB_SetupModem", "USB_Shutdown", "Port_Polling", "FunctionInterface",
                  "SetSocketsInfo", "SetCommandFormat", "SetTalvixLoggingMode", "SetFTM6050Mode",
                  "TESTCMD", "CalculateCRC", "ValidateCmdQC", "Convert_To_Escape",
                  "Convert_From_Escape", "UnInitialize", "SerialSpyLogging", "Initialize",
                  "SetScriptBufferState", "GetScriptBuffer", "AddtoScriptBuffer"}));
  });
}

TEST(CommQCMembers, ByNameWithTheirByReferenceResults) {
  ProgramFolder folder;
  // The folder is declared outside the thread's lambda so its command table outlives the object;
  // the single STATUS row maps that name to opcode 4B for the TESTCMD call below.
  folder.write("qc.tci", ProgramFolder::row("STATUS", "4B"));
  onFreshThread([] {
    talvix::CommQC comm;
    std::vector<Variant> crc{Variant("4B0100"), Variant(""), Variant::boolean(false)};
    // The lower-case name still reaches CalculateCRC, so invoke matches member names regardless of
    // case; the CRC comes back through crc[1], here C4F0 for the bytes 4B 01 00.
    automation::invoke(comm, "calculatecrc", crc);
    EXPECT_EQ(automation::toText(crc[1]), "C4F0");

    std::vector<Variant> escape{Variant("7D7E"), Variant("")};
    // Each 7D becomes 7D 5D and each 7E becomes 7D 5E, so "7D7E" grows to "7D5D7D5E".
    automation::invoke(comm, "Convert_To_Escape", escape);
    EXPECT_EQ(automation::toText(escape[1]), "7D5D7D5E");

    // The reply splits as opcode 4B, data 0100, CRC C4F0 and terminator 7E; a good reply gives 8
    // and leaves only the data in check[4].
    std::vector<Variant> check{Variant("NORMAL"), Variant("4B"), Variant(""),
                               Variant("4B0100C4F07E"), Variant("")};
    EXPECT_EQ(automation::toInt32(automation::invoke(comm, "ValidateCmdQC", check)), 8);
    EXPECT_EQ(automation::toText(check[4]), "0100");

    std::vector<Variant> cmd{Variant("STATUS"), Variant("0100"), Variant(""), Variant(""),
                             Variant(""), Variant::boolean(false)};
    // With no port set up and the last argument false, the frame is still built and returned in
    // cmd[3]: opcode 4B, data 0100, CRC C4F0 and terminator 7E.
    EXPECT_EQ(automation::toInt32(automation::invoke(comm, "TESTCMD", cmd)), 1);
    EXPECT_EQ(automation::toText(cmd[3]), "4B0100C4F07E");

    // A reply too short for its checks reaches a direct caller as error 5.
    std::vector<Variant> shortReply{Variant("NORMAL"), Variant("4B"), Variant(""), Variant("7E"),
                                    Variant("")};
    EXPECT_EQ(talvix::testing::automationErrorOf(
                  [&] { automation::invoke(comm, "ValidateCmdQC", shortReply); }),
              5);
  });
}

// Rows whose opcode is longer than two bytes are commands like any other:
// a subsystem command of four bytes is framed with the caller's data, and
// a "DIAGMODE" row's AT text goes out as it stands.
TEST(CommQCMembers, RowsWithLongOpcodesAreFoundByName) {
  ProgramFolder folder;
  // The table is tab-separated, has a header row and ends with EOF; opcodes are quoted 0x hex of
  // any length, and a row is found by the word before " - ", in any case.
  folder.write("qc.tci", "SEQ\tCOMMAND\tOPCODE\n"
                         "1\tSUBSYS_STATUS - four-byte opcode\t\"0x4B0F0000\"\n"
                         "2\tDIAGMODE - AT\t\"0x41540D\"\n"
                         "EOF\n");
  onFreshThread([] {
    talvix::CommQC comm;
    struct Row {
      const char* cmd;
      const char* hexIn;
      const char* sent;
    } const rows[] = {{"SUBSYS_STATUS", "01", "4B0F000001"}, {"diagmode", "", "41540D"}};
    for (const auto& row : rows) {
      std::vector<Variant> cmd{Variant(row.cmd), Variant(row.hexIn), Variant(""),
                               Variant(""),      Variant(""),        Variant::boolean(false)};
      EXPECT_EQ(automation::toInt32(automation::invoke(comm, "TESTCMD", cmd)), 1) << row.cmd;
      const std::string sent = automation::toText(cmd[3]);
      // Only the expected prefix is compared, so whatever follows the caller's data in a framed
      // command is not checked.
      EXPECT_EQ(sent.substr(0, std::string(row.sent).size()), row.sent) << row.cmd;
    }
  });
}

TEST(CommQCSharedState, VirtualPortIsItsOwnAndTheRestIsShared) {
  onFreshThread([](talvix::GlobalModuleVars& g) {
    talvix::CommZ3R z3r;
    talvix::CommQC qc;
    g.lngVirtualPort = 5;  // as a sequencer mode with a device number leaves it
    std::string out, sent, returned;
    // "X|OPCODE=..." gives the opcode inline, so no command table is needed; this call copies the
    // shared virtual port into CommZ3R alone.
    z3r.TESTCMD("X|OPCODE=0001", "", out, sent, returned, false);
    EXPECT_EQ(z3r.Virtual_Port(), 5);
    // CommQC keeps its own copy, still 0, until its own TESTCMD reads the shared value at the next
    // step.
    EXPECT_EQ(qc.Virtual_Port(), 0);
    qc.TESTCMD("X|OPCODE=4B", "", out, sent, returned, false);
    EXPECT_EQ(qc.Virtual_Port(), 5);

    // Settings made through one class are seen through the other.
    qc.SetCmdTimeout(2.5f);
    EXPECT_EQ(z3r.COM_CmdTimeout(), 2.5f);
    z3r.SetCommandFormat("Z3R05");
    EXPECT_EQ(qc.Command_Format(), "Z3R05");
    qc.SetFTM6050Mode(true);
    // The mode set through CommQC lands in the shared state record, not in the object.
    EXPECT_TRUE(g.bFTM6050Mode);
  });
}

// The serial line is the scripted far end; a manual clock lets waits pass.
class CommQCOnSerial : public talvix::testing::FakeSerialTest {
 protected:
  // A fixture member, so the program folder, where log files are written, lasts for the whole
  // test.
  ProgramFolder folder;
};

TEST_F(CommQCOnSerial, CaptureBufferKeepsPendingInputWhileCapturing) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    talvix::CommQC comm;
    ASSERT_EQ(comm.SetCommMode("RS232"), 1);
    ASSERT_EQ(comm.SetupComPort(3, 115200), 1);
    comm.SetCmdTimeout(1);
    // False turns capturing on: input that arrives after a command is appended as hex to the
    // shared temp buffer rather than dropped.
    EXPECT_EQ(comm.SetClearBufferState(false), 1);
    peer().onWrite = [](serial::FakePeer& p, std::string_view) {
      // The length 6 is needed because the reply holds a zero byte; a plain literal would end at
      // it.
      p.arrive(std::string("\x4B\x01\x00\xC4\xF0\x7E", 6), 1ms);
    };
    std::string out, sent, returned;
    // Only with the last argument true is the frame written; 8 is the result ValidateCmdQC gives
    // for a good reply.
    EXPECT_EQ(comm.TESTCMD("X|OPCODE=4B", "0100", out, sent, returned, true), 8);
    peer().arrive("\x01\x02");
    clock.advance(1ms);
    const std::string first = comm.GetGlobalTempBuffer();
    // The hex reply comes first, then the two bytes that arrived after it.
    EXPECT_EQ(first, "4B0100C4F07E0102");
    peer().arrive("\x03");
    clock.advance(1ms);
    const std::string second = comm.GetGlobalTempBuffer();
    // A later read extends the earlier text rather than replacing it.
    EXPECT_EQ(second.substr(0, first.size()), first);
    EXPECT_EQ(second, first + "03");

    // Clearing state True: what is pending is dropped, the buffer stays.
    EXPECT_EQ(comm.SetClearBufferState(true), 1);
    peer().arrive("\x04");
    clock.advance(1ms);
    EXPECT_EQ(comm.GetGlobalTempBuffer(), second);
    // Nothing is left on the line, so the byte was read off and thrown away, not kept for later.
    EXPECT_EQ(peer().pending(), 0u);
    EXPECT_EQ(comm.ClearGlobalTempBuffer(), 1);
    EXPECT_EQ(comm.GetGlobalTempBuffer(), "");
    // GetGlobalTempBuffer reads g.strTempBuffer, the same string that ClearGlobalTempBuffer
    // empties.
    EXPECT_EQ(g.strTempBuffer, "");
  });
}

// Spy lines switched on while no parent application object was bound by
// Initialize, in both classes, called by name as a scripting client calls
// them: a command fails with -999 before anything reaches the line, and a
// time-out is stored while the missing object is reported to the caller.
// With the switch off again the same command goes out.
TEST_F(CommQCOnSerial, SpyLinesWithoutAParentFailBeforeAnythingIsSent) {
  onFreshThread([&] {
    talvix::CommQC qc;
    talvix::CommZ3R z3r;
    ASSERT_EQ(qc.SetCommMode("RS232"), 1);
    // The port is set up only through CommQC, yet CommZ3R's command below reaches the same line,
    // since the port is shared state.
    ASSERT_EQ(qc.SetupComPort(3, 115200), 1);
    std::vector<std::string> written;
    peer().onWrite = [&](serial::FakePeer& p, std::string_view block) {
      // Each write call is kept as one block, so a count of 1 later means the whole frame went out
      // in a single write.
      written.emplace_back(block);
      p.arrive(std::string("\x4B\x01\x00\xC4\xF0\x7E", 6), 1ms);
    };
    struct Row {
      const char* name;
      // A reference to the late-binding interface lets one loop drive both classes by name.
      automation::Dispatch& comm;
      const char* cmd;
      const char* hexIn;
    } const rows[] = {{"CommQC", qc, "X|OPCODE=4B", "0100"},
                      {"CommZ3R", z3r, "X|OPCODE=0001", ""}};
    for (const auto& row : rows) {
      written.clear();
      std::vector<Variant> on{Variant::boolean(true)};
      automation::invoke(row.comm, "SerialSpyLogging", on);
      std::vector<Variant> timeout{Variant(2.5f)};
      EXPECT_EQ(talvix::testing::automationErrorOf(
                    [&] { automation::invoke(row.comm, "SetCmdTimeout", timeout); }),
                corvel::automation::err::ObjectNotSet)
          << row.name;
      // The time-out reads back as 2.5 even though setting it raised ObjectNotSet.
      EXPECT_EQ(automation::invoke(row.comm, "COM_CmdTimeout", {}), Variant(2.5f)) << row.name;

      const auto spied = talvix::testing::invokeTestCommand(row.comm, row.cmd, row.hexIn);
      EXPECT_EQ(spied.status, -999) << row.name;
      EXPECT_TRUE(written.empty()) << row.name;

      std::vector<Variant> off{Variant::boolean(false)};
      automation::invoke(row.comm, "SerialSpyLogging", off);
      // The expected value is a 16-bit integer, so the Variant's type is checked as well as its
      // value.
      EXPECT_EQ(automation::invoke(row.comm, "SetCmdTimeout", timeout), Variant(int16_t{1}))
          << row.name;
      const auto plain = talvix::testing::invokeTestCommand(row.comm, row.cmd, row.hexIn);
      EXPECT_NE(plain.status, -999) << row.name;
      EXPECT_EQ(written.size(), 1u) << row.name;
    }
  });
}

// Logging is on but the log cannot be opened (a folder stands where the
// file would be): the command fails with -999 before anything is built or
// sent; with logging off it runs.
TEST_F(CommQCOnSerial, ALogThatCannotBeOpenedFailsTheCommand) {
  // A folder with the log file's name makes opening the log fail while logging is on.
  std::filesystem::create_directory(folder.path() / "TalvixLogQC.txt");
  onFreshThread([&] {
    talvix::CommQC comm;
    ASSERT_EQ(comm.SetCommMode("RS232"), 1);
    ASSERT_EQ(comm.SetupComPort(3, 115200), 1);
    std::vector<std::string> written;
    peer().onWrite = [&](serial::FakePeer& p, std::string_view block) {
      written.emplace_back(block);
      p.arrive(std::string("\x4B\x01\x00\xC4\xF0\x7E", 6), 1ms);
    };
    ASSERT_EQ(comm.SetTalvixLoggingMode("ENABLED"), 1);
    std::string out, sent, returned;
    EXPECT_EQ(comm.TESTCMD("X|OPCODE=4B", "0100", out, sent, returned, true), -999);
    EXPECT_TRUE(written.empty());
    // Without writing, the call fails the same way, and the send text it returns is empty.
    EXPECT_EQ(comm.TESTCMD("X|OPCODE=4B", "0100", out, sent, returned, false), -999);
    EXPECT_EQ(sent, "");

    ASSERT_EQ(comm.SetTalvixLoggingMode("DISABLED"), 1);
    EXPECT_EQ(comm.TESTCMD("X|OPCODE=4B", "0100", out, sent, returned, true), 8);
    EXPECT_EQ(written.size(), 1u);
  });
}

TEST_F(CommQCOnSerial, UnInitializeActsOnlyForItsOwnInitialize) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    talvix::CommZ3R z3r;
    talvix::CommQC qc;
    ASSERT_EQ(qc.SetCommMode("RS232"), 1);
    ASSERT_EQ(qc.SetupComPort(3, 115200), 1);
    // Only CommZ3R's flag is set, so CommQC's UnInitialize returns 1 while the port stays open and
    // keeps its number.
    g.bPortInitZ3R = true;  // as CommZ3R.Initialize leaves it
    std::string out;
    EXPECT_EQ(qc.UnInitialize("", out), 1);
    EXPECT_TRUE(peer().isOpen);
    EXPECT_EQ(qc.COM_PortNumber(), 3);
    g.bPortInitQC = true;
    // With CommQC's own flag set, the shared port is closed; the result is not checked here.
    qc.UnInitialize("", out);
    EXPECT_FALSE(peer().isOpen);
  });
}

struct KeywordCase {
  std::string name;
  std::string stringIn;
  // Each row gives, for the same input text, CommQC's result and output and then CommZ3R's.
  int32_t qcResult;
  std::string qcOut;
  int32_t z3rResult;
  std::string z3rOut;
};

class KeywordDifferences : public testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordDifferences, SameTextToBothClasses) {
  const auto& c = GetParam();
  ProgramFolder folder;
  folder.write("qc.tci", ProgramFolder::row("STATUS", "4B"));
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    talvix::CommQC qc;
    talvix::CommZ3R z3r;
    // A known buffer lets the GetGlobalTempBuffer row check the text the keyword returns.
    g.strTempBuffer = "0102";
    // Reset before each call, so rows that expect "" show that the keyword overwrites the output
    // even when it has nothing to say.
    std::string out = "untouched";
    EXPECT_EQ(qc.FunctionInterface(c.stringIn, out), c.qcResult);
    EXPECT_EQ(out, c.qcOut);
    out = "untouched";
    EXPECT_EQ(z3r.FunctionInterface(c.stringIn, out), c.z3rResult);
    EXPECT_EQ(out, c.z3rOut);
  });
}

// Both classes answer unknown keywords with -1 and this text; in the table, a missing or
// unreadable flag gives 0, keyword names match in any case, and CommZ3R, with no STATUS row of its
// own, answers TESTCMD with -100.
const std::string kUnknown = "Unknown or unsupported function";

INSTANTIATE_TEST_SUITE_P(
    Table, KeywordDifferences,
    testing::Values(
        KeywordCase{"FlashFileOnlyOnZ3R", "Function=USB_FLASHFILE|PathFile=x", -1, kUnknown, 1,
                    ""},
        KeywordCase{"SetClearBufferState", "Function=SetClearBufferState|State=false", 1, "", -1,
                    kUnknown},
        KeywordCase{"SetClearBufferStateNoFlag", "Function=SETCLEARBUFFERSTATE|State=maybe", 0, "",
                    -1, kUnknown},
        KeywordCase{"GetGlobalTempBuffer", "Function=GETGLOBALTEMPBUFFER", 1,
                    "GetGlobalTempBuffer=0102", -1, kUnknown},
        KeywordCase{"ClearGlobalTempBuffer", "Function=CLEARGLOBALTEMPBUFFER", 1, "", -1,
                    kUnknown},
        KeywordCase{"SetFTM6050Mode", "Function=SETFTM6050MODE|Mode=TRUE", 1, "", -1, kUnknown},
        KeywordCase{"SetFTM6050ModeNoFlag", "Function=SETFTM6050MODE", 0, "", -1, kUnknown},
        KeywordCase{"BothAnswerTheTestKeyword", "function=kelbrantest", 1,
                    "KELBRANTEST=BECAUSEWEWANTTO", 1, "KELBRANTEST=BECAUSEWEWANTTO"},
        KeywordCase{"TestcmdUsesItsOwnTable", "Function=TESTCMD|Cmd=STATUS|HexIn=0100|WritePort=no",
                    1,
                    "Cmd=STATUS|HexIn=0100|HexOut=|FullSendData=4B0100C4F07E|FullReturnData=",
                    -100,
                    "Cmd=STATUS|HexIn=0100|HexOut=|FullSendData=|FullReturnData=Command not found "
                    "in supported command list"},
        KeywordCase{"ValidatorsAreNotKeywords", "Function=VALIDATECMDQC", -1, kUnknown, -1,
                    kUnknown}),
    caseName);

TEST(CommQCFunctionInterface, LogsIntoItsOwnFileWithTheDriverLines) {
  ProgramFolder folder;
  folder.write("qc.tci", ProgramFolder::row("STATUS", "4B"));
  onFreshThread([] {
    talvix::CommQC qc;
    std::string out;
    // "Log=YES" writes this call's lines to the CommQC log in the program folder, which is read
    // only after the thread has ended.
    qc.FunctionInterface("Function=TESTCMD|Cmd=STATUS|HexIn=0100|WritePort=FALSE|Log=YES", out);
  });
  const std::string log = folder.read("TalvixLogQC.txt");
  const std::vector<std::string> inOrder{
      "\r\nFunctionInterface called with StringIn = Function=TESTCMD|Cmd=STATUS|HexIn=0100|"
      "WritePort=FALSE|Log=YES\r\n",
      "Calling Function: TESTCMD\r\n", "\r\n", "  About to call CalculateCRC with  4B0100\r\n",
      "  About to call Convert_To_Escape with  4B0100C4F0\r\n", "Function return value: 1\r\n",
      "StringOut value: Cmd=STATUS|HexIn=0100|HexOut=|FullSendData=4B0100C4F07E|"
      "FullReturnData=\r\n"};
  std::size_t at = 0;
  // Each piece is searched for from the end of the one before, so the order is enforced while
  // other lines may sit in between.
  for (const auto& piece : inOrder) {
    const std::size_t found = log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << log;
    at = found + piece.size();
  }
  // The call leaves no CommZ3R log behind; only CommQC's file is written.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "TalvixLogZ3R.txt"));
}

}  // namespace
