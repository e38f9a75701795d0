// The diagnostic test-command driver: command types, frames built without
// sending, the capture cut, and whole exchanges over the serial line against
// the scripted far end (a manual clock lets time-outs pass at once).
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classes/comm_qc.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/fake_line.h"
#include "qc/driver.h"
#include "state/global_module_vars.h"
#include "state/text.h"
#include "fake_serial_fixture.h"
#include "talvix_test_support.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"
#include "state/status.h"

using namespace std::chrono_literals;
namespace serial = corvel::serial;
namespace qc = talvix::qc;
using talvix::GlobalModuleVars;
using talvix::testing::onFreshThread;
using talvix::testing::Outcome;
using talvix::testing::ProgramFolder;

namespace {

const auto caseName = [](const auto& p) { return p.param.name; };

// Runs the driver with the spy switch off. The three out texts are first set to "before", so an
// expected "" shows that the driver cleared a text and did not just leave it alone.
Outcome runQC(GlobalModuleVars& g, const std::string& cmd, const std::string& hexIn,
              bool writePort) {
  Outcome o{};
  o.hexOut = o.sent = o.returned = "before";
  o.status = qc::TESTCMD(g, false, cmd, hexIn, o.hexOut, o.sent, o.returned, writePort);
  return o;
}

// The lines of a log with each line's time stamp ("YYYY-MM-DD hh:mm:ss")
// taken off; an empty line stays empty.
std::vector<std::string> logLines(const std::string& log) {
  // Splits on "\r\n" and drops any text after the last one. The first 19 characters are the length
  // of the stamp; a shorter line is kept whole. The expected lines in these tests begin with two
  // spaces, so the stamp runs straight into them.
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end = log.find("\r\n"); end != std::string::npos;
       end = log.find("\r\n", from)) {
    const std::string line = log.substr(from, end - from);
    lines.push_back(line.size() >= 19 ? line.substr(19) : line);
    from = end + 2;
  }
  return lines;
}

// Holds the name and data given to commandKind, with the type and the unframed text expected back.
struct KindCase {
  std::string name;
  std::string cmd;
  std::string hexIn;
  std::string type;
  std::string unframed;
};

class CommandTypes : public testing::TestWithParam<KindCase> {};

