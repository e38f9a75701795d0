// The string-keyed function interface of CommZ3R: keyword dispatch, the
// argument conversions, the logging switch with its held-open log, and the
// errors that malformed texts raise. No transport is involved: every
// keyword here runs against a thread with no driver library and no port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "corvel/notify/notify.h"
#include "function_interface/arguments.h"
#include "function_interface/dispatcher.h"
#include "talvix_test_support.h"

namespace fs = std::filesystem;
namespace automation = corvel::automation;
namespace fi = talvix::function_interface;
using talvix::testing::automationErrorOf;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

// Name of the log file inside the program folder; logPath() joins it to folder.path().
constexpr const char* kLog = "TalvixLogZ3R.txt";

// Return value and output text of one FunctionInterface call.
struct Answer {
  int32_t result;
  std::string out;
};

Answer call(talvix::CommZ3R& comm, const std::string& in) {
  // out starts as "untouched", so the exact comparisons tell an output set to "" apart from one
  // never written.
  Answer a{0, "untouched"};
  a.result = comm.FunctionInterface(in, a.out);
  return a;
}

// The automation error a call ends with, 0 when it ends normally.
int32_t errorOf(talvix::CommZ3R& comm, const std::string& in, std::string& out) {
  // Callers seed out and check afterwards that a raising call left it unchanged.
  return automationErrorOf([&] { comm.FunctionInterface(in, out); });
}

// Splits on CR LF pairs and drops them. A tail without a closing CR LF is kept with "<no CR LF>"
// appended, so checks on it fail visibly. For example, "a\r\nb" gives {"a", "b<no CR LF>"}, and an
// empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// How many descriptors of this process have `file` open.
int openHandlesOn(const fs::path& file) {
  // Counts the entries of /proc/self/fd whose link target equals file. If the directory cannot be
  // read, the error code yields an empty iteration and the count is 0. The match is an exact path
  // comparison.
  int count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(fd.path(), linkError) == file) ++count;
  }
  return count;
}

class FunctionInterface : public ::testing::Test {
 protected:
  // Points CORVEL_REGISTRY at a file inside the test folder. It also writes CDMA.tci with a
  // VERSION row at opcode 0001 and installs a recording notifier, so that messages can be checked.
  void SetUp() override {
    env.set("CORVEL_REGISTRY", (folder.path() / "registry.ini").string());
    folder.write("CDMA.tci", ProgramFolder::row("VERSION", "0001"));
    corvel::notify::install(notifier);
  }
  // Uninstalls the notifier so that later tests do not record into this fixture's one.
  void TearDown() override { corvel::notify::install(nullptr); }

  std::string log() const { return folder.read(kLog); }
  fs::path logPath() const { return folder.path() / kLog; }

  ProgramFolder folder;
  talvix::testing::Environment env;
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier =
      std::make_shared<corvel::notify::RecordingNotifier>();
};

// One keyword call: the input text, the expected return value and the expected output text.
struct KeywordCase {
  const char* in;
  int32_t result;
  const char* out;
};

}  // namespace

