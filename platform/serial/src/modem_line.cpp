/*
 * Maps the port API's purge, time-out and error-state calls onto termios calls on a terminal
 * descriptor. Each call first reads the terminal's attributes through terminalState, so a
 * descriptor that is no terminal fails with tcgetattr's errno before anything is changed.
 */
#include "corvel/serial/modem_line.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace corvel::serial {

namespace {

int terminalState(int fd, termios* tio) { return ::tcgetattr(fd, tio) == 0 ? 0 : errno; }

}  // namespace

int purgeLine(int fd, uint32_t flags) {
  // Unknown flags fail with EINVAL before the descriptor is even checked.
  if ((flags & ~kPurgeAll) != 0) return EINVAL;
  termios tio{};
  if (int e = terminalState(fd, &tio); e != 0) return e;
  const bool tx = (flags & kPurgeTxClear) != 0;
  const bool rx = (flags & kPurgeRxClear) != 0;
  if (!tx && !rx) return 0;
  // Flags 0xA (RxAbort with RxClear) flush only input, TCIFLUSH; 0x3 (both aborts only) returned 0
  // above after the terminal check.
  const int queue = tx && rx ? TCIOFLUSH : (tx ? TCOFLUSH : TCIFLUSH);
  return ::tcflush(fd, queue) == 0 ? 0 : errno;
}

int setLineTimeouts(int fd, const CommTimeouts& timeouts) {
  termios tio{};
  if (int e = terminalState(fd, &tio); e != 0) return e;
  cc_t vmin = 0;
  cc_t vtime = 0;
  const bool noTotals = timeouts.readTotalMultiplier == 0 && timeouts.readTotalConstant == 0;
  if (timeouts.readInterval == kTimeoutMax && noTotals) {
    // Return at once.
  } else if (timeouts.readInterval == 0 && noTotals) {
    vmin = 1;
  } else {
    // Widened to 64 bits so a constant near kTimeoutMax cannot overflow when 99 is added; 250 ms
    // gives 3 tenths, 30000 ms gives 300 and is held at 255, and 0 with a nonzero multiplier gives
    // 0 and is raised to 1.
    const uint64_t tenths = (uint64_t{timeouts.readTotalConstant} + 99) / 100;
    vtime = static_cast<cc_t>(tenths == 0 ? 1 : (tenths > 255 ? 255 : tenths));
  }
  tio.c_cc[VMIN] = vmin;
  tio.c_cc[VTIME] = vtime;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
}

int clearLineErrors(int fd, LineStatus* status) {
  termios tio{};
  if (int e = terminalState(fd, &tio); e != 0) return e;
  int in = 0;
  int out = 0;
  if (::ioctl(fd, FIONREAD, &in) != 0) return errno;
  if (::ioctl(fd, TIOCOUTQ, &out) != 0) return errno;
  if (status != nullptr) {
    // A negative count from ioctl is reported as 0.
    status->inQueue = in > 0 ? static_cast<std::size_t>(in) : 0;
    status->outQueue = out > 0 ? static_cast<std::size_t>(out) : 0;
  }
  return 0;
}

}  // namespace corvel::serial
