// The phone's MCU and DSP datalog streams: endless, deterministic byte
// streams, so a reader can check that nothing was lost or reordered.
//
// The stream is a run of 16-byte records r = 0, 1, 2, ...:
//   byte 0      channel letter ('M' for MCU, 'D' for DSP)
//   byte 1      A5
//   bytes 2-5   r, 32-bit big-endian
//   bytes 6-15  (r + i) mod 256 for i = 0..9
#pragma once

#include <cstdint>
#include <mutex>

#include "corvel/sim/types.h"

namespace corvel::sim {

enum class DatalogChannel : char { Mcu = 'M', Dsp = 'D' };

class DatalogStream {
 public:
  explicit DatalogStream(DatalogChannel channel) : channel_(channel) {}

  // The next `count` bytes of the stream (thread-safe).
  Bytes next(std::size_t count);
  std::uint64_t position() const;
  void rewind();

  // The bytes of a stream at a given offset, for checking what was read.
  static Bytes expected(DatalogChannel channel, std::uint64_t offset, std::size_t count);

 private:
  DatalogChannel channel_;
  mutable std::mutex mutex_;
  std::uint64_t position_ = 0;
};

}  // namespace corvel::sim
