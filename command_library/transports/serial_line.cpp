#include "transports/serial_line.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/serial_control.h"
#include "state/status.h"
#include "state/text.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;
using corvel::serial::SerialControl;
using Clock = corvel::clock::Clock;
using Duration = corvel::clock::Duration;
using SteadyTime = corvel::clock::SteadyTime;

// Longest single sleep of a wait: the thread's messages run at least this
// often. Input ends a sleep at once, so this does not delay a reply.
constexpr Duration kSlice = std::chrono::milliseconds(20);

// The raw rule's step: a reply is complete once its byte count has not grown
// for this long. The diagnostic rule uses a shorter step.
constexpr double kRawQuietSeconds = 0.1;
constexpr double kQCQuietSeconds = 0.01;
// The closing flag of a diagnostic frame.
constexpr char kDiagnosticFlag = '\x7E';

void tellUser(const std::string& text) {
  corvel::notify::showMessage({text, "Error", corvel::notify::Icon::Error});
}

SerialControl& control(GlobalModuleVars& state) {
  if (!state.objSerial) automation::raise(automation::err::ObjectNotSet);
  return *state.objSerial;
}

Duration toDuration(double seconds) {
  // A time-out that is not a number waits not at all; a huge one is capped
  // where the clock's arithmetic stays exact (over a hundred days).
  if (!(seconds > 0)) return Duration::zero();
  seconds = std::min(seconds, 1e7);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// The command time-out, running from the start of a routine.
class TimeLimit {
 public:
  explicit TimeLimit(double seconds)
      : clock_(corvel::clock::current()), start_(clock_.now()), length_(toDuration(seconds)) {}
  bool passed() const { return clock_.now() - start_ >= length_; }
  Duration remaining() const {
    const Duration left = length_ - (clock_.now() - start_);
    return std::max(left, Duration::zero());
  }

 private:
  Clock& clock_;
  SteadyTime start_;
  Duration length_;
};

// Sleeps until new input arrives, `d` passes or one slice is over.
void waitSlice(SerialControl& c, Duration d) { c.WaitForInput(std::min(d, kSlice)); }

// Looks at the byte count until `enough` holds or the time limit passes,
// letting the thread's messages run after every look. The last count.
template <typename Enough>
std::size_t waitForCount(SerialControl& c, const TimeLimit& limit, Enough enough) {
  for (;;) {
    const auto count = static_cast<std::size_t>(c.InBufferCount());
    if (enough(count)) return count;
    corvel::messages::pumpMessages();
    if (limit.passed()) return count;
    waitSlice(c, limit.remaining());
  }
}

// Waits until the byte count is non-zero and has not grown for `quiet`
// seconds, or the time limit passes. The last count.
std::size_t waitUntilQuiet(SerialControl& c, const TimeLimit& limit, double quiet) {
  Clock& clk = corvel::clock::current();
  const Duration step = toDuration(quiet);
  std::size_t previous = 0;
  SteadyTime changed = clk.now();
  for (;;) {
    // With bytes waiting, sleep no longer than the rest of the quiet step;
    // with none, until input comes.
    Duration wait = limit.remaining();
    if (previous > 0) wait = std::min(wait, step - (clk.now() - changed));
    waitSlice(c, std::max(wait, Duration::zero()));
    const auto count = static_cast<std::size_t>(c.InBufferCount());
    corvel::messages::pumpMessages();
    if (count != previous) {
      previous = count;
      changed = clk.now();
    } else if (count > 0 && clk.now() - changed >= step) {
      return count;
    }
    if (limit.passed()) return count;
  }
}

// A pause that keeps the thread's messages running.
void pause(double seconds) {
  Clock& clk = corvel::clock::current();
  const SteadyTime start = clk.now();
  const Duration length = toDuration(seconds);
  for (;;) {
    corvel::messages::pumpMessages();
    const Duration elapsed = clk.now() - start;
    if (elapsed >= length) return;
    clk.sleepFor(std::min(length - elapsed, kSlice));
  }
}

// The bytes of a hex text into `bytes`; false unless it is whole pairs of
// hex digits. Sending a guess (a 0 for a bad pair, half a byte for a lone
// digit) would put a command on the line that nobody asked for.
bool fromHex(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2 != 0 || !text::isHexText(hex)) return false;
  bytes.resize(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((text::hexDigitValue(hex[2 * i]) << 4) |
                                 text::hexDigitValue(hex[2 * i + 1]));
  }
  return true;
}