TEST_F(FunctionInterface, EachKeywordOnAFreshThread) {
  // The table shows several exits: 1 for most handled keywords, 0 or -1 as some keywords return
  // them, and the dispatcher's -1 to -4 with their message texts.
  const KeywordCase cases[] = {
      {"Function=KELBRANTEST", 1, "KELBRANTEST=BECAUSEWEWANTTO"},
      {"function=kelbrantest", 1, "KELBRANTEST=BECAUSEWEWANTTO"},
      {"|FUNCTION = KelbranTest |Other=1", 1, "KELBRANTEST=BECAUSEWEWANTTO"},
      {"Function=TVXVERSION", 1, "TVXVERS=5.7.1"},
      {"Function=COM_IP_PORT", 1, "COM_IP_PORT="},
      {"Function=COM_BAUDRATE", 1, "COM_BAUDRATE=0"},
      {"Function=COM_PORTNUMBER", 1, "COM_PORTNUMBER=0"},
      {"Function=COM_CMDTIMEOUT", 1, "COM_CMDTIMEOUT=15"},
      {"Function=COM_MODE", 1, "COM_MODE="},
      {"Function=COMMAND_FORMAT", 1, "COMMAND_FORMAT=Z3R"},
      {"Function=SOCKETS_IP", 1, "SOCKETS_IP=192.168.0.254"},
      {"Function=SOCKETS_PORT", 1, "SOCKETS_PORT=11000"},
      {"Function=VIRTUAL_PORT", 1, "VIRTUAL_PORT=0"},
      {"Function=COMMAND_EXECUTION_TIME", 1, "COMMAND_EXECUTION_TIME=0"},
      {"Function=USB_GETDEVICEDESCRIPTOR", 1, "Descriptor="},
      {"Function=PORT_POLLING", 1, "PolledData="},
      {"Function=USB_SHUTDOWN", 1, ""},
      {"Function=USB_SETUPMODEM", -1, ""},
      {"Function=USB_FLASHFILE|PathFile=/tmp/x.bin", 1, ""},
      {"Function=USB_GETINTERFACEHANDLE|DoRetry=maybe", 0, ""},
      {"Function=USB_GETINTERFACEHANDLE", 0, ""},
      {"Function=USB_GETINTERFACEHANDLE|DoRetry=true|SkipLoop=1", -1, ""},
      {"Function=SETCOMMMODE|Mode=BEGINTCSTOHS", 1, ""},
      {"Function=SETCOMMMODE|Mode=nonsense", 0, ""},
      {"Function=CLOSECOMPORT", 0, ""},
      {"Function=SETCMDTIMEOUT|TimeOut=3", 1, ""},
      {"Function=SETCOMMANDFORMAT|Format=Z3R05", 1, ""},
      {"Function=SETTALVIXLOGGINGMODE|LogMode=whatever", 1, ""},
      {"Function=SETUSBANYWINDOWSTATE|Mode=&H10", 1, ""},
      {"Function=SETSOCKETSINFO|IP=10.0.0.1|Port=1234", 1, ""},
      // The dispatcher's own exits.
      {"Function=TESTCMD|HexIn=00", -3, "Cmd parameter not specified in StringIn"},
      {"Function=TESTCMD|Cmd=VERSION", -4, "WritePort parameter not specified in StringIn"},
      {"Function=TESTCMD|Cmd=VERSION|WritePort= ", -4,
       "WritePort parameter not specified in StringIn"},
      {"Function=NO_SUCH", -1, "Unknown or unsupported function"},
      {"Function=KELBRANTEST2", -1, "Unknown or unsupported function"},
      {"Log=NO", -2, "Function not specified in input string"},
      {"", -2, "Function not specified in input string"},
      {"Function=  |Cmd=VERSION", -2, "Function not specified in input string"},
      // The first "Function" item wins; text after a second "=" is not part
      // of the keyword.
      {"Function=KELBRANTEST|Function=NO_SUCH", 1, "KELBRANTEST=BECAUSEWEWANTTO"},
      {"Function=TVXVERSION=X", 1, "TVXVERS=5.7.1"},
  };
  // Each case gets a new thread and a new CommZ3R, so no setting made by one case, such as the
  // command format, reaches the next.
  for (const auto& c : cases) {
    onFreshThread([&] {
      talvix::CommZ3R comm;
      const Answer a = call(comm, c.in);
      EXPECT_EQ(a.result, c.result) << c.in;
      EXPECT_EQ(a.out, c.out) << c.in;
      // No case carries Log=YES, and every case must end with logging off.
      EXPECT_FALSE(comm.state().bLogging) << c.in;
    });
  }
  // Since no call asked for a log, none may have created the file.
  EXPECT_FALSE(fs::exists(logPath())) << "nothing asked for a log";
}

