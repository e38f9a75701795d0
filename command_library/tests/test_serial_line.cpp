// The serial line driver against the scripted far end: replies whole, split,
// late, garbled, silent and oversized; set-up, DTR pulses and polling. The
// library clock is a manual one, so time-outs pass at once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/fake_line.h"
#include "corvel/serial/serial_control.h"
#include "state/global_module_vars.h"
#include "scripted_serial_seam.h"
#include "talvix_test_support.h"
#include "transports/serial_line.h"
#include "z3r/driver.h"
#include "state/text.h"
#include "state/status.h"

using namespace std::chrono_literals;
namespace automation = corvel::automation;
namespace serial = corvel::serial;
using talvix::testing::onFreshThread;
using talvix::testing::Outcome;
using talvix::testing::ProgramFolder;

namespace {

std::string hex(std::string_view bytes) { return talvix::text::hexOfBytes(bytes); }

std::string bigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// A "Z3R" serial reply: 22 bytes of header with the response byte at 17 and
// the length at 19-20, the data, two checksum bytes.
std::string z3rReply(std::string_view data, uint8_t response = 0x80,
                     std::optional<uint64_t> length = std::nullopt) {
  std::string r = std::string("\xAA\xB0\x30\x00", 4) + std::string(12, '\x11');
  r += static_cast<char>(response);
  r += '\x00';
  r += bigEndian(length.value_or(data.size()), 2);
  r += std::string(2, '\x00');
  r += data;
  r += "\x12\x34";
  return r;
}

// A "Z3R05" serial reply: 14 bytes of line header, the Z3R05 header (flags,
// sequence, response code 06 at byte 20, the 32-bit length at 23-26), the
// data, two checksum bytes.
std::string z3r05Reply(std::string_view data, uint8_t seq, uint8_t flags = 0x02,
                       std::optional<uint64_t> length = std::nullopt) {
  std::string r = std::string("\xAA\xB0\x30\x00", 4) + std::string(10, '\x22');
  r += static_cast<char>(flags);
  r += static_cast<char>(seq);
  r += std::string(3, '\x00');
  r += '\x06';
  r += std::string(2, '\x00');
  r += bigEndian(length.value_or(data.size()), 4);
  r += data;
  r += "\x56\x78";
  return r;
}

// How a reply reaches the line: pieces with the time each arrives after the
// command was written.
using Delivery = std::vector<std::pair<std::string, corvel::clock::Duration>>;

Delivery whole(std::string r, corvel::clock::Duration after = 1ms) {
  return {{std::move(r), after}};
}

Delivery split(const std::string& r, std::vector<std::size_t> cuts, corvel::clock::Duration gap) {
  Delivery d;
  std::size_t from = 0;
  corvel::clock::Duration at = 1ms;
  cuts.push_back(r.size());
  for (std::size_t cut : cuts) {
    d.emplace_back(r.substr(from, cut - from), at);
    from = cut;
    at += gap;
  }
  return d;
}

// One process-wide fake far end and a manual clock per test; each test body
// runs on a thread of its own, so it starts from a fresh state record.
class SerialLineTest : public ::testing::Test, protected talvix::testing::ScriptedSerialSeam {
 protected:
  // Serial mode on COM port 3; the far end answers each write as told.
  void openSerial(talvix::GlobalModuleVars& g, const std::string& format = "Z3R") {
    int32_t port = 3;
    int32_t baud = 115200;
    ASSERT_EQ(talvix::SetupSerialPort(g, port, baud), 1);
    g.strCommandFormat = format;
  }
  void answerWith(std::function<Delivery(const std::string& written)> reply) {
    peer().onWrite = [reply](serial::FakePeer& p, std::string_view block) {
      for (auto& [bytes, after] : reply(std::string(block))) p.arrive(bytes, after);
    };
  }

  Outcome run(talvix::GlobalModuleVars& g, const std::string& cmd, const std::string& hexIn) {
    return talvix::testing::runTestCommand(g, cmd, hexIn);
  }

  double elapsedSince(corvel::clock::SteadyTime t) {
    return corvel::clock::secondsBetween(t, clock.now());
  }

