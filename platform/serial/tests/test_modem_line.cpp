// The modem line set-up on real pseudo-terminals: purge, time-outs and the
// error state, and what a descriptor that is no terminal gets.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "corvel/serial/modem_line.h"
#include "corvel/testing/pty_port.h"

namespace corvel::serial {
namespace {

class PseudoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  }
  // Bytes from the far end, waiting on our side.
  int waiting() const {
    int n = -1;
    ::ioctl(slave, FIONREAD, &n);
    return n;
  }
  void sendFromFarEnd(const char* text, int n) {
    ASSERT_EQ(::write(master, text, static_cast<size_t>(n)), n);
    for (int i = 0; i < 200 && waiting() < n; ++i) ::usleep(5000);
    ASSERT_EQ(waiting(), n);
  }

  corvel::testing::PtyPair pty;
  const int master = pty.master();
  const int slave = pty.slave();
};

TEST_F(PseudoTerminal, PurgeDropsWhatWasReceived) {
  sendFromFarEnd("hello", 5);
  EXPECT_EQ(purgeLine(slave, kPurgeTxAbort | kPurgeTxClear), 0);
  EXPECT_EQ(waiting(), 5);  // only the transmit side was asked for
  EXPECT_EQ(purgeLine(slave, kPurgeAll), 0);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(purgeLine(slave, 0x10), EINVAL);
}

TEST_F(PseudoTerminal, TimeoutsBecomeTheTerminalsReadTimeout) {
  struct Case {
    CommTimeouts timeouts;
    int vmin, vtime;
  };
  const Case cases[] = {
      {{20, 1, 5000, 2, 8000}, 0, 50},              // the modem set-up: 5 s for the first byte
      {{kTimeoutMax, 0, 0, 0, 0}, 0, 0},            // return at once
      {{0, 0, 0, 0, 0}, 1, 0},                      // wait for the first byte
      {{kTimeoutMax, kTimeoutMax, 1, 0, 0}, 0, 1},  // at least a tenth of a second
      {{0, 0, 60000, 0, 0}, 0, 255},                // as long as a terminal can wait
  };
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeouts.readTotalConstant);
    ASSERT_EQ(setLineTimeouts(slave, c.timeouts), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], c.vmin);
    EXPECT_EQ(t.c_cc[VTIME], c.vtime);
    // Speed and line settings stay as they were.
    EXPECT_EQ(t.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&t), ::cfgetospeed(&before));
  }
}

TEST_F(PseudoTerminal, ClearingErrorsReportsTheQueues) {
  sendFromFarEnd("abc", 3);
  LineStatus status;
  EXPECT_EQ(clearLineErrors(slave, &status), 0);
  EXPECT_EQ(status.inQueue, 3u);
  EXPECT_EQ(clearLineErrors(slave), 0);
}

TEST(ModemLine, NoTerminalNoSetup) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_EQ(purgeLine(pipeEnds[0], kPurgeAll), ENOTTY);
  EXPECT_EQ(setLineTimeouts(pipeEnds[0], {}), ENOTTY);
  EXPECT_EQ(clearLineErrors(pipeEnds[0]), ENOTTY);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  EXPECT_EQ(purgeLine(-1, kPurgeAll), EBADF);
}

}  // namespace
}  // namespace corvel::serial