TEST_F(FunctionInterface, SettersReachTheSharedStateAndReadBack) {
  onFreshThread([&] {
    talvix::CommZ3R comm;
    // TimeOut accepts fractions and &H hex: 2.5 reads back as 2.5, and &H10 as 16.
    EXPECT_EQ(call(comm, "Function=SETCMDTIMEOUT|TimeOut=2.5").result, 1);
    EXPECT_EQ(call(comm, "Function=COM_CMDTIMEOUT").out, "COM_CMDTIMEOUT=2.5");
    EXPECT_EQ(call(comm, "Function=SETCMDTIMEOUT|TimeOut=&H10").result, 1);
    EXPECT_EQ(call(comm, "Function=COM_CMDTIMEOUT").out, "COM_CMDTIMEOUT=16");

    // Port text is trimmed before it is read: " &H2AF9 " gives 0x2AF9 = 11001.
    EXPECT_EQ(call(comm, "Function=SETSOCKETSINFO|IP=10.0.0.1|Port= &H2AF9 ").result, 1);
    EXPECT_EQ(call(comm, "Function=SOCKETS_IP").out, "SOCKETS_IP=10.0.0.1");
    EXPECT_EQ(call(comm, "Function=SOCKETS_PORT").out, "SOCKETS_PORT=11001");
    // A strict number rounds halves to even.
    EXPECT_EQ(call(comm, "Function=SETSOCKETSINFO|IP=10.0.0.2|Port=2.5").result, 1);
    EXPECT_EQ(comm.state().lngSocketsPort, 2);

    EXPECT_EQ(call(comm, "Function=SETCOMMANDFORMAT|Format=Z3R05").result, 1);
    EXPECT_EQ(call(comm, "Function=COMMAND_FORMAT").out, "COMMAND_FORMAT=Z3R05");
    EXPECT_EQ(call(comm, "Function=SETUSBANYWINDOWSTATE|Mode=-3").result, 1);
    // A negative mode is stored as given.
    EXPECT_EQ(comm.state().intUsbAnyState, -3);

    // A port number that is no number passes port 0: the port is only
    // closed, without a message, and the empty mode becomes the serial one.
    EXPECT_EQ(call(comm, "Function=SETUPCOMPORT|PortNumber=abc|BaudRate=9600").result, 0);
    EXPECT_EQ(call(comm, "Function=COM_MODE").out, "COM_MODE=RS232");
    EXPECT_TRUE(notifier->messages().empty());

    EXPECT_EQ(call(comm, "Function=SETCOMMMODE|Mode=BEGINTCSTOHS").result, 1);
    // BEGINTCSTOHS stores the current mode, RS232 from SETUPCOMPORT above, in strSavedMode. After
    // ENDTCSTOHS the mode reads RS232 again.
    EXPECT_EQ(comm.state().strSavedMode, "RS232");
    EXPECT_EQ(call(comm, "Function=SETCOMMMODE|Mode=ENDTCSTOHS").result, 1);
    EXPECT_EQ(call(comm, "Function=COM_MODE").out, "COM_MODE=RS232");
  });
}