  ProgramFolder folder;
  // What the user was shown, as "title|text" with the error icon.
  std::vector<std::string> messages() const {
    std::vector<std::string> shown;
    for (const auto& m : notifier->messages()) {
      shown.push_back(m.title + "|" + m.text +
                      (m.icon == corvel::notify::Icon::Error ? "" : " (icon?)"));
    }
    return shown;
  }

  void clearMessages() {
    notifier = std::make_shared<corvel::notify::RecordingNotifier>();
    corvel::notify::install(notifier);
  }
};

// The sequence byte of a serial Z3R05 frame.
uint8_t sequenceOf(const std::string& frame) { return static_cast<uint8_t>(frame.at(7)); }

}  // namespace

TEST_F(SerialLineTest, TestCommandRepliesArePutTogetherHoweverTheyArrive) {
  const std::string data = pattern(16);
  struct Case {
    const char* name;
    const char* format;
    std::function<Delivery(const std::string& frame)> deliver;
  } cases[] = {
      {"whole", "Z3R", [&](const std::string&) { return whole(z3rReply(data)); }},
      {"inside the length field", "Z3R",
       [&](const std::string&) { return split(z3rReply(data), {19}, 30ms); }},
      {"byte by byte", "Z3R",
       [&](const std::string&) {
         const std::string r = z3rReply(data);
         std::vector<std::size_t> cuts;
         for (std::size_t i = 1; i < r.size(); ++i) cuts.push_back(i);
         return split(r, cuts, 2ms);
       }},
      {"late", "Z3R", [&](const std::string&) { return whole(z3rReply(data), 12s); }},
      {"z3r05 whole", "Z3R05",
       [&](const std::string& f) { return whole(z3r05Reply(data, sequenceOf(f))); }},
      {"z3r05 split in the header and the data", "Z3R05",
       [&](const std::string& f) {
         return split(z3r05Reply(data, sequenceOf(f)), {10, 24, 33}, 40ms);
       }},
  };
  for (const auto& c : cases) {
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      openSerial(g, c.format);
      answerWith(c.deliver);
      const Outcome o = run(g, "RDELEM|OPCODE=0020", "0001000000000010");
      EXPECT_EQ(o.status, std::string(c.format) == "Z3R" ? talvix::TCSuccess_DataZ3R
                                                         : talvix::TCSuccess_NoDataZ3R)
          << c.name;
      EXPECT_EQ(o.hexOut, hex(data)) << c.name;
    });
  }
}

TEST_F(SerialLineTest, WhatIsSentIsTheFrameAsBytes) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    answerWith([](const std::string&) { return whole(z3rReply("", 0x60)); });
    const Outcome o = run(g, "X|OPCODE=0123", "0102");
    EXPECT_EQ(o.status, talvix::TCSuccess_NoDataZ3R);
    EXPECT_EQ(o.sent,
              "AAB03000000A00000123000200000102"
              "0063");
    EXPECT_EQ(hex(peer().written), o.sent);
    EXPECT_EQ(o.returned, hex(z3rReply("", 0x60)));
  });
}

TEST_F(SerialLineTest, LongRepliesBeyond32767BytesAndA32BitLengthArriveWhole) {
  struct Case {
    const char* format;
    std::size_t size;
  } cases[] = {{"Z3R", 40000}, {"Z3R", 65535}, {"Z3R05", 70000}};
  for (const auto& c : cases) {
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      openSerial(g, c.format);
      const std::string data = pattern(c.size);
      answerWith([&](const std::string& f) {
        const std::string r =
            std::string(c.format) == "Z3R" ? z3rReply(data) : z3r05Reply(data, sequenceOf(f));
        return split(r, {4000, 30000}, 100ms);
      });
      const Outcome o = run(g, "RDELEM|OPCODE=0020", "00");
      EXPECT_GT(o.status, 0) << c.format << " " << c.size;
      EXPECT_EQ(o.hexOut.size(), 2 * c.size) << c.format << " " << c.size;
      EXPECT_TRUE(o.hexOut == hex(data)) << c.format << " " << c.size;
    });
  }
}

