/*
 * Implements the serial control's properties over a Line opened from a LineBackend, turning each
 * LineError into an AutomationError with the control's error numbers through raiseFrom. Properties
 * set while the port is closed are only recorded and PortOpen applies them. While open, Settings
 * and Handshaking must reach the device before they are recorded, and the modem line setters
 * restore the old value when the device refuses. Received bytes move from the line into buffer_
 * through drain, and inputMayWait_ tells drain whether it must look before reading.
 */
#include "corvel/serial/serial_control.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/text/ascii.h"

namespace corvel::serial {

namespace {

using corvel::automation::AutomationError;

[[noreturn]] void raise(int32_t number, std::string description) {
  throw AutomationError(number, std::move(description));
}

// NoDevice, Busy and Denied get fixed numbers whatever the operation; Unsupported and Io take the
// caller's fallback, such as SetCommStateFailed around configure or WriteFailed in Output.
[[noreturn]] void raiseFrom(const LineError& e, int32_t fallback) {
  switch (e.fault()) {
    case LineFault::NoDevice:
      raise(error::InvalidPortNumber, "Invalid port number: " + std::string(e.what()));
    case LineFault::Busy:
      raise(error::PortAlreadyOpen, "Port already open: " + std::string(e.what()));
    case LineFault::Denied:
      raise(error::HardwareNotAvailable, "The hardware is not available: " + std::string(e.what()));
    case LineFault::Unsupported:
      raise(fallback, e.what());
    case LineFault::Io:
      break;
  }
  raise(fallback, e.what());
}

}  // namespace

std::optional<LineSettings> parseSettings(std::string_view text) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  // Takes at most four comma-separated fields, trimming spaces around each; a comma after the
  // fourth field, even a trailing one as in "9600,N,8,1,", rejects the text, and fewer than four
  // fields fail the count check below.
  while (count < parts.size()) {
    const std::size_t comma = text.find(',');
    parts[count++] = corvel::text::trimSpaces(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (count == parts.size()) return std::nullopt;  // a fifth field
  }
  if (count != parts.size()) return std::nullopt;

  LineSettings s;
  const auto [end, ec] =
      std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), s.baud);
  // from_chars fails on an empty field or a value beyond uint32_t; the end check rejects trailing
  // text such as "96x0", and a baud of 0 is refused.
  if (ec != std::errc() || end != parts[0].data() + parts[0].size() || s.baud == 0) {
    return std::nullopt;
  }
  if (parts[1].size() != 1) return std::nullopt;
  // Lower case is accepted, so "9600,e,7,1" gives even parity and 7 data bits.
  switch (corvel::text::toUpper(parts[1][0])) {
    case 'N':
      s.parity = Parity::None;
      break;
    case 'E':
      s.parity = Parity::Even;
      break;
    case 'O':
      s.parity = Parity::Odd;
      break;
    case 'M':
      s.parity = Parity::Mark;
      break;
    case 'S':
      s.parity = Parity::Space;
      break;
    default:
      return std::nullopt;
  }
  if (parts[2].size() != 1 || parts[2][0] < '5' || parts[2][0] > '8') return std::nullopt;
  s.dataBits = parts[2][0] - '0';
  if (parts[3] == "1") {
    s.stopBits = StopBits::One;
  } else if (parts[3] == "1.5") {
    s.stopBits = StopBits::OneAndHalf;
  } else if (parts[3] == "2") {
    s.stopBits = StopBits::Two;
  } else {
    return std::nullopt;
  }
  return s;
}

SerialControl::SerialControl() = default;
SerialControl::SerialControl(std::shared_ptr<LineBackend> backend) : backend_(std::move(backend)) {}
SerialControl::~SerialControl() = default;

bool SerialControl::PortOpen() const noexcept { return line_ != nullptr; }