TEST_F(FunctionInterface, TestCommandAnswersAndItsOwnFailureCodes) {
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string hexOut, frame, returned;
    // A direct TESTCMD with writePort false only builds the VERSION frame; that frame is kept to
    // compare with what the keyword path reports.
    ASSERT_EQ(comm.TESTCMD("VERSION", "FFFF", hexOut, frame, returned, false), 1);

    // Any WritePort other than TRUE only builds the frame.
    for (const char* writePort : {"no", "FALSE", "1", "yes"}) {
      const Answer a = call(
          comm, std::string("Function=TESTCMD|Cmd=VERSION|HexIn=FFFF|WritePort=") + writePort);
      EXPECT_EQ(a.result, 1) << writePort;
      EXPECT_EQ(a.out, "Cmd=VERSION|HexIn=FFFF|HexOut=|FullSendData=" + frame + "|FullReturnData=")
          << writePort;
    }
    // The command's own -100 and -4 come with the answer, which tells them
    // apart from the dispatcher's codes.
    Answer missing = call(comm, "Function=TESTCMD|Cmd=NOPE|HexIn=00|WritePort=false");
    // -100 is the command's own code for a name the table lacks. The answer still echoes Cmd and
    // HexIn and carries the message as FullReturnData.
    EXPECT_EQ(missing.result, -100);
    EXPECT_EQ(missing.out,
              "Cmd=NOPE|HexIn=00|HexOut=|FullSendData=|FullReturnData=Command not found in "
              "supported command list");
    // Sent with no transport: nothing comes back and the reply check fails.
    Answer sent = call(comm, "function=testcmd|cmd=version|writeport=true");
    // The keyword and item names match whatever their case, and Cmd is echoed as it was given.
    // Only the first 12 hex characters of the frame are compared.
    EXPECT_EQ(sent.result, -4);
    EXPECT_EQ(sent.out.rfind("Cmd=version|HexIn=|HexOut=|FullSendData=" + frame.substr(0, 12), 0),
              0u)
        << sent.out;
  });
}

TEST_F(FunctionInterface, LogLinesOfEachKindOfCall) {
  onFreshThread([&] {
    talvix::CommZ3R comm;
    // A call with Log=YES but no Function logs its input and the -2 message, and leaves logging
    // switched on.
    EXPECT_EQ(call(comm, "Log=YES").result, -2);
    EXPECT_EQ(log(),
              "\r\nFunctionInterface called with StringIn = Log=YES\r\n"
              "Function not specified in input string\r\n");
    // Once the call returns, no descriptor of this process still points at the log.
    EXPECT_EQ(openHandlesOn(logPath()), 0);
    EXPECT_TRUE(comm.state().bLogging);

    // Removing the file lets the next comparison see only the lines of the three calls that
    // follow.
    fs::remove(logPath());
    EXPECT_EQ(call(comm, "Function=KELBRANTEST|Log=yes").result, 1);
    EXPECT_EQ(call(comm, "Log=Yes|Function=NO_SUCH").result, -1);
    EXPECT_EQ(call(comm, "Log=YES|Function=TESTCMD|HexIn=00").result, -3);
    // The Log item is honoured before or after Function and whatever its case. The -1 exit logs
    // its message, return value and output, while the -3 exit of TESTCMD logs nothing after its
    // Calling Function line.
    EXPECT_EQ(log(),
              "\r\nFunctionInterface called with StringIn = Function=KELBRANTEST|Log=yes\r\n"
              "Calling Function: KELBRANTEST\r\n"
              "Function return value: 1\r\n"
              "StringOut value: KELBRANTEST=BECAUSEWEWANTTO\r\n"
              "\r\nFunctionInterface called with StringIn = Log=Yes|Function=NO_SUCH\r\n"
              "Calling Function: NO_SUCH\r\n"
              "Unknown or unsupported function\r\n"
              "Function return value: -1\r\n"
              "StringOut value: Unknown or unsupported function\r\n"
              "\r\nFunctionInterface called with StringIn = Log=YES|Function=TESTCMD|HexIn=00\r\n"
              "Calling Function: TESTCMD\r\n");
    EXPECT_EQ(openHandlesOn(logPath()), 0);
  });
}