TEST_F(SerialLineTest, RepliesThatFallShortFailTheReceiveWithWhatArrived) {
  const std::string data = pattern(16);
  struct Case {
    const char* name;
    const char* format;
    std::function<std::string(const std::string& frame)> reply;
    bool waitsForTheTimeOut;
  } cases[] = {
      {"silent", "Z3R", [](const std::string&) { return std::string(); }, true},
      {"20 bytes", "Z3R", [](const std::string&) { return pattern(20); }, true},
      {"cut inside the data", "Z3R",
       [&](const std::string&) { return z3rReply(data).substr(0, 30); }, true},
      {"z3r05 cut inside the length field", "Z3R05",
       [&](const std::string& f) { return z3r05Reply(data, sequenceOf(f)).substr(0, 24); }, true},
      {"garbage announcing 16705 bytes", "Z3R",
       [](const std::string&) { return std::string(40, 'A'); }, true},
      {"z3r05 length of 2 GiB", "Z3R05",
       [&](const std::string& f) { return z3r05Reply(data, sequenceOf(f), 0x02, 0x7FFFFFFF); },
       false},
      {"z3r05 length of 4 GiB", "Z3R05",
       [&](const std::string& f) { return z3r05Reply(data, sequenceOf(f), 0x02, 0xFFFFFFFF); },
       false},
  };
  for (const auto& c : cases) {
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      openSerial(g, c.format);
      g.sngCmdTimeout = 2.0f;
      std::string sentReply;
      answerWith([&](const std::string& f) {
        sentReply = c.reply(f);
        return sentReply.empty() ? Delivery{} : whole(sentReply);
      });
      const auto start = clock.now();
      const Outcome o = run(g, "RDELEM|OPCODE=0020", "00");
      EXPECT_EQ(o.status, talvix::Fail_ReceiveSerialZ3R) << c.name;
      EXPECT_EQ(o.returned, hex(sentReply)) << c.name;
      EXPECT_EQ(o.hexOut, "") << c.name;
      // The claims of an oversized reply are not waited for.
      EXPECT_EQ(elapsedSince(start) >= 2.0, c.waitsForTheTimeOut) << c.name;
    });
  }
}

TEST_F(SerialLineTest, GarbageOfSaneLengthIsJudgedByTheReplyCheck) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    // A response byte that is neither 6x nor 8x, with a consistent length.
    answerWith([](const std::string&) { return whole(z3rReply(pattern(4), 0x37)); });
    const Outcome o = run(g, "RDELEM|OPCODE=0020", "00");
    EXPECT_EQ(o.status, talvix::Fail_ValidateCmdZ3R);
  });
}

TEST_F(SerialLineTest, ACommandWaitsWhileTheThreadsMessagesKeepRunning) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    int pumped = 0;
    corvel::messages::setPumpHook([&] { ++pumped; });
    openSerial(g);
    g.sngCmdTimeout = 1.0f;
    const Outcome o = run(g, "RDELEM|OPCODE=0020", "00");
    corvel::messages::setPumpHook({});
    EXPECT_EQ(o.status, talvix::Fail_ReceiveSerialZ3R);
    EXPECT_GE(pumped, 10) << "a one-second wait lets the messages run many times";
  });
}

// After a receive ran out of time, the reply still on its way is drained
// before the next send: a late reply to the same opcode is not taken for
// the next command's.
TEST_F(SerialLineTest, WhatComesLateAfterATimeOutIsDrainedBeforeTheNextSend) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    g.sngCmdTimeout = 2.0f;
    int writes = 0;
    answerWith([&](const std::string&) {
      // The first reply comes just after its time-out, the second a moment
      // after its command.
      return ++writes == 1 ? whole(z3rReply(std::string("\x00\x11\x11", 3)), 2050ms)
                           : whole(z3rReply(std::string("\x00\x22\x22", 3)), 200ms);
    });
    EXPECT_EQ(run(g, "RDELEM|OPCODE=0020", "00").status, talvix::Fail_ReceiveSerialZ3R);
    const Outcome next = run(g, "RDELEM|OPCODE=0020", "00");
    EXPECT_EQ(next.status, talvix::TCSuccess_DataZ3R) << next.returned;
    EXPECT_EQ(next.hexOut, "002222") << "the late reply was taken for the next command's";
  });
}

