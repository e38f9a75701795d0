// The serial line seam: everything the serial control needs from the
// operating system, as one small interface. The production implementation
// drives a termios device; the test double (fake_line.h) plays a scripted
// peer and injects faults. Nothing above this seam touches a file
// descriptor, and nothing below it knows about the control's properties or
// error numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace corvel::serial {

using Duration = std::chrono::steady_clock::duration;

enum class Parity { None, Even, Odd, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };
enum class FlowControl { None, XonXoff, RtsCts, Both };

struct LineSettings {
  uint32_t baud = 9600;
  Parity parity = Parity::None;
  int dataBits = 8;
  StopBits stopBits = StopBits::One;
  FlowControl flow = FlowControl::None;

  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Why an operation on a line failed.
enum class LineFault {
  NoDevice,     // nothing behind that port number
  Busy,         // another program holds the port
  Denied,       // no permission to open the device
  Unsupported,  // a setting the device cannot take (an odd baud rate, say)
  Io,           // the device failed while in use
};

class LineError : public std::runtime_error {
 public:
  LineError(LineFault fault, std::string what, int sysError = 0)
      : std::runtime_error(std::move(what)), fault_(fault), sysError_(sysError) {}
  LineFault fault() const noexcept { return fault_; }
  int sysError() const noexcept { return sysError_; }

 private:
  LineFault fault_;
  int sysError_;
};

// An open serial device. All calls return at once except the two waits,
// which block for at most their time-out.
class Line {
 public:
  virtual ~Line() = default;

  // Applies the line settings and flow control; throws LineError.
  virtual void configure(const LineSettings& settings) = 0;
  // Sets the DTR and RTS lines. False when the device has no modem lines
  // (a pseudo-terminal): nothing was changed and that is not an error.
  virtual bool setModemLines(bool dtr, bool rts) = 0;
  // The DSR line; nullopt when the device has no modem lines.
  virtual std::optional<bool> dsr() = 0;

  // Reads what is waiting, up to into.size() bytes; 0 when nothing is
  // waiting or the far end has gone (see hungUp). Throws LineError.
  virtual std::size_t read(std::span<uint8_t> into) = 0;
  // Writes what the device takes now; 0 when its buffer is full. Throws
  // LineError.
  virtual std::size_t write(std::span<const uint8_t> bytes) = 0;
  // Blocks until input may be waiting or the time-out passes; true when
  // input may be waiting. A line whose far end has gone waits out the
  // time-out, so callers that loop on it do not spin.
  virtual bool waitReadable(Duration timeout) = 0;
  // The same for room to write.
  virtual bool waitWritable(Duration timeout) = 0;
  // A look that does not wait: true when a read now would find input or
  // report a fault. False on a line whose far end has gone (reads there
  // find nothing). Throws LineError.
  virtual bool inputWaiting() = 0;
  // Throws away input the device holds.
  virtual void discardInput() = 0;
  // The far end has gone away (a pseudo-terminal's other side closed, a USB
  // adapter unplugged). Reads then return 0.
  virtual bool hungUp() const = 0;
};

// Opens lines by COM port number (1 and up).
class LineBackend {
 public:
  virtual ~LineBackend() = default;
  virtual std::unique_ptr<Line> open(int portNumber) = 0;
};

// The device of COM port n: the environment variable CORVEL_COM<n>, else the
// setting Serial/COM<n> of the registry stand-in, else /dev/ttyS(n-1).
std::filesystem::path devicePath(int portNumber);

// The termios backend: opens devicePath(n) without becoming its controlling
// terminal, exclusively, in raw mode.
std::shared_ptr<LineBackend> termiosBackend();

// The backend that new opens use: the termios backend unless a test
// installed another. Installing nullptr restores the termios backend.
std::shared_ptr<LineBackend> currentBackend();
void installBackend(std::shared_ptr<LineBackend> backend);

}  // namespace corvel::serial