TEST_F(FunctionInterface, ACommandWritesIntoTheLogTheCallHolds) {
  onFreshThread([&] {
    talvix::CommZ3R comm;
    // With Log=YES and no transport, the driver writes its own lines into the log the call opened,
    // between the call's opening and closing lines.
    const Answer a = call(comm, "Function=TESTCMD|Cmd=VERSION|WritePort=TRUE|Log=YES");
    EXPECT_EQ(a.result, -4);
    const auto lines = linesOf(log());
    // At least 8 lines: the call's three opening lines, the driver's blank line, at least two
    // driver lines, and the call's two closing lines.
    ASSERT_GE(lines.size(), 8u) << log();
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1],
              "FunctionInterface called with StringIn = "
              "Function=TESTCMD|Cmd=VERSION|WritePort=TRUE|Log=YES");
    EXPECT_EQ(lines[2], "Calling Function: TESTCMD");
    EXPECT_EQ(lines[3], "") << "the driver's opening line";
    std::size_t sends = 0;
    // Every line between the driver's blank line and the closing pair holds the driver's
    // double-space indent, and exactly one of them is the SendUSB line.
    for (std::size_t i = 4; i + 2 < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("  "), std::string::npos) << "a driver line: " << lines[i];
      if (lines[i].find("  About to call SendUSB with ") != std::string::npos) ++sends;
    }
    EXPECT_EQ(sends, 1u);
    EXPECT_EQ(lines[lines.size() - 2], "Function return value: -4");
    EXPECT_EQ(lines.back(), "StringOut value: " + a.out);
    EXPECT_EQ(openHandlesOn(logPath()), 0);
  });
}

TEST_F(FunctionInterface, TheLogItemSwitchesLoggingOnEveryCall) {
  onFreshThread([&] {
    talvix::CommZ3R comm;
    // Switched on by the keyword, not by a Log item: the call itself logs
    // nothing and logging stays on for later commands.
    EXPECT_EQ(call(comm, "Function=SETTALVIXLOGGINGMODE|LogMode=ENABLED").result, 1);
    EXPECT_TRUE(comm.state().bLogging);
    EXPECT_FALSE(fs::exists(logPath()));

    // Any later call without Log=YES switches it off again.
    EXPECT_EQ(call(comm, "Function=COM_MODE").result, 1);
    EXPECT_FALSE(comm.state().bLogging);

    // SetTalvixLoggingMode is called directly here; an explicit Log=NO then switches logging off
    // just as an absent Log item does.
    comm.SetTalvixLoggingMode("ENABLED");
    EXPECT_EQ(call(comm, "Function=COM_MODE|Log=NO").result, 1);
    EXPECT_FALSE(comm.state().bLogging);

    // Switched off during a logged call: the call still writes its closing
    // lines and closes its log.
    EXPECT_EQ(call(comm, "Log=YES|Function=SETTALVIXLOGGINGMODE|LogMode=DISABLED").result, 1);
    EXPECT_FALSE(comm.state().bLogging);
    const auto lines = linesOf(log());
    // The five lines are: blank, opening, Calling Function, return value and StringOut. The
    // keyword answers with an empty output.
    ASSERT_EQ(lines.size(), 5u) << log();
    EXPECT_EQ(lines[3], "Function return value: 1");
    EXPECT_EQ(lines[4], "StringOut value: ");
    EXPECT_EQ(openHandlesOn(logPath()), 0);
  });
}

TEST_F(FunctionInterface, ALogThatCannotBeOpenedFailsTheCallBeforeTheKeyword) {
  // Even root cannot make a file inside a plain file.
  folder.write("plain-file", "");
  // Moves the library folder below a plain file. With Log=YES the call then raises
  // kPathFileAccessError before SETCOMMANDFORMAT runs, so the format stays Z3R and out is never
  // written.
  talvix::setLibraryFolderForTesting(folder.path() / "plain-file" / "bin");
  onFreshThread([&] {
    talvix::CommZ3R comm;
    std::string out = "untouched";
    EXPECT_EQ(errorOf(comm, "Function=SETCOMMANDFORMAT|Format=Z3R05|Log=YES", out),
              fi::kPathFileAccessError);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(comm.Command_Format(), "Z3R");
    // Without logging the same folder is no obstacle.
    EXPECT_EQ(call(comm, "Function=SETCOMMANDFORMAT|Format=Z3R05").result, 1);
    EXPECT_EQ(comm.Command_Format(), "Z3R05");
  });
}