// The next send waits for the reply a receive gave up on until that reply
// is over, however it is told to be over: a diagnostic frame at its closing
// flag (a pause inside it does not end it), bytes sent without a frame once
// the line falls quiet (without waiting out the whole time-out).
TEST_F(SerialLineTest, TheNextSendWaitsUntilTheReplyGivenUpOnIsOver) {
  struct Case {
    const char* name;
    const char* sent;         // the command whose reply comes late
    Delivery late;            // that reply, after the command was written
    std::string own;          // the next command's reply, a second after it
    double mostBeforeSecond;  // the second write goes out within this
  } cases[] = {
      {"a frame with a pause inside",
       "260100DA7E",
       {{std::string("\x26\x01\x00", 3), 2050ms}, {std::string("\x11\x22\x7E", 3), 2500ms}},
       std::string("\x26\x02\x00\x33\x44\x7E", 6),
       2.5 + 0.1},
      {"unframed bytes", "0102", {{"\x0A\x0B\x0C", 2500ms}}, "\x0D\x0E\x0F", 2.5 + 0.1 + 0.2},
  };
  for (const auto& c : cases) {
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      openSerial(g);
      g.sngCmdTimeout = 2.0f;
      int writes = 0;
      corvel::clock::SteadyTime secondWrite{};
      peer().onWrite = [&](serial::FakePeer& p, std::string_view) {
        if (++writes == 1) {
          for (const auto& [bytes, after] : c.late) p.arrive(bytes, after);
        } else {
          secondWrite = clock.now();
          p.arrive(c.own, 1s);
        }
      };
      const auto start = clock.now();
      ASSERT_EQ(talvix::SendSerial(g, c.sent), talvix::Pass_SendSerialZ3R);
      std::string reply;
      EXPECT_EQ(talvix::ReceiveSerialQC(g, reply), talvix::Fail_ReceiveSerialQC) << c.name;
      ASSERT_EQ(talvix::SendSerial(g, c.sent), talvix::Pass_SendSerialZ3R);
      EXPECT_EQ(talvix::ReceiveSerialQC(g, reply), talvix::Pass_ReceiveSerialQC) << c.name;
      EXPECT_EQ(reply, hex(c.own)) << c.name << ": the late reply was taken";
      EXPECT_LT(corvel::clock::secondsBetween(start, secondWrite), c.mostBeforeSecond) << c.name;
      // Nothing of this case is left on its way to the next one's line.
      clock.advance(10s);
      talvix::FlushSerialInput(g);
    });
  }
}

// A line that keeps talking after a time-out holds the next send up only
// for the drain's bound, not for as long as it talks.
TEST_F(SerialLineTest, ALineThatKeepsTalkingHoldsTheNextSendUpOnlyBriefly) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    g.sngCmdTimeout = 1.0f;
    int writes = 0;
    corvel::clock::SteadyTime secondWrite{};
    peer().onWrite = [&](serial::FakePeer& p, std::string_view) {
      if (++writes == 1) {
        for (int i = 1; i <= 6000; ++i) p.arrive("\x7E", i * 10ms);  // a minute of chatter
      } else {
        secondWrite = clock.now();
      }
    };
    const auto start = clock.now();
    EXPECT_EQ(run(g, "RDELEM|OPCODE=0020", "00").status, talvix::Fail_ReceiveSerialZ3R);
    run(g, "RDELEM|OPCODE=0020", "00");
    ASSERT_EQ(writes, 2);
    EXPECT_LT(corvel::clock::secondsBetween(start, secondWrite), 1.0 + 2.0)
        << "the drain held the next send up";
  });
}

TEST_F(SerialLineTest, SendRefusesTextThatIsNotWholeHexBytes) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    for (const char* text : {"", "4", "414", "41G2", "4142 ", "0x41"}) {
      EXPECT_EQ(talvix::SendSerial(g, text), talvix::Fail_SendSerialZ3R) << text;
    }
    EXPECT_EQ(peer().written, "") << "nothing invented reaches the line";
    EXPECT_EQ(talvix::SendSerial(g, "00ff7E"), talvix::Pass_SendSerialZ3R);
    EXPECT_EQ(peer().written, std::string("\x00\xFF\x7E", 3));

    peer().writeFault = serial::LineFault::Io;
    EXPECT_EQ(talvix::SendSerial(g, "00"), talvix::Fail_SendSerialZ3R);

    int32_t port = 0;
    int32_t baud = 0;
    talvix::SetupSerialPort(g, port, baud);
    EXPECT_EQ(talvix::SendSerial(g, "00"), talvix::SerialPortNotOpenZ3R);
    EXPECT_EQ(run(g, "X|OPCODE=0001", "").status, talvix::SerialPortNotOpenZ3R);
  });
}