TEST_P(CommandTypes, TypeAndWhatGoesOutUnframed) {
  const auto& c = GetParam();
  // The opcode passed is always "4B". The DIAGMODE rows expect "4B" back, so the unframed text
  // there is the opcode, while the AT row expects the data itself.
  const qc::CommandKind kind = qc::commandKind(c.cmd, "4B", c.hexIn);
  EXPECT_EQ(kind.type, c.type);
  EXPECT_EQ(kind.unframed, c.unframed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTypes,
    testing::Values(KindCase{"PlainNameIsNormal", "STATUS", "0100", "NORMAL", ""},
                    KindCase{"RawDataIsRaw", "RAWDATA", "0100", "RAW", ""},
                    KindCase{"RawDataLowerCase", "rawdata", "0100", "RAW", ""},
                    KindCase{"RawDataWinsOverAtData", "RAWDATA", "41540D", "RAW", ""},
                    KindCase{"DiagModeSendsOpcode", "DIAGMODE", "FFFF", "DIAGMODE", "4B"},
                    KindCase{"DiagModeLowerCase", "diagmode", "", "DIAGMODE", "4B"},
                    // AT data under another name goes out as it is, never as
                    // an empty text.
                    KindCase{"AtDataSentAsItIs", "STATUS", "41540D", "DIAGMODE", "41540D"},
                    KindCase{"ShortAtPrefixIsNotAt", "STATUS", "415", "NORMAL", ""}),
    caseName);

// Holds the command and data, the status expected, and the FullSendData text expected when the
// port is not written.
struct FrameCase {
  std::string name;
  std::string cmd;
  std::string hexIn;
  int16_t status;
  std::string sent;
};

class FramesNotSent : public testing::TestWithParam<FrameCase> {};

TEST_P(FramesNotSent, FullSendData) {
  const auto& c = GetParam();
  onFreshThread([&](GlobalModuleVars& g) {
    // The names map to opcodes. DIAGMODE maps to "41540D" here, and its case expects "41540D" to
    // be sent, which is the table's opcode and not its data "FFFF".
    g.CommandTableQC = {{"STATUS", "4B"}, {"DIAGMODE", "41540D"}, {"RAWDATA", "4B"}};
    // The exec time is set to a known value, so a run that only builds the frame can be shown to
    // leave it unchanged. The command class is checked to be 2 after each call.
    const float before = g.sngCmdExecTime = 1.25f;
    const Outcome o = runQC(g, c.cmd, c.hexIn, false);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(o.hexOut, "");
    EXPECT_EQ(g.sngCmdExecTime, before);
    EXPECT_EQ(g.intCmdClass, 2);
  });
}

// A frame is opcode, data, two check bytes and the 7E flag, e.g. 4B 0100 C4F0 7E. The check is
// taken over the unescaped bytes, and then 7D becomes 7D5D and 7E becomes 7D5E. So 7D00 gives 4B
// 7D5D 00 A0A9 7E. An OPCODE item replaces the table opcode: 0C with no data gives 0C 143A 7E.
INSTANTIATE_TEST_SUITE_P(
    Table, FramesNotSent,
    testing::Values(FrameCase{"TableOpcode", "STATUS", "0100", 1, "4B0100C4F07E"},
                    FrameCase{"EscapesDataAndFcsTogether", "STATUS", "7D00", 1,
                              "4B7D5D00A0A97E"},
                    FrameCase{"LowerCaseDataIsEscapedToo", "STATUS", "7e00", 1, "4B7D5E00C8837E"},
                    FrameCase{"OpcodeItemWins", "STATUS|OPCODE=0C", "", 1, "0C143A7E"},
                    FrameCase{"RawIsFramedAlike", "RAWDATA", "0100", 1, "4B0100C4F07E"},
                    FrameCase{"DiagModeUnframed", "DIAGMODE", "FFFF", 1, "41540D"},
                    FrameCase{"AtDataUnframed", "STATUS", "41540D", 1, "41540D"}),
    caseName);

// The table has no NOSUCH entry, so nothing is framed. FullSendData and the hex result both come
// back empty, and the returned text is the fixed message.
TEST(FramesNotSentMore, UnknownNameGivesMinus100AndTheText) {
  onFreshThread([](GlobalModuleVars& g) {
    g.CommandTableQC = {{"STATUS", "4B"}};
    const Outcome o = runQC(g, "NOSUCH", "0100", false);
    EXPECT_EQ(o.status, -100);
    EXPECT_EQ(o.returned, "Command not found in supported command list");
    EXPECT_EQ(o.sent, "");
    EXPECT_EQ(o.hexOut, "");
    // A malformed OPCODE item is the same failure.
    EXPECT_EQ(runQC(g, "STATUS||OPCODE=4B", "", false).status, -100);
  });
}

// Each call adds its command, its data and the frame it built, separated by bars. An empty data
// text shows as two bars together.
TEST(FramesNotSentMore, ScriptBufferRecordsEachCall) {
  onFreshThread([](GlobalModuleVars& g) {
    g.CommandTableQC = {{"STATUS", "4B"}};
    g.bScriptBufferState = true;
    const Outcome first = runQC(g, "STATUS", "0100", false);
    const Outcome second = runQC(g, "STATUS|OPCODE=0C", "", false);
    EXPECT_EQ(g.strScriptBuffer,
              "STATUS|0100|" + first.sent + "|STATUS|OPCODE=0C||" + second.sent);
  });
}

// The folder is made outside the worker thread and read only after that thread has ended, so the
// whole log has been written. The lower-case opcode and data show up in upper case in the log.
// Because the port is not written, the log stops after the escaping step.
TEST(FramesNotSentMore, LogHoldsTheFrameLines) {
  ProgramFolder folder;
  onFreshThread([](GlobalModuleVars& g) {
    g.bLogging = true;
    runQC(g, "X|OPCODE=4b", "7d00", false);
  });
  EXPECT_EQ(logLines(folder.read("TalvixLogQC.txt")),
            (std::vector<std::string>{"", "  About to call CalculateCRC with  4B7D00",
                                      "  About to call Convert_To_Escape with  4B7D00A0A9"}));
}

// Holds a reply, the echo byte to look for, and the text expected after the cut.
struct CutCase {
  std::string name;
  std::string reply;
  std::string echo;
  std::string cut;
};

class CaptureCut : public testing::TestWithParam<CutCase> {};

// The cut keeps the text from the first echo byte that starts at an even digit offset, through the
// first 7E after it that also starts at an even offset. If either one is missing, the reply is
// returned whole.
TEST_P(CaptureCut, FromEchoThroughFlag) {
  EXPECT_EQ(qc::cutToEcho(GetParam().reply, GetParam().echo), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureCut,
    testing::Values(CutCase{"LeadingAndTrailingBytes", "0102" "4B0100C4F07E" "AABB", "4B",
                            "4B0100C4F07E"},
                    CutCase{"NoEchoStaysWhole", "0C01007E", "4B", "0C01007E"},
                    CutCase{"NoFlagAfterEchoStaysWhole", "7E004B01", "4B", "7E004B01"},
                    // Digits of the echo and the flag across byte boundaries
                    // are no match: 04 B0 and 07 E0 are other bytes.
                    CutCase{"EchoAcrossBytesPassedOver", "04B0" "4B0100C4F07E", "4B",
                            "4B0100C4F07E"},
                    CutCase{"FlagAcrossBytesPassedOver", "4B07E07E", "4B", "4B07E07E"},
                    CutCase{"EmptyReply", "", "4B", ""}),
    caseName);

// Whole exchanges over the serial line against the scripted far end.
class QCSerialExchange : public talvix::testing::FakeSerialTest {
 protected:
  // Selects the serial transport and opens port 3 at 115200; both calls must return 1 before any
  // exchange.
  void openSerial(GlobalModuleVars& g) {
    ASSERT_EQ(talvix::SetTransportMode(g, "RS232"), 1);
    int32_t port = 3;
    int32_t baud = 115200;
    ASSERT_EQ(talvix::SetupSerialPort(g, port, baud), 1);
    g.sngCmdTimeout = 2;
  }
  // The far end answers every write with `reply` (hex), or stays silent for "".
  void answerWith(std::string reply) {
    // Each write is logged as hex in written. The reply's digit pairs then arrive as bytes 1 ms
    // later. The reply is captured by value so the handler can outlive this call, and a lone final
    // digit is ignored by the i + 1 bound.
    backend->peer().onWrite = [this, reply](serial::FakePeer& p, std::string_view block) {
      written.push_back(talvix::text::hexOfBytes(block));
      if (reply.empty()) return;
      std::string bytes;
      for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16));
      }
      p.arrive(bytes, 1ms);
    };
  }

  // The program folder that the driver writes TalvixLogQC.txt into.
  ProgramFolder folder;
  // Holds the hex of every block the driver wrote, in order.
  std::vector<std::string> written;
};