// Big-endian unsigned field of `count` bytes from byte `first` (from 1).
uint64_t bigEndian(std::string_view bytes, std::size_t first, std::size_t count) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[first - 1 + i]);
  }
  return value;
}

// Everything the control holds, read as bytes.
std::string readAll(SerialControl& c) {
  c.InputLen(0);
  return c.Input();
}

// Where a test-command reply of one format says how long it is: the "Z3R"
// reply has a 16-bit data length at bytes 19-20 and 24 bytes besides its
// data; the "Z3R05" reply the 32-bit length at bytes 23-26 that its check
// reads too, and 28 bytes besides its data.
struct TestReplyLayout {
  std::size_t overhead;
  std::size_t lengthAt;
  std::size_t lengthBytes;
  std::size_t fieldEnd() const { return lengthAt + lengthBytes - 1; }
};

std::optional<TestReplyLayout> testReplyLayout(std::string_view format) {
  if (format == "Z3R") return TestReplyLayout{24, 19, 2};
  if (format == "Z3R05") return TestReplyLayout{28, 23, 4};
  return std::nullopt;
}

// The whole size of the reply `bytes` begin, once its length field has come;
// 0 before. A length beyond any reply gives kNoReplySize.
constexpr std::size_t kNoReplySize = static_cast<std::size_t>(-1);
std::size_t testReplySize(const TestReplyLayout& layout, std::string_view bytes) {
  if (bytes.size() < layout.fieldEnd()) return 0;
  const uint64_t length = bigEndian(bytes, layout.lengthAt, layout.lengthBytes);
  if (length > kMaxSerialReplyDataBytes) return kNoReplySize;
  return layout.overhead + static_cast<std::size_t>(length);
}

// `bytes` holds what has come of the reply and is not yet dropped: after a
// reply to another command, whatever followed that reply. A receive that
// gives up leaves in it what it took of the reply it waited for.
int16_t receiveTestCommand(const TestReplyLayout& layout, SerialControl& c, const TimeLimit& limit,
                           const ReplyFilter& answers, std::string& bytes, std::string& reply) {
  for (;;) {
    const std::size_t first =
        waitForCount(c, limit, [&](std::size_t n) { return bytes.size() + n >= layout.overhead; });
    if (bytes.empty() && first == 0) return Fail_ReceiveSerialZ3R;
    bytes += readAll(c);
    reply = text::hexOfBytes(bytes);
    if (bytes.size() < 21) return Fail_ReceiveSerialZ3R;

    // A reply cut off inside its length field announces nothing yet; it is
    // judged by the header it should at least have, and the length is read
    // again once more bytes have come.
    std::size_t total = 0;
    for (;;) {
      total = testReplySize(layout, bytes);
      if (total == kNoReplySize) return Fail_ReceiveSerialZ3R;
      if (total == 0) total = layout.overhead;
      if (bytes.size() >= total) break;
      const std::size_t missing = total - bytes.size();
      waitForCount(c, limit, [&](std::size_t n) { return n >= missing; });
      const std::string rest = readAll(c);
      // Less than the reply announced when the time is up is a receive that
      // ran out of time, not a reply to judge: its data would be cut short.
      if (rest.empty()) return Fail_ReceiveSerialZ3R;
      bytes += rest;
      reply += text::hexOfBytes(rest);
    }
    if (!answers || answers(text::hexOfBytes(std::string_view(bytes).substr(0, total)))) {
      return Pass_ReceiveSerialz3r;
    }
    // A whole reply to another command: dropped, and the wait goes on.
    bytes.erase(0, total);
    reply.clear();
  }
}

// Whether `got` holds the whole of a diagnostic frame: a closing flag after
// at least one byte of the frame (a flag in front of a frame opens it).
bool wholeFrame(std::string_view got) {
  const std::size_t body = got.find_first_not_of(kDiagnosticFlag);
  return body != std::string_view::npos &&
         got.find(kDiagnosticFlag, body) != std::string_view::npos;
}