// Closing destroys the line, which closes the device, and drops buffered input; closing a closed
// port does nothing.
void SerialControl::PortOpen(bool open) {
  if (!open) {
    line_.reset();
    buffer_.clear();
    return;
  }
  if (line_) raise(error::PortAlreadyOpen, "Port already open");
  // A backend given at construction wins; otherwise the one installed at this moment is used, so a
  // test can install a fake before opening.
  std::shared_ptr<LineBackend> backend = backend_ ? backend_ : currentBackend();
  std::unique_ptr<Line> line;
  try {
    line = backend->open(commPort_);
  } catch (const LineError& e) {
    raiseFrom(e, error::HardwareNotAvailable);
  }
  LineSettings wanted = settings_;
  // Handshaking 0 to 3 maps onto FlowControl in declaration order: None, XonXoff, RtsCts, Both.
  wanted.flow = static_cast<FlowControl>(handshaking_);
  try {
    line->configure(wanted);
    modemLinesApplied_ = line->setModemLines(dtr_, rts_);
  } catch (const LineError& e) {
    // The line is closed again when it drops out of scope.
    raiseFrom(e, error::SetCommStateFailed);
  }
  buffer_.clear();
  // The device may already hold bytes, so the first drain reads without looking first.
  inputMayWait_ = true;
  line_ = std::move(line);
}

int16_t SerialControl::CommPort() const noexcept { return commPort_; }

void SerialControl::CommPort(int16_t port) {
  if (port < 1 || port > 255) raise(error::InvalidPortNumber, "Invalid port number");
  if (line_) raise(error::PortAlreadyOpen, "Port already open");
  commPort_ = port;
}

std::string SerialControl::Settings() const { return settingsText_; }

// The device is configured before settings_ and settingsText_ change, so a refused value leaves
// the old ones in place; the text is kept as given, spaces and case included.
void SerialControl::Settings(std::string_view text) {
  const auto parsed = parseSettings(text);
  if (!parsed) raise(error::InvalidPropertyValue, "Invalid property value");
  if (line_) {
    LineSettings wanted = *parsed;
    wanted.flow = static_cast<FlowControl>(handshaking_);
    applySettings(wanted);
  }
  settings_ = *parsed;
  settingsText_ = std::string(text);
}

int16_t SerialControl::Handshaking() const noexcept { return handshaking_; }

void SerialControl::Handshaking(int16_t mode) {
  if (mode < 0 || mode > 3) raise(error::InvalidPropertyValue, "Invalid property value");
  if (line_) {
    LineSettings wanted = settings_;
    wanted.flow = static_cast<FlowControl>(mode);
    applySettings(wanted);
  }
  handshaking_ = mode;
}

void SerialControl::applySettings(const LineSettings& settings) {
  try {
    line_->configure(settings);
  } catch (const LineError& e) {
    raiseFrom(e, error::SetCommStateFailed);
  }
}

bool SerialControl::DTREnable() const noexcept { return dtr_; }
bool SerialControl::RTSEnable() const noexcept { return rts_; }
bool SerialControl::ModemLinesApplied() const noexcept { return modemLinesApplied_; }

// The new value is recorded first because applyModemLines reads dtr_; any failure puts the old
// value back before rethrowing.
void SerialControl::DTREnable(bool on) {
  const bool before = dtr_;
  dtr_ = on;
  try {
    applyModemLines();
  } catch (...) {
    dtr_ = before;
    throw;
  }
}

void SerialControl::RTSEnable(bool on) {
  const bool before = rts_;
  rts_ = on;
  try {
    applyModemLines();
  } catch (...) {
    rts_ = before;
    throw;
  }
}

void SerialControl::applyModemLines() {
  if (!line_) return;  // taken over when the port opens
  try {
    // modemLinesApplied_ follows the latest attempt, so it turns false when a device without modem
    // lines refuses a change.
    modemLinesApplied_ = line_->setModemLines(dtr_, rts_);
  } catch (const LineError& e) {
    raiseFrom(e, error::SetCommStateFailed);
  }
}

bool SerialControl::DSRHolding() {
  Line& line = openLine();
  try {
    return line.dsr().value_or(false);
  } catch (const LineError& e) {
    raiseFrom(e, error::ReadFailed);
  }
}

Line& SerialControl::openLine() {
  if (!line_) raise(error::PortNotOpen, "Operation valid only when the port is open");
  return *line_;
}

