// The termios implementation of the serial line seam.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "corvel/serial/line.h"

namespace corvel::serial {

namespace {

// Joins a context text and the system's message for err with a colon, so every LineError text
// reads as what was being done, then why it failed.
std::string describe(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Looks for an exact match in the table of termios rate constants, so there is no rounding to a
// nearby rate. Any rate not listed, such as 12345, throws Unsupported. configure calls this before
// tcsetattr, so the line keeps its previous settings.
speed_t speedFor(uint32_t baud) {
  struct Rate {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) return r.speed;
  }
  throw LineError(LineFault::Unsupported,
                  "baud rate " + std::to_string(baud) + " is not supported");
}

// Milliseconds for poll(2): a positive wait below one millisecond still
// waits one, so that a caller looping on it cannot spin.
int pollMillis(Duration timeout) {
  // A zero or negative wait makes poll(2) return at once.
  if (timeout <= Duration::zero()) return 0;
  // Rounds up, so a wait of 1.2 ms becomes 2 ms and 500 µs becomes 1 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  // Clamps very long durations to the largest int, so the narrowing cast cannot wrap to a negative
  // wait, which poll(2) would treat as infinite.
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

// The modem-line ioctls fail with these codes on devices that have no modem control lines, such as
// a pseudo-terminal. Callers treat that as an absent feature, not as an I/O fault.
bool noModemLines(int err) { return err == ENOTTY || err == EINVAL; }

// Owns one open terminal descriptor. hungUp_ is set by read, write and wait once the far end is
// gone. No code clears it, so a hang-up lasts for the life of the object.
class TermiosLine final : public Line {
 public:
  TermiosLine(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Leaves exclusive mode, then closes. Closing also drops the flock taken in open. Errors are
  // ignored here, since a destructor cannot report them.
  ~TermiosLine() override {
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  // Copying is deleted, because two copies would close the same descriptor twice.
  TermiosLine(const TermiosLine&) = delete;
  TermiosLine& operator=(const TermiosLine&) = delete;

  // Starts from the current attributes and forces raw mode. It then clears every bit that the
  // settings choose, so a new configure leaves nothing from the previous one. Any refusal throws
  // before tcsetattr, so the line is never left half set.
  void configure(const LineSettings& s) override {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) fail(LineFault::Io, "reading the line settings");
    ::cfmakeraw(&t);
    // CLOCAL makes opening and reading ignore the carrier line; CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // Clears these bits before the switches below. Without this, going from 7,E,2 to 8,N,1 would
    // keep the old parity and stop bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // INPCK stays off, so input parity is not checked, even when a parity mode is set below.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    switch (s.dataBits) {
      case 5:
        t.c_cflag |= CS5;
        break;
      case 6:
        t.c_cflag |= CS6;
        break;
      case 7:
        t.c_cflag |= CS7;
        break;
      case 8:
        t.c_cflag |= CS8;
        break;
      default:
        // Any count outside 5 to 8 is refused before anything is applied.
        throw LineError(LineFault::Unsupported, std::to_string(s.dataBits) + " data bits");
    }
    switch (s.parity) {
      case Parity::None:
        break;
      case Parity::Even:
        t.c_cflag |= PARENB;
        break;
      case Parity::Odd:
        t.c_cflag |= PARENB | PARODD;
        break;
      case Parity::Mark:
        // With CMSPAR the parity bit is fixed: PARODD makes it always 1 (mark), and leaving PARODD
        // off makes it always 0 (space).
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
      case Parity::Space:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    }
    switch (s.stopBits) {
      case StopBits::One:
        break;
      case StopBits::Two:
        t.c_cflag |= CSTOPB;
        break;
      case StopBits::OneAndHalf:
        // termios has no setting for one and a half stop bits. The settings parser accepts that
        // value, so it is refused here instead.
        throw LineError(LineFault::Unsupported, "1.5 stop bits");
    }
    // Both turns on the hardware handshake here and the software handshake on the next line.
    if (s.flow == FlowControl::RtsCts || s.flow == FlowControl::Both) t.c_cflag |= CRTSCTS;
    if (s.flow == FlowControl::XonXoff || s.flow == FlowControl::Both) t.c_iflag |= IXON | IXOFF;
    // Reads never block: the control waits in poll(2) instead.
    t.c_cc[VMIN] = 1;
    // The descriptor was opened with O_NONBLOCK, so a read with nothing waiting gives EAGAIN, and
    // read() below turns that into 0.
    t.c_cc[VTIME] = 0;
    // An unsupported rate throws here, while the line still has its old attributes.
    const speed_t speed = speedFor(s.baud);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    // TCSANOW applies the settings at once, without waiting for pending output to drain.
    if (::tcsetattr(fd_, TCSANOW, &t) != 0)
      fail(LineFault::Unsupported, "applying the line settings");
  }

  // Reads all modem bits, changes only DTR and RTS, and writes them back, so the other bits keep
  // their state. It returns false when the device has no modem lines and throws on any other
  // failure.
  bool setModemLines(bool dtr, bool rts) override {
    int state = 0;
    if (::ioctl(fd_, TIOCMGET, &state) != 0) {
      if (noModemLines(errno)) return false;
      fail(LineFault::Io, "reading the modem lines");
    }
    // For example, with both bits set and dtr true, rts false: DTR stays set and RTS is cleared.
    state = dtr ? (state | TIOCM_DTR) : (state & ~TIOCM_DTR);
    state = rts ? (state | TIOCM_RTS) : (state & ~TIOCM_RTS);
    if (::ioctl(fd_, TIOCMSET, &state) != 0) {
      if (noModemLines(errno)) return false;
      fail(LineFault::Io, "setting the modem lines");
    }
    return true;
  }

  // nullopt separates a device with no modem lines from one whose DSR is low.
  std::optional<bool> dsr() override {
    int state = 0;
    if (::ioctl(fd_, TIOCMGET, &state) != 0) {
      if (noModemLines(errno)) return std::nullopt;
      fail(LineFault::Io, "reading the modem lines");
    }
    return (state & TIOCM_DSR) != 0;
  }

  // Returns the number of bytes read. A 0 means either that nothing is waiting or that the far end
  // hung up, and hungUp() tells the two apart.
  std::size_t read(std::span<uint8_t> into) override {
    // An empty span must not reach read(2): that call would return 0, and 0 would be taken as a
    // hang-up.
    if (into.empty() || hungUp_) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // End of input on a terminal: the far end has hung up.
        hungUp_ = true;
        return 0;
      }
      // A signal interrupted the call, so it is retried.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == EIO) {
        // A pseudo-terminal whose other side closed, or an adapter that was
        // unplugged: no more input will come.
        hungUp_ = true;
        return 0;
      }
      // Any other error throws, and hungUp_ stays as it was.
      fail(LineFault::Io, "reading");
    }
  }