// A raw or AT text goes out as it is, so it is held to the rule of a
// frame's data: one that is not whole hex bytes is refused before the send
// as the driver's run-time failure, and its log line says why.
TEST_F(SerialLineTest, UnframedTextThatIsNotWholeHexBytesIsNotSent) {
  answerWith([](const std::string&) { return whole("\x12\x34"); });
  for (const char* text : {"010", "41540", "01G2"}) {
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      openSerial(g);
      g.bLogging = true;
      g.CommandTableZ3R["RAW_DATA"] = "0000";
      peer().written.clear();
      const Outcome o = run(g, "RAW_DATA", text);
      EXPECT_EQ(o.status, talvix::UnknownErrorZ3R) << text;
      EXPECT_EQ(peer().written, "") << text;
    });
    const std::string why = std::string(text) == "01G2"
                                ? "Text to send contains a character that is not a hex digit"
                                : "Text to send must be hex text of whole bytes (even length)";
    const std::string log = folder.read("TalvixLogZ3R.txt");
    EXPECT_NE(log.find("  Error occured while sending command 0000 with data " + std::string(text) +
                       "Error Number Is 5.  Error Description Is " + why + "\r\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(SerialLineTest, PendingInputIsDiscardedOrCapturedBeforeASend) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    peer().arrive("\x01\x02");
    ASSERT_EQ(talvix::SendSerial(g, "AA"), talvix::Pass_SendSerialZ3R);
    EXPECT_EQ(g.objSerial->InBufferCount(), 0);
    EXPECT_EQ(g.strTempBuffer, "");

    g.bClearBufferState = false;
    peer().arrive("\x0A\xBC");
    ASSERT_EQ(talvix::SendSerial(g, "AA"), talvix::Pass_SendSerialZ3R);
    EXPECT_EQ(g.strTempBuffer, "0ABC");
  });
}

TEST_F(SerialLineTest, RawAndATRepliesEndWhenTheLineFallsQuiet) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    g.sngCmdTimeout = 5.0f;
    g.CommandTableZ3R["RAW_DATA"] = "0000";
    // An AT reply in trickles 50 ms apart: all of it is taken.
    answerWith([](const std::string&) {
      return split("AT\r\r\nOK\r\n", {1, 2, 3, 4, 5, 6, 7, 8}, 50ms);
    });
    Outcome o = run(g, "RAW_DATA", "41540D");
    EXPECT_EQ(o.status, talvix::TCSuccess_DataZ3R);
    EXPECT_EQ(o.returned, "41540D0D0A4F4B0D0A");

    answerWith([](const std::string&) { return Delivery{}; });
    const auto start = clock.now();
    o = run(g, "RAW_DATA", "0102");
    EXPECT_EQ(o.status, talvix::Fail_ReceiveSerialZ3R);
    EXPECT_GE(elapsedSince(start), 5.0);

    EXPECT_EQ(talvix::ReceiveSerialZ3R(g, "Other", o.returned), talvix::Fail_ReceiveSerialZ3R);
    EXPECT_EQ(o.returned, "");
  });
}

TEST_F(SerialLineTest, DiagnosticRepliesAndPollsTakeWhatArrives) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    openSerial(g);
    g.sngCmdTimeout = 1.0f;
    std::string reply = "untouched";
    EXPECT_EQ(talvix::ReceiveSerialQC(g, reply), talvix::Fail_ReceiveSerialQC);
    EXPECT_EQ(reply, "untouched");
    EXPECT_EQ(talvix::PollSerial(g, reply), 0);
    EXPECT_EQ(reply, "untouched");

    g.bClearBufferState = false;
    peer().arrive("\x1C\x7E", 100ms);
    EXPECT_EQ(talvix::ReceiveSerialQC(g, reply), talvix::Pass_ReceiveSerialQC);
    EXPECT_EQ(reply, "1C7E");
    EXPECT_EQ(g.strTempBuffer, "1C7E");

    peer().arrive("\x42", 300ms);
    EXPECT_EQ(talvix::PollSerial(g, reply), 8);
    EXPECT_EQ(reply, "42");
  });
}