// Holds one exchange: command, data, the far end's reply, the capture switch, and the status, hex
// result and returned text expected.
struct ExchangeCase {
  std::string name;
  std::string cmd;
  std::string hexIn;
  std::string reply;  // "" for a silent far end
  bool capture;
  int16_t status;
  std::string hexOut;
  std::string returned;
};

class QCSerialCases : public QCSerialExchange,
                      public testing::WithParamInterface<ExchangeCase> {};

TEST_P(QCSerialCases, ResultDataAndReply) {
  const auto& c = GetParam();
  answerWith(c.reply);
  onFreshThread([&](GlobalModuleVars& g) {
    openSerial(g);
    // Capturing is on when clearing is off. With capture on, the received text must also be left
    // whole in strTempBuffer.
    g.bClearBufferState = !c.capture;
    const Outcome o = runQC(g, c.cmd, c.hexIn, true);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.hexOut, c.hexOut);
    EXPECT_EQ(o.returned, c.returned);
    EXPECT_EQ(g.strCmdFamily, "QC");
    if (c.capture) {
      EXPECT_EQ(g.strTempBuffer, c.reply);
    }
  });
  // Checked after the worker thread has ended: each exchange writes exactly one block.
  ASSERT_EQ(written.size(), 1u);
}

// The frame the driver builds for opcode 4B with data 0100; the far end echoes it back as the good
// reply.
const std::string kGood = "4B0100C4F07E";

