/*
 * Opens the modem terminal named by a record's location property and wraps it as a ModemPort.
 * OpenModemPort accepts only a plain path under /dev that opens as a terminal, and pairs it with
 * an eventfd used for cancelling. Setup purges the line and sets it to raw 8-bit, 115200 baud,
 * with no flow control. Read and Write wait in poll() on both the line and that eventfd. Cancel
 * makes the current call and every later one fail, and the port closes both descriptors when it is
 * destroyed.
 */
#include "device/modem_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "corvel/serial/modem_line.h"

namespace zenlo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A read waits this long for a first byte, then returns empty.
constexpr int kReadWaitMs = 1;
// Writes: a constant of 8000 ms and 2 ms per byte, as the port's write
// time-outs say.
constexpr int64_t kWriteConstantMs = 8000;
constexpr int64_t kWritePerByteMs = 2;

// Owns both descriptors from construction on. cancelFd_ is only ever written, never read, so once
// Cancel raises it, every later poll sees it readable.
class TerminalModemPort final : public ModemPort {
 public:
  TerminalModemPort(int fd, int cancelFd) : fd_(fd), cancelFd_(cancelFd) {}
  ~TerminalModemPort() override {
    ::close(fd_);
    ::close(cancelFd_);
  }
  TerminalModemPort(const TerminalModemPort&) = delete;
  TerminalModemPort& operator=(const TerminalModemPort&) = delete;

  bool Setup() override {
    using namespace corvel::serial;
    if (cancelled_.load()) return false;
    if (purgeLine(fd_, kPurgeAll) != 0) return false;
    // Read interval and multiplier "forever", 1 ms constant: a read returns
    // what has come, waits briefly for a first byte, else ends empty. Read()
    // keeps that wait itself, so the terminal's own read waits are not used.
    const CommTimeouts timeouts{kTimeoutMax, kTimeoutMax, 1, 2, 8000};
    if (setLineTimeouts(fd_, timeouts) != 0) return false;
    if (clearLineErrors(fd_) != 0) return false;
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem status lines, so reads and writes do not depend on a carrier
    // signal.
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 |
                  CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF);
    // With VMIN and VTIME at zero, read() returns at once with whatever is buffered; the only wait
    // is the poll() in Read.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return false;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
    // DTR off, RTS on. A pseudo-terminal has no modem lines; that is no
    // failure.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (::ioctl(fd_, TIOCMBIC, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) return false;
    if (::ioctl(fd_, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL) return false;
    return true;
  }

  std::optional<size_t> Read(std::span<uint8_t> into) override {
    if (cancelled_.load()) return std::nullopt;
    if (into.empty()) return size_t{0};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kReadWaitMs);
    // An interrupted poll counts as zero bytes, so the caller's loop simply tries again; any other
    // poll failure ends the port.
    if (ready < 0) return errno == EINTR ? std::optional<size_t>(0) : std::nullopt;
    // The cancel is looked at before the data, so a raised cancel fails the read even when bytes
    // are waiting.
    if (fds[1].revents != 0) return std::nullopt;
    if (ready == 0) return size_t{0};
    const ssize_t got = ::read(fd_, into.data(), into.size());
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return size_t{0};
    // EIO or an end of file: the far end has gone (the modem was pulled).
    return std::nullopt;
  }

  bool Write(std::span<const uint8_t> data) override {
    // The deadline grows with the data size: the 11-byte "AT+MODE=8\r\n" gets 8000 + 2 × 11 = 8022
    // ms.
    const auto deadline =
        Clock::now() +
        milliseconds(kWriteConstantMs + kWritePerByteMs * static_cast<int64_t>(data.size()));
    size_t done = 0;
    while (done < data.size()) {
      if (cancelled_.load()) return false;
      const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
      if (put > 0) {
        done += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
      // The poll is capped at 100 ms, so the deadline is checked again at least that often even if
      // the line never becomes writable.
      if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0 &&
          errno != EINTR) {
        return false;
      }
      if (fds[1].revents != 0) return false;
    }
    return true;
  }

  void Cancel() override {
    // The flag stops calls that start later, and the eventfd wakes a Read or Write already waiting
    // in poll().
    cancelled_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof one);
  }

 private:
  int fd_;
  int cancelFd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

// Accepts "/dev/" followed only by non-empty parts that are not "." or "..". For example,
// "/dev/ttyACM0" passes, while "/dev//x", "/dev/../etc" and "/dev/tty/" all fail.
bool IsTerminalPath(std::string_view path) {
  if (!path.starts_with("/dev/") || path.size() <= 5) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t at = 1;
  // The loop runs up to and including size(), so a trailing slash yields an empty last part and
  // the path is rejected.
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::optional<std::string> ModemTerminalOf(const SUID& record) {
  const std::string_view location = record.properties[kPropLocation].View();
  if (!IsTerminalPath(location)) return std::nullopt;
  return std::string(location);
}

std::shared_ptr<ModemPort> OpenModemPort(const std::string& terminal) {
  if (!IsTerminalPath(terminal)) return nullptr;
  const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // A regular file or other non-terminal under /dev is refused, and each failure path closes every
  // descriptor opened so far.
  if (!::isatty(fd)) {
    ::close(fd);
    return nullptr;
  }
  const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd < 0) {
    ::close(fd);
    return nullptr;
  }
  try {
    return std::make_shared<TerminalModemPort>(fd, cancelFd);
  } catch (...) {
    ::close(fd);
    ::close(cancelFd);
    return nullptr;
  }
}

}  // namespace zenlo