// A diagnostic (and legacy) reply is everything that comes until the line
// has been quiet for its short step: a closing flag does not end it, so a
// second reply or stray bytes just after a frame come with it. What comes
// once the line has fallen quiet is left for the next send's flush.
TEST_F(SerialLineTest, DiagnosticRepliesEndWhenTheLineFallsQuietNotAtAFlag) {
  const std::string frame("\x4B\x01\x00\xC4\xF0\x7E", 6);
  struct Case {
    const char* name;
    Delivery pieces;  // after the receive begins
    std::string reply;
    std::string left;  // what the next flush finds
  } cases[] = {
      {"bytes 8 ms after a flag",
       {{"\x01\x02\x03\x7E", 1ms}, {"\x04\x05", 9ms}},
       "0102037E0405",
       ""},
      {"stray bytes 5 ms after a frame", {{frame, 1ms}, {"\x0D\x0E", 6ms}}, hex(frame) + "0D0E", ""},
      {"two frames, the second 3 ms after the first",
       {{frame, 1ms}, {frame, 4ms}},
       hex(frame) + hex(frame),
       ""},
      {"a pause inside a frame",
       {{frame.substr(0, 2), 1ms}, {frame.substr(2), 6ms}},
       hex(frame),
       ""},
      {"bytes after the line fell quiet",
       {{frame, 1ms}, {"\x0D\x0E", 200ms}},
       hex(frame),
       "0D0E"},
  };
  for (const auto& c : cases) {
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      openSerial(g);
      g.sngCmdTimeout = 2.0f;
      for (const auto& [bytes, after] : c.pieces) peer().arrive(bytes, after);
      std::string reply;
      EXPECT_EQ(talvix::ReceiveSerialQC(g, reply), talvix::Pass_ReceiveSerialQC) << c.name;
      EXPECT_EQ(reply, c.reply) << c.name;
      g.bClearBufferState = false;
      clock.advance(1s);
      talvix::FlushSerialInput(g);
      EXPECT_EQ(g.strTempBuffer, c.left) << c.name;
    });
  }
}

TEST_F(SerialLineTest, SetUpOpensClosesReopensAndTellsTheUserWhenItFails) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    int32_t port = 4;
    int32_t baud = 57600;
    EXPECT_EQ(talvix::SetupSerialPort(g, port, baud), 1);
    EXPECT_EQ(g.strCommMode, "RS232") << "an empty mode becomes the serial mode";
    EXPECT_EQ(g.intPortNumber, 4);
    EXPECT_EQ(g.lngBaudRate, 57600);
    ASSERT_FALSE(peer().configured.empty());
    EXPECT_EQ(peer().configured.back().baud, 57600u);
    EXPECT_EQ(peer().modemLineStates.back(), std::make_pair(false, true));

    port = -1;
    baud = 9600;
    EXPECT_EQ(talvix::SetupSerialPort(g, port, baud), 1);
    EXPECT_EQ(port, 4) << "-1 is the last port";
    EXPECT_EQ(peer().opens, (std::vector<int>{4, 4}));
    EXPECT_EQ(peer().configured.back().baud, 9600u);

    port = 0;
    EXPECT_EQ(talvix::SetupSerialPort(g, port, baud), 0);
    EXPECT_FALSE(g.objSerial->PortOpen());
    EXPECT_TRUE(messages().empty()) << "closing is no error";

    struct Failure {
      int32_t port, baud;
      std::optional<serial::LineFault> openFault;
    } failures[] = {
        {9, 115200, serial::LineFault::NoDevice},
        {9, 115200, serial::LineFault::Busy},
        {9, -5, std::nullopt},          // no line settings text
        {70000, 115200, std::nullopt},  // no port number
    };
    for (const auto& f : failures) {
      peer().openFault = f.openFault;
      clearMessages();
      port = f.port;
      baud = f.baud;
      EXPECT_EQ(talvix::SetupSerialPort(g, port, baud), 0) << f.port << " " << f.baud;
      EXPECT_EQ(messages(), std::vector<std::string>{"Error|Error while setting up the COM port"});
      EXPECT_FALSE(g.objSerial->PortOpen()) << "a failed set-up leaves the port closed";
      EXPECT_EQ(g.intPortNumber, 4);
      EXPECT_EQ(g.lngBaudRate, 9600);
    }
    peer().openFault.reset();
  });
}