  // May send fewer bytes than asked, or none when the output queue is full; the caller loops. EIO
  // marks the line hung up and still throws, so later reads return 0 while this write is reported
  // as failed.
  std::size_t write(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return 0;
    for (;;) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == EIO) hungUp_ = true;
      fail(LineFault::Io, "writing");
    }
  }

  // Both waits share wait(), which differs only in the event asked for.
  bool waitReadable(Duration timeout) override { return wait(POLLIN, timeout); }
  bool waitWritable(Duration timeout) override { return wait(POLLOUT, timeout); }

  // Looks with a zero time-out. It returns true for any reported event, including POLLHUP or
  // POLLERR, so the caller goes on to read, and read() detects the hang-up.
  bool inputWaiting() override {
    if (hungUp_) return false;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const int r = ::poll(&p, 1, 0);
      // A result of 0 means nothing is ready; revents then stays 0.
      if (r >= 0) break;
      if (errno != EINTR) fail(LineFault::Io, "looking for input");
    }
    // A hang-up or an error is for the read to find out and report.
    return p.revents != 0;
  }

  void discardInput() override {
    // Once hung up, a failing flush is not reported, so discarding input on a dead line does not
    // throw.
    if (::tcflush(fd_, TCIFLUSH) != 0 && !hungUp_) fail(LineFault::Io, "discarding input");
  }

  bool hungUp() const override { return hungUp_; }

 private:
  // Saves errno first, because building the message strings could change it.
  [[noreturn]] void fail(LineFault fault, const std::string& what) {
    const int err = errno;
    throw LineError(fault, describe(path_.string() + ": " + what, err), err);
  }

  // Returns true only when the requested event was reported. Time-out, signal and hang-up all
  // return false.
  bool wait(short events, Duration timeout) {
    const int ms = pollMillis(timeout);
    // A hung-up line still takes the full time-out. A caller that loops on the wait therefore
    // sleeps instead of spinning.
    if (hungUp_) {
      // Nothing will come; poll(2) would report the hang-up at once, so the
      // wait is a plain pause.
      ::poll(nullptr, 0, ms);
      return false;
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r <= 0) return false;  // time-out, or a signal: the caller looks again
    // The requested event takes priority, so bytes still waiting behind a hang-up are reported as
    // readable.
    if ((p.revents & events) != 0) return true;
    // On a first hang-up or error, the line is marked hung up and the rest of the wait passes as a
    // pause. The same looping caller does not spin.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      hungUp_ = true;
      ::poll(nullptr, 0, ms);
    }
    return false;
  }

  // Owned by this object and closed only by the destructor.
  int fd_;
  std::filesystem::path path_;
  bool hungUp_ = false;
};

// Turns a port number into a device path, opens it, and checks that it is a terminal and free.
// Only then does it hand the descriptor to a TermiosLine.
class TermiosBackend final : public LineBackend {
 public:
  std::unique_ptr<Line> open(int portNumber) override {
    const std::filesystem::path path = devicePath(portNumber);
    // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps open from
    // waiting for carrier and makes reads and writes return EAGAIN. O_CLOEXEC keeps child
    // processes from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      LineFault fault = LineFault::Io;
      // A missing path, such as ENOENT, maps to NoDevice. Errors not listed stay Io.
      if (err == ENOENT || err == ENXIO || err == ENODEV || err == ENOTDIR)
        fault = LineFault::NoDevice;
      if (err == EBUSY) fault = LineFault::Busy;
      if (err == EACCES || err == EPERM) fault = LineFault::Denied;
      throw LineError(fault, describe("opening " + path.string(), err), err);
    }
    // A regular file opens without error, so isatty is the check that refuses it, as NoDevice.
    if (::isatty(fd) == 0) {
      ::close(fd);
      throw LineError(LineFault::NoDevice, path.string() + " is not a serial device");
    }
    // A port belongs to one program at a time, as on the system this code
    // came from; the advisory lock also holds against root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // LOCK_NB makes a second opener fail at once with Busy instead of waiting for the first to
      // close.
      const int err = errno;
      ::close(fd);
      throw LineError(LineFault::Busy, describe(path.string() + " is in use", err), err);
    }
    ::ioctl(fd, TIOCEXCL);
    // Ownership of the descriptor passes to the new line.
    return std::make_unique<TermiosLine>(fd, path);
  }
};

}  // namespace

// One backend per process. The function-local static is created once, on first call, with
// thread-safe initialisation.
std::shared_ptr<LineBackend> termiosBackend() {
  static const auto backend = std::make_shared<TermiosBackend>();
  return backend;
}

}  // namespace corvel::serial