// A good reply gives 8 and the data between opcode and check bytes. A leading 13 byte gives -4
// with no data. A bad check byte still gives back everything before the check bytes and flag. A
// lone flag gives -999. With capture off, leading bytes stay in front and fail the check.
INSTANTIATE_TEST_SUITE_P(
    Table, QCSerialCases,
    testing::Values(
        ExchangeCase{"GoodReply", "X|OPCODE=4B", "0100", kGood, false, 8, "0100", kGood},
        ExchangeCase{"ErrorByte", "X|OPCODE=4B", "0100", "134B0100BA2C7E", false, -4, "",
                     "134B0100BA2C7E"},
        ExchangeCase{"BadFcs", "X|OPCODE=4B", "0100", "4B0100C4F17E", false, -4, "4B0100",
                     "4B0100C4F17E"},
        ExchangeCase{"NoAnswer", "X|OPCODE=4B", "0100", "", false, -3, "", ""},
        // Too short for its checks: the defined failure, not a read past it.
        ExchangeCase{"FlagAlone", "X|OPCODE=4B", "0100", "7E", false, -999, "", "7E"},
        ExchangeCase{"CaptureCutsToTheEcho", "X|OPCODE=4B", "0100", "0102" + kGood + "AABB", true,
                     8, "0100", kGood},
        ExchangeCase{"CaptureCutAtByteBoundary", "X|OPCODE=4B", "0100", "04B0" + kGood, true, 8,
                     "0100", kGood},
        ExchangeCase{"CaptureOffValidatesWhole", "X|OPCODE=4B", "0100", "0102" + kGood, false, -4,
                     "01024B0100", "0102" + kGood},
        ExchangeCase{"AtUnderAnotherNameGoesOut", "X|OPCODE=4B", "41540D", "41540D0D0A4F4B0D0A",
                     false, 8, "", "41540D0D0A4F4B0D0A"}),
    caseName);

// The whole text received is checked: a reply goes on until the line falls
// quiet, so stray bytes a few milliseconds after the frame fail the check
// (with capturing on, the cut to the echo takes the frame out of them). A
// pause inside a frame does not end it, and bytes after the line fell quiet
// are left on the line for the next flush.
TEST_F(QCSerialExchange, TheWholeTextReceivedIsChecked) {
  // Each case gives the bytes the far end sends after the frame, and how long after. It also gives
  // the status and returned text, and what the capture buffer holds after a later flush.
  struct Case {
    const char* name;
    bool capture;
    std::string more;  // bytes after the frame
    corvel::clock::Duration moreAfter;
    int16_t status;
    std::string returned;
    std::string captured;  // the capture buffer after the next flush
  } cases[] = {
      {"stray bytes 5 ms after the frame", false, "\x0D\x0E", 5ms, -4, kGood + "0D0E", ""},
      {"the same, capturing", true, "\x0D\x0E", 5ms, 8, kGood, kGood + "0D0E"},
      {"a second frame 3 ms after the first", false, std::string("\x4B\x01\x00\xC4\xF0\x7E", 6), 3ms, -4,
       kGood + kGood, ""},
      {"bytes after the line fell quiet", true, "\x0D\x0E", 2s, 8, kGood, kGood + "0D0E"},
  };
  for (const auto& c : cases) {
    // The handler captures the case by reference; that works because each case is used up before
    // the loop moves on. The frame arrives in two pieces 4 ms apart, and the extra bytes come 5 ms
    // plus the case's delay after the write.
    backend->peer().onWrite = [&](serial::FakePeer& p, std::string_view) {
      p.arrive(std::string("\x4B\x01", 2), 1ms);
      p.arrive(std::string("\x00\xC4\xF0\x7E", 4), 5ms);  // a pause inside the frame
      p.arrive(c.more, 5ms + c.moreAfter);
    };
    onFreshThread([&](GlobalModuleVars& g) {
      openSerial(g);
      g.bClearBufferState = !c.capture;
      const Outcome o = runQC(g, "X|OPCODE=4B", "0100", true);
      EXPECT_EQ(o.status, c.status) << c.name;
      EXPECT_EQ(o.returned, c.returned) << c.name;
      // Moving the manual clock 3 s on lets the bytes sent 2 s late arrive. The flush that follows
      // runs with capture on, so in the last case it adds them after the frame already captured.
      clock.advance(3s);
      g.bClearBufferState = false;
      talvix::FlushSerialInput(g);
      EXPECT_EQ(g.strTempBuffer, c.captured) << c.name;
    });
  }
}