TEST_F(SerialLineTest, AParentDrivenTransportKeepsThePort) {
  class Utilities final : public automation::Dispatch {
   public:
    const automation::ClassInfo& classInfo() const override {
      static const automation::ClassInfo info("Utilities", {});
      return info;
    }
  };
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    g.strCommMode = "ZENLOUSB";
    g.objParentUtilities = std::make_shared<Utilities>();
    int32_t port = 2;
    int32_t baud = 9600;
    EXPECT_EQ(talvix::SetupSerialPort(g, port, baud), 1);
    EXPECT_TRUE(peer().opens.empty());

    g.objParentUtilities = nullptr;
    EXPECT_EQ(talvix::SetupSerialPort(g, port, baud), 1);
    EXPECT_EQ(peer().opens, std::vector<int>{2});
    EXPECT_EQ(g.strCommMode, "ZENLOUSB");
  });
}

TEST_F(SerialLineTest, DTRPulsesAndAFailingPulseReopensThePortOnce) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    EXPECT_EQ(talvix::ToggleDTR(g), 0);
    EXPECT_EQ(messages(),
              std::vector<std::string>{
                  "Error|Comm Port is currently closed.  Please select a valid Comm port "
                  "from the menu to perform this function."});

    openSerial(g);
    peer().modemLineStates.clear();
    const auto start = clock.now();
    EXPECT_EQ(talvix::ToggleDTR(g), 0);
    EXPECT_GE(elapsedSince(start), 3.0);
    EXPECT_EQ(peer().modemLineStates,
              (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));

    peer().modemLineFaults = 1;
    EXPECT_EQ(talvix::ToggleDTR(g), 0);
    EXPECT_EQ(peer().opens.size(), 2u) << "reopened once";
    EXPECT_FALSE(g.objSerial->DTREnable());

    // A pulse that fails again after the reopening is the caller's error.
    peer().modemLineFaults = 3;
    EXPECT_THROW(talvix::ToggleDTR(g), automation::AutomationError);
    EXPECT_EQ(peer().opens.size(), 3u);
  });
}

TEST_F(SerialLineTest, ClassMembersReachTheSerialLine) {
  onFreshThread([&](talvix::GlobalModuleVars& g) {
    auto object = talvix::CommZ3R::create();
    auto& comm = static_cast<talvix::CommZ3R&>(*object);
    EXPECT_EQ(comm.SetupComPort(5, 19200), 1);
    EXPECT_EQ(comm.COM_PortNumber(), 5);
    EXPECT_EQ(comm.COM_BaudRate(), 19200);

    peer().dsr = true;
    EXPECT_EQ(comm.COM_DSRState(), -1);
    peer().dsr = false;
    EXPECT_EQ(comm.COM_DSRState(), 0);

    // Polling collects bursts until the line stays silent for the time-out.
    g.sngCmdTimeout = 1.0f;
    peer().arrive("\x01", 200ms);
    peer().arrive("\x02\x03", 900ms);
    peer().arrive("\x04", 1700ms);
    std::vector<automation::Variant> args{automation::Variant(std::string("stale"))};
    EXPECT_EQ(automation::toInt32(automation::invoke(comm, "Port_Polling", args)), 1);
    EXPECT_EQ(args[0].text(), "01020304");

    // A line that never falls silent still ends the polling.
    for (int i = 1; i <= 100; ++i) peer().arrive("\x55", i * 100ms);
    std::string polled;
    EXPECT_EQ(comm.Port_Polling(polled), 1);
    EXPECT_GE(polled.size(), 2u);
    EXPECT_LT(polled.size(), 200u);

    g.strCommMode = "ZENLOUSB";
    EXPECT_EQ(comm.Port_Polling(polled), 1);
    EXPECT_EQ(polled, "") << "no driver library, no interface to poll";

    g.strCommMode = "";
    EXPECT_EQ(comm.CloseComPort(), 0);
    EXPECT_EQ(g.strCommMode, "RS232");
    EXPECT_FALSE(g.objSerial->PortOpen());
    EXPECT_THROW(comm.COM_DSRState(), automation::AutomationError);

    EXPECT_EQ(comm.ToggleDTRLine(), 0);
    EXPECT_EQ(messages().size(), 1u);
  });
}