TEST_F(FunctionInterface, MalformedTextsAndBadNumbersRaiseTheirErrors) {
  struct ErrorCase {
    const char* in;
    int32_t error;
  };
  // The expected numbers are 9 for an empty item, 13 for a numeric argument that is missing or not
  // a number, 6 for a value past its type's range, and a member's own number passed through.
  const ErrorCase cases[] = {
      // An empty item before the "Log" item (or in place of it).
      {"Function=KELBRANTEST||", 9},
      {"Function=TESTCMD|Cmd=VERSION||WritePort=TRUE", 9},
      {"Log|Function=KELBRANTEST", 9},
      // An empty item behind the keyword's own arguments.
      {"Log=NO|Function=TESTCMD||Cmd=VERSION", 9},
      {"Log=NO|Function=SETSOCKETSINFO|IP=1.2.3.4|Port=", 13},
      {"Log=NO|Function=SETSOCKETSINFO|IP=1.2.3.4|Port=12ab", 13},
      {"Log=NO|Function=SETSOCKETSINFO|IP=1.2.3.4", 13},
      {"Log=NO|Function=SETUSBANYWINDOWSTATE|Mode=", 13},
      {"Log=NO|Function=SETUSBANYWINDOWSTATE|Mode=40000", 6},
      {"Log=NO|Function=SETUPCOMPORT|PortNumber=3E9", 6},
      {"Log=NO|Function=SETUPCOMPORT|PortNumber=&H123456789", 6},
      {"Log=NO|Function=SETCMDTIMEOUT|TimeOut=1E39", 6},
      {"Log=NO|Function=USB_GETINTERFACEHANDLE|DoRetry=maybe|SkipLoop=&H10000", 6},
      // A member's own error passes through: no port is open here.
      {"Log=NO|Function=COM_DSRSTATE", 8018},
      {"Log=YES|Function=SETSOCKETSINFO|IP=1.2.3.4|Port=x", 13},
  };
  for (const auto& c : cases) {
    onFreshThread([&] {
      talvix::CommZ3R comm;
      std::string out = "untouched";
      // Each failing call must leave out as seeded, store nothing (the default sockets IP stays),
      // and leave no descriptor open on the log.
      EXPECT_EQ(errorOf(comm, c.in, out), c.error) << c.in;
      EXPECT_EQ(out, "untouched") << c.in;
      EXPECT_EQ(comm.Sockets_IP(), "192.168.0.254") << "nothing stored: " << c.in;
      EXPECT_EQ(openHandlesOn(logPath()), 0) << c.in;
    });
  }
  // The logged failing call wrote its opening lines and nothing after the
  // keyword.
  EXPECT_EQ(log(),
            "\r\nFunctionInterface called with StringIn = "
            "Log=YES|Function=SETSOCKETSINFO|IP=1.2.3.4|Port=x\r\n"
            "Calling Function: SETSOCKETSINFO\r\n");
}

TEST_F(FunctionInterface, LateBoundCallsSeeBothMembersInTypeLibraryOrder) {
  onFreshThread([&] {
    talvix::CommZ3R comm;
    // Late-bound invoke takes its arguments as Variants; the second one is the output argument and
    // comes back written.
    std::vector<automation::Variant> args{automation::Variant("Function=KELBRANTEST"),
                                          automation::Variant("")};
    // The member name matches whatever its case: "functioninterface" finds FunctionInterface.
    EXPECT_EQ(automation::invoke(comm, "functioninterface", args),
              automation::Variant(int32_t{1}));
    EXPECT_EQ(args[1], automation::Variant("KELBRANTEST=BECAUSEWEWANTTO"));

    // Without a failing call the output argument is written back; with one
    // it keeps the caller's value.
    std::vector<automation::Variant> bad{automation::Variant("Function=X||"),
                                         automation::Variant("keep")};
    EXPECT_THROW(automation::invoke(comm, "FunctionInterface", bad), automation::AutomationError);
    EXPECT_EQ(bad[1], automation::Variant("keep"));

    std::vector<std::string> names;
    for (const auto& m : comm.classInfo().members()) names.push_back(m.name);
    auto after = [&](const std::string& name) {
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == name) return names[i + 1];
      }
      return std::string("<none>");
    };
    EXPECT_EQ(after("Port_Polling"), "FunctionInterface");
    EXPECT_EQ(after("FunctionInterface"), "SetSocketsInfo");
    EXPECT_EQ(after("SerialSpyLogging"), "Initialize");
    EXPECT_EQ(after("Initialize"), "SetScriptBufferState");
  });
}