// With the switch on, the parent gets four lines: what was sent, what came back, the verdict and a
// line holding one space. The reply 1300 fails the check.
TEST_F(QCSerialExchange, SpyLinesGoToTheParentWhenTheSwitchIsOn) {
  answerWith("1300");
  onFreshThread([&](GlobalModuleVars& g) {
    openSerial(g);
    auto recorder = std::make_shared<talvix::testing::SpyRecorder>();
    g.objParentUtilities = recorder;
    std::string hexOut, sent, returned;
    qc::TESTCMD(g, true, "X|OPCODE=4B", "0100", hexOut, sent, returned, true);
    EXPECT_EQ(recorder->lines,
              (std::vector<std::string>{"Data Sent to Radio: 4B0100C4F07E",
                                        "Data Received from Radio: 1300",
                                        "Command Failed Validation", " "}));
    recorder->lines.clear();
    // Replaces the far end's handler between calls, so the second command gets the good frame
    // back.
    answerWith(kGood);
    qc::TESTCMD(g, true, "X|OPCODE=4B", "0100", hexOut, sent, returned, true);
    EXPECT_EQ(recorder->lines.at(2), "Command Successfully Validated");
    recorder->lines.clear();
    qc::TESTCMD(g, false, "X|OPCODE=4B", "0100", hexOut, sent, returned, true);
    EXPECT_TRUE(recorder->lines.empty());
  });
}

// AT data goes out once, as exactly its own bytes, with no opcode, check bytes or flag.
TEST_F(QCSerialExchange, AtDataIsWrittenAsItsOwnBytes) {
  answerWith("41540D0D0A4F4B0D0A");
  onFreshThread([&](GlobalModuleVars& g) {
    openSerial(g);
    runQC(g, "X|OPCODE=4B", "41540D", true);
  });
  EXPECT_EQ(written, std::vector<std::string>{"41540D"});
}

// The log of status read 4B with data 0100 answered in full.
const std::vector<std::string> kLoggedGoodExchange{
    "",
    "  About to call CalculateCRC with  4B0100",
    "  About to call Convert_To_Escape with  4B0100C4F0",
    "  About to call SendSerial with  4B0100C4F07E",
    "  Status of SendSerial is 2",
    "  About to call ReceiveSerialQC",
    "  Status of ReceiveSerialQC is 3",
    "  About to call ValidateCmdQC with  4B0100C4F07E",
    "  Status of ValidateCmdQC is 8"};

// The log must match line for line: the frame steps, then the send, receive and check steps with
// their statuses.
TEST_F(QCSerialExchange, LogOfAWholeExchange) {
  answerWith(kGood);
  onFreshThread([&](GlobalModuleVars& g) {
    openSerial(g);
    g.bLogging = true;
    EXPECT_EQ(runQC(g, "X|OPCODE=4B", "0100", true).status, 8);
  });
  EXPECT_EQ(logLines(folder.read("TalvixLogQC.txt")), kLoggedGoodExchange);
}

// A silent far end gives -3 and a lone flag gives -999. Only the start of the last failure line is
// checked, because the text after the description label is not fixed here.
TEST_F(QCSerialExchange, LogOfASilentPhoneAndOfAShortReply) {
  answerWith("");
  onFreshThread([&](GlobalModuleVars& g) {
    openSerial(g);
    g.bLogging = true;
    EXPECT_EQ(runQC(g, "X|OPCODE=4B", "0100", true).status, -3);
    answerWith("7E");
    EXPECT_EQ(runQC(g, "X|OPCODE=4B", "0100", true).status, -999);
  });
  const auto lines = logLines(folder.read("TalvixLogQC.txt"));
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  Status of ReceiveSerialQC is -3"));
  EXPECT_TRUE(has("  Data returned from radio "));
  ASSERT_FALSE(lines.empty());
  const std::string failure =
      "  Error occured while sending command 4B with data 0100Error Number Is 5.  Error "
      "Description Is ";
  EXPECT_EQ(lines.back().substr(0, failure.size()), failure);
}

// Another client thread that creates its first object while a logged
// command waits for its reply: that thread's start-up clears the logs of an
// earlier run, not the log this run's command is writing.
TEST_F(QCSerialExchange, AnotherThreadsStartUpLeavesALogUnderWayAlone) {
  answerWith(kGood);
  bool otherStarted = false;
  onFreshThread([&](GlobalModuleVars& g) {
    openSerial(g);
    g.bLogging = true;
    EXPECT_EQ(runQC(g, "X|OPCODE=4B", "0100", true).status, 8);
    // The pump hook runs while the driver waits for its reply. std::exchange lets it start the
    // other thread only once, and the join makes that thread's start-up finish within the wait.
    corvel::messages::setPumpHook([&] {
      if (std::exchange(otherStarted, true)) return;
      std::thread([] { talvix::CommQC::create(); }).join();
    });
    // The first command ran before the hook was set, so a log from this run already exists when
    // the other thread starts.
    EXPECT_EQ(runQC(g, "X|OPCODE=4B", "0100", true).status, 8);
    corvel::messages::setPumpHook({});
  });
  ASSERT_TRUE(otherStarted) << "no window event ran during the wait";
  std::vector<std::string> both = kLoggedGoodExchange;
  both.insert(both.end(), kLoggedGoodExchange.begin(), kLoggedGoodExchange.end());
  const std::filesystem::path log = folder.path() / "TalvixLogQC.txt";
  ASSERT_TRUE(std::filesystem::exists(log)) << "the log was removed";
  EXPECT_EQ(logLines(folder.read("TalvixLogQC.txt")), both);
}

