// Preparing a phone's modem interface as a serial port: the purge, time-out
// and error-state calls of the port API over a terminal descriptor. Baud
// rate and line settings are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::serial {

// What a purge does, as the port API's flags; kPurgeAll is every one.
inline constexpr uint32_t kPurgeTxAbort = 0x1;
inline constexpr uint32_t kPurgeRxAbort = 0x2;
inline constexpr uint32_t kPurgeTxClear = 0x4;
inline constexpr uint32_t kPurgeRxClear = 0x8;
inline constexpr uint32_t kPurgeAll = 0xF;

// The port API's time-outs, in milliseconds.
struct CommTimeouts {
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};
inline constexpr uint32_t kTimeoutMax = 0xFFFFFFFF;

// The queues of a line.
struct LineStatus {
  std::size_t inQueue = 0;   // received, not yet read
  std::size_t outQueue = 0;  // written, not yet sent
};

// Each returns 0 on success or the system error number (ENOTTY for a
// descriptor that is no terminal, EINVAL for flags it does not know).

// Drops what waits to be sent and/or what was received and not read. No
// transfer of ours is ever outstanding on the line, so the abort flags ask
// for nothing more than a check that the line is there.
int purgeLine(int fd, uint32_t flags);

// A terminal has one read time-out (VMIN/VTIME, in tenths of a second) and
// none for writes, so the port API's time-outs map as follows:
// - interval kTimeoutMax with both read totals 0: a read returns at once
//   with what has come (VMIN 0, VTIME 0);
// - all read values 0: a read waits for the first byte (VMIN 1, VTIME 0);
// - otherwise a read returns with what has come, or empty once the read
//   total constant has passed without a byte (VMIN 0, VTIME the constant
//   rounded up to tenths of a second, at least one tenth and at most 25.5
//   seconds).
// The interval between bytes and the per-byte multipliers have no terminal
// counterpart; a reader that needs them keeps its own clock. Writes to a
// terminal block only while its output queue is full.
int setLineTimeouts(int fd, const CommTimeouts& timeouts);

// A terminal keeps no error state that blocks its transfers, so there is
// nothing to clear: this checks that the line is there and reports its
// queues.
int clearLineErrors(int fd, LineStatus* status = nullptr);

}  // namespace corvel::serial