// Waits for the rest of the reply the line owes and drops it: until that
// reply is over or the wait the owed record allows has passed. A reply whose
// end cannot be told from its bytes (raw or AT bytes, a length beyond any
// reply) is over when the line falls quiet. Dropped bytes are captured
// while the state captures input.
void awaitOwedReply(GlobalModuleVars& state, SerialControl& c, SerialReplyOwed owed) {
  using Shape = SerialReplyOwed::Shape;
  Clock& clk = corvel::clock::current();
  const TimeLimit limit(std::min(owed.seconds, kMostOwedReplyWaitSeconds));
  const Duration quiet = toDuration(kRawQuietSeconds);
  const std::optional<TestReplyLayout> layout = testReplyLayout(owed.format);
  if (owed.shape == Shape::TestCommand && !layout) owed.shape = Shape::Unframed;
  std::string& got = owed.received;
  SteadyTime lastInput = clk.now();
  for (;;) {
    const std::string more = readAll(c);
    if (!more.empty()) {
      if (!state.bClearBufferState) state.strTempBuffer += text::hexOfBytes(more);
      got += more;
      lastInput = clk.now();
    }
    if (owed.shape == Shape::TestCommand && !got.empty()) {
      const std::size_t total = testReplySize(*layout, got);
      if (total == kNoReplySize) {
        owed.shape = Shape::Unframed;
      } else if (total != 0 && got.size() >= total) {
        return;
      }
    }
    if (owed.shape == Shape::Frame && wholeFrame(got)) return;
    corvel::messages::pumpMessages();
    Duration wait = limit.remaining();
    if (owed.shape == Shape::Unframed && !got.empty()) {
      const Duration silent = clk.now() - lastInput;
      if (silent >= quiet) return;
      wait = std::min(wait, quiet - silent);
    }
    if (limit.passed()) return;
    waitSlice(c, wait);
  }
}

}  // namespace

int16_t SetupSerialPort(GlobalModuleVars& state, int32_t& port, int32_t& baud) {
  if (state.strCommMode.empty()) {
    state.strCommMode = "RS232";
  } else if (state.strCommMode != "RS232" && state.objParentUtilities) {
    // The parent application drives the transport; the port is not ours.
    return 1;
  }
  try {
    if (port == -1) port = state.intPortNumber;
    SerialControl& c = control(state);
    if (c.PortOpen()) c.PortOpen(false);
    if (port == 0) return 0;

    c.CommPort(automation::toInt16(static_cast<int64_t>(port)));
    if (!c.PortOpen()) c.PortOpen(true);
    c.Handshaking(0);
    c.Settings(std::to_string(baud) + ",N,8,1");
    c.DTREnable(false);
    c.RTSEnable(true);
    FlushSerialInput(state);
    state.serialReplyOwed = {};

    state.lngBaudRate = baud;
    state.intPortNumber = static_cast<int16_t>(port);
    state.bClearBufferState = true;
    return 1;
  } catch (const std::exception&) {
    // A port left open half set up would take the next command at settings
    // nobody chose, under a port number the state does not show.
    try {
      if (state.objSerial && state.objSerial->PortOpen()) state.objSerial->PortOpen(false);
    } catch (const std::exception&) {
    }
    tellUser("Error while setting up the COM port");
    return 0;
  }
}

void FlushSerialInput(GlobalModuleVars& state) {
  SerialControl& c = control(state);
  if (state.bClearBufferState) {
    const int32_t saved = c.InputLen();
    c.InputLen(0);
    c.Input();
    c.InputLen(saved);
  } else {
    state.strTempBuffer += text::hexOfBytes(readAll(c));
  }
}

int16_t SendSerial(GlobalModuleVars& state, std::string_view hex) {
  try {
    if (state.serialReplyOwed.shape != SerialReplyOwed::Shape::None) {
      awaitOwedReply(state, control(state), std::exchange(state.serialReplyOwed, {}));
    }
    FlushSerialInput(state);
    if (hex.empty()) return Fail_SendSerialZ3R;
    // The thread's frame bytes keep their room from command to command, so
    // a large payload does not take and give back heap on every send.
    thread_local std::string bytes;
    if (!fromHex(hex, bytes)) return Fail_SendSerialZ3R;
    control(state).Output(bytes);
    state.bSerialSentFrame = bytes.back() == kDiagnosticFlag;
    return Pass_SendSerialZ3R;
  } catch (const automation::AutomationError& e) {
    return e.number() == corvel::serial::error::PortNotOpen ? SerialPortNotOpenZ3R
                                                            : Fail_SendSerialZ3R;
  } catch (const std::exception&) {
    return Fail_SendSerialZ3R;
  }
}