// Text that is not whole hex bytes (a lone final digit, a character that is
// no hex digit) is neither framed nor sent, whatever the type and whether
// or not the port is written: the run-time failure of the driver, with a
// log line that says what is wrong with which text. Nothing half-framed
// comes back in FullSendData either.
TEST_F(QCSerialExchange, TextThatIsNotWholeHexBytesIsRefusedAndTheLogSaysWhy) {
  // Each case gives the command, the data and whether the port is written. It also gives what
  // FullSendData holds afterwards and the description the log line must end with.
  struct Case {
    const char* name;
    const char* cmd;
    const char* hexIn;
    bool writePort;
    const char* sent;  // FullSendData afterwards
    const char* why;   // the failure's description
  } cases[] = {
      {"a lone digit after 01", "X|OPCODE=4B", "010", true, "",
       "Command data must be hex text of whole bytes (even length)"},
      {"the same, not written", "X|OPCODE=4B", "010", false, "",
       "Command data must be hex text of whole bytes (even length)"},
      {"raw", "RAWDATA|OPCODE=4B", "7E0", true, "",
       "Command data must be hex text of whole bytes (even length)"},
      {"an odd opcode with odd data", "X|OPCODE=4B0", "1", true, "",
       "Opcode must be hex text of whole bytes (even length)"},
      {"not hex", "X|OPCODE=4B", "01G2", true, "",
       "Command data contains a character that is not a hex digit"},
      {"AT text with a lone digit", "X|OPCODE=4B", "41540", true, "41540",
       "Text to send must be hex text of whole bytes (even length)"},
  };
  // The far end would answer, but each case expects nothing to be written at all.
  answerWith(kGood);
  for (const auto& c : cases) {
    written.clear();
    onFreshThread([&](GlobalModuleVars& g) {
      openSerial(g);
      g.bLogging = true;
      const Outcome o = runQC(g, c.cmd, c.hexIn, c.writePort);
      EXPECT_EQ(o.status, -999) << c.name;
      EXPECT_EQ(o.sent, c.sent) << c.name;
      EXPECT_EQ(o.returned, "") << c.name;
    });
    // gtest streams the message only when the check fails, so front() is read only when written is
    // not empty.
    EXPECT_TRUE(written.empty()) << c.name << ": " << written.front();
    const auto lines = logLines(folder.read("TalvixLogQC.txt"));
    ASSERT_FALSE(lines.empty()) << c.name;
    // The opcode in the expected line is the text after "=", e.g. "4B0" for the odd-opcode case.
    // The data then follows "with data" with no space before the error number.
    const std::string opcode = std::string(c.cmd).substr(std::string(c.cmd).find('=') + 1);
    EXPECT_EQ(lines.back(), "  Error occured while sending command " + opcode + " with data " +
                                c.hexIn + "Error Number Is 5.  Error Description Is " + c.why)
        << c.name;
  }
}

// The port is never opened, so the send fails with -1. The log stops at the send status and no
// receive is attempted.
TEST_F(QCSerialExchange, ClosedPortFailsTheSendAndReceivesNothing) {
  onFreshThread([&](GlobalModuleVars& g) {
    ASSERT_EQ(talvix::SetTransportMode(g, "RS232"), 1);
    g.bLogging = true;
    const Outcome o = runQC(g, "X|OPCODE=4B", "0100", true);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.returned, "");
  });
  EXPECT_EQ(logLines(folder.read("TalvixLogQC.txt")),
            (std::vector<std::string>{"", "  About to call CalculateCRC with  4B0100",
                                      "  About to call Convert_To_Escape with  4B0100C4F0",
                                      "  About to call SendSerial with  4B0100C4F07E",
                                      "  Status of SendSerial is -1"}));
}

}  // namespace