// Fills buffer_ from the device up to kInputCapacity; when inputMayWait_ is false a look that does
// not wait decides whether any read happens at all.
void SerialControl::drain() {
  Line& line = openLine();
  // Only what a read put there is used.
  std::array<uint8_t, 16384> chunk;
  try {
    if (!inputMayWait_ && !line.inputWaiting()) return;
    inputMayWait_ = true;
    while (buffer_.size() < kInputCapacity) {
      // With 100 bytes left below capacity the read asks for 100; if it gets all 100 the loop ends
      // with inputMayWait_ still true, since the device may hold more.
      const std::size_t room = std::min(chunk.size(), kInputCapacity - buffer_.size());
      const std::size_t n = line.read(std::span<uint8_t>(chunk.data(), room));
      buffer_.append(reinterpret_cast<const char*>(chunk.data()), n);
      // A read that did not fill its room found the device empty.
      if (n < room) {
        inputMayWait_ = false;
        break;
      }
    }
  } catch (const LineError& e) {
    raiseFrom(e, error::ReadFailed);
  }
}

int32_t SerialControl::InBufferCount() {
  drain();
  return static_cast<int32_t>(buffer_.size());
}

void SerialControl::InBufferCount(int32_t count) {
  // Only 0 is accepted, the port must be open, and both the control's buffer and the device's
  // input are thrown away.
  if (count != 0) raise(error::InvalidPropertyValue, "Invalid property value");
  Line& line = openLine();
  buffer_.clear();
  try {
    line.discardInput();
  } catch (const LineError& e) {
    raiseFrom(e, error::ReadFailed);
  }
}

int32_t SerialControl::InputLen() const noexcept { return inputLen_; }

void SerialControl::InputLen(int32_t length) {
  if (length < 0) raise(error::InvalidPropertyValue, "Invalid property value");
  inputLen_ = length;
}

int16_t SerialControl::InputMode() const noexcept { return inputMode_; }

void SerialControl::InputMode(int16_t mode) {
  if (mode != 0 && mode != 1) raise(error::InvalidPropertyValue, "Invalid property value");
  inputMode_ = mode;
}

std::string SerialControl::Input() {
  drain();
  // With InputLen 4 and 10 bytes buffered, 4 are returned and 6 stay for the next call; InputLen 0
  // takes all 10.
  const std::size_t take = inputLen_ == 0
                               ? buffer_.size()
                               : std::min(buffer_.size(), static_cast<std::size_t>(inputLen_));
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

void SerialControl::Output(std::string_view bytes) {
  Line& line = openLine();
  auto& clk = corvel::clock::current();
  auto data =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The stall clock restarts on each write that takes at least one byte, so only an unbroken run
  // of refused writes counts against outputStallTimeout_; with a zero limit the first refused
  // write fails at once.
  auto lastProgress = clk.now();
  constexpr Duration kSlice = std::chrono::milliseconds(20);
  try {
    while (!data.empty()) {
      const std::size_t n = line.write(data);
      if (n > 0) {
        data = data.subspan(n);
        lastProgress = clk.now();
        continue;
      }
      const Duration stalled = clk.now() - lastProgress;
      if (stalled >= outputStallTimeout_) {
        raise(error::WriteFailed,
              "The device took no data for " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(outputStallTimeout_)
                          .count()) +
                  " ms");
      }
      // Between tries the thread's messages are pumped, then the wait lasts at most 20 ms and
      // never past the stall limit: with 5 s allowed and 4.99 s stalled it waits 10 ms.
      corvel::messages::pumpMessages();
      line.waitWritable(std::min(kSlice, outputStallTimeout_ - stalled));
    }
  } catch (const LineError& e) {
    raiseFrom(e, error::WriteFailed);
  }
}

bool SerialControl::WaitForInput(Duration timeout) {
  Line& line = openLine();
  if (buffer_.size() >= kInputCapacity) {
    // The buffer is full and the device may hold more: nothing new can be
    // taken until the caller reads, so the wait is a plain pause.
    corvel::clock::current().sleepFor(timeout);
    return false;
  }
  // What the device holds is taken by the next look at the count; a device
  // still holding bytes ends the wait at once, and the caller's look empties
  // it, so a loop around this wait does not spin.
  try {
    const bool readable = line.waitReadable(timeout);
    // A true result lets the next drain read at once instead of looking first.
    if (readable) inputMayWait_ = true;
    return readable;
  } catch (const LineError& e) {
    raiseFrom(e, error::ReadFailed);
  }
}

}  // namespace corvel::serial