TEST(FunctionInterfaceNumbers, LenientReading) {
  struct Case {
    const char* text;
    double value;
  };
  // Spaces, tabs and newlines inside the digits are skipped, reading stops at the first other
  // character, and D works as an exponent letter. &H and &O values within 16 bits read as signed,
  // so &HFFFF gives -1 and &H8000 gives -32768, while &H10000 stays 65536.
  const Case cases[] = {
      {"", 0},           {"abc", 0},        {" 1 2 ", 12},     {"\t-3.5e1x", -35},
      {"1\n0", 10},      {"2.5", 2.5},      {".5", 0.5},       {"+7", 7},
      {"--1", 0},        {"1E", 1},         {"1e+", 1},        {"1D2", 100},
      {"1.2.3", 1.2},    {"&HFFFF", -1},    {"&hff", 255},     {"&H8000", -32768},
      {"&H10000", 65536}, {"&HFFFFFFFF", -1}, {"&H", 0},         {"&Hzz", 0},
      {"&O17", 15},      {"&o177777", -1},  {"&O9", 0},        {"&X1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fi::lenientNumber(c.text), c.value) << c.text;
  }
  // lenientInt32 rounds halves to even: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2.
  EXPECT_EQ(fi::lenientInt32("2.5"), 2);
  EXPECT_EQ(fi::lenientInt32("3.5"), 4);
  EXPECT_EQ(fi::lenientInt32("-2.5"), -2);
  EXPECT_EQ(fi::lenientInt16("&HFFFF"), -1);
  EXPECT_FLOAT_EQ(fi::lenientSingle("2.5"), 2.5f);

  // Error 6 is raised for hex past 32 bits, for 1E400 and a 400-digit number, and for results past
  // the target type: 40000 for 16 bits, 2147483648 for 32 bits and 1E39 for a single.
  EXPECT_EQ(automationErrorOf([] { fi::lenientNumber("&H100000000"); }), 6);
  EXPECT_EQ(automationErrorOf([] { fi::lenientNumber("1E400"); }), 6);
  EXPECT_EQ(automationErrorOf([] { fi::lenientNumber(std::string(400, '9')); }), 6);
  EXPECT_EQ(automationErrorOf([] { fi::lenientInt16("40000"); }), 6);
  EXPECT_EQ(automationErrorOf([] { fi::lenientInt32("2147483648"); }), 6);
  EXPECT_EQ(automationErrorOf([] { fi::lenientSingle("1E39"); }), 6);
}

TEST(FunctionInterfaceNumbers, StrictReading) {
  // The strict reading trims surrounding spaces and accepts &H and fractions. It refuses empty
  // text, trailing characters, bad hex digits and inner spaces with 13, where the lenient reading
  // took " 1 2 " as 12.
  EXPECT_EQ(fi::strictInt32("  &H10 "), 16);
  EXPECT_EQ(fi::strictInt32("2.5"), 2);
  EXPECT_EQ(fi::strictInt32("-7"), -7);
  for (const char* bad : {"", "  ", "1x", "&HZ", "1 2"}) {
    EXPECT_EQ(automationErrorOf([&] { fi::strictInt32(bad); }), 13) << "\"" << bad << "\"";
  }
  // 3000000000 is past the signed 32-bit range, so the strict reading raises 6 rather than 13.
  EXPECT_EQ(automationErrorOf([] { fi::strictInt32("3000000000"); }), 6);
}