namespace {

// A receive that gives up describes in `owed` the reply it did not get
// whole.
int16_t receiveZ3R(GlobalModuleVars& state, std::string_view cmdType, const ReplyFilter& answers,
                   std::string& reply, SerialReplyOwed& owed) {
  SerialControl& c = control(state);
  c.InputMode(1);
  const TimeLimit limit(static_cast<double>(state.sngCmdTimeout));

  owed.shape = SerialReplyOwed::Shape::Unframed;
  if (cmdType == "TestCommand") {
    const std::optional<TestReplyLayout> layout = testReplyLayout(state.strCommandFormat);
    if (!layout) return Fail_ReceiveSerialZ3R;
    owed.shape = SerialReplyOwed::Shape::TestCommand;
    owed.format = state.strCommandFormat;
    return receiveTestCommand(*layout, c, limit, answers, owed.received, reply);
  }
  if (cmdType == "RawData" || cmdType == "ATCMND") {
    if (waitUntilQuiet(c, limit, kRawQuietSeconds) == 0) return Fail_ReceiveSerialZ3R;
    reply = text::hexOfBytes(readAll(c));
    return Pass_ReceiveSerialz3r;
  }
  return Fail_ReceiveSerialZ3R;
}

}  // namespace

int16_t ReceiveSerialZ3R(GlobalModuleVars& state, std::string_view cmdType, std::string& reply,
                         const ReplyFilter& answers) {
  reply.clear();
  SerialReplyOwed owed;
  const int16_t result = receiveZ3R(state, cmdType, answers, reply, owed);
  if (result != Pass_ReceiveSerialz3r) {
    owed.seconds = static_cast<double>(state.sngCmdTimeout);
    state.serialReplyOwed = std::move(owed);
  }
  return result;
}

int16_t ReceiveSerialQC(GlobalModuleVars& state, std::string& reply) {
  SerialControl& c = control(state);
  c.InputMode(1);
  const TimeLimit limit(static_cast<double>(state.sngCmdTimeout));
  // The reply is all that comes until the line falls quiet, closing flags
  // and all: what follows a frame within the quiet step belongs to this
  // exchange (a second reply, stray bytes) and is handed over for the
  // caller to judge, never left for the next send to throw away.
  if (waitUntilQuiet(c, limit, kQCQuietSeconds) == 0) {
    // A frame is answered by a frame; anything else sent this way (an AT
    // command, raw bytes) by bytes that end when the line falls quiet.
    SerialReplyOwed owed;
    owed.shape =
        state.bSerialSentFrame ? SerialReplyOwed::Shape::Frame : SerialReplyOwed::Shape::Unframed;
    owed.seconds = static_cast<double>(state.sngCmdTimeout);
    state.serialReplyOwed = std::move(owed);
    return Fail_ReceiveSerialQC;
  }
  reply = text::hexOfBytes(readAll(c));
  if (!state.bClearBufferState) state.strTempBuffer += reply;
  return Pass_ReceiveSerialQC;
}

int16_t PollSerial(GlobalModuleVars& state, std::string& reply) {
  SerialControl& c = control(state);
  const TimeLimit limit(static_cast<double>(state.sngCmdTimeout));
  if (waitForCount(c, limit, [](std::size_t n) { return n > 0; }) == 0) return 0;
  reply = text::hexOfBytes(readAll(c));
  return 8;
}

int16_t ToggleDTR(GlobalModuleVars& state) {
  bool reopened = false;
  for (;;) {
    SerialControl& c = control(state);
    if (!c.PortOpen()) {
      tellUser(
          "Comm Port is currently closed.  Please select a valid Comm port from the menu to "
          "perform this function.");
      return 0;
    }
    try {
      c.DTREnable(true);
      pause(3.0);
      c.DTREnable(false);
      return 0;
    } catch (const std::exception&) {
      // One fresh start of the port may clear a line that stuck; a pulse
      // that fails again would fail forever, so that failure is the
      // caller's.
      if (reopened) throw;
      reopened = true;
      c.PortOpen(false);
      c.PortOpen(true);
    }
  }
}

}  // namespace talvix
