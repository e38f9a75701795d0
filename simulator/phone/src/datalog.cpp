/*
 * Produces a deterministic byte stream for each datalog channel, cut into 16-byte records, so that
 * the byte at any offset can be computed without keeping state. DatalogStream keeps a
 * mutex-guarded read position that next advances and rewind resets, and expected rebuilds the
 * bytes for any offset.
 */
#include "corvel/sim/datalog.h"

namespace corvel::sim {

namespace {
constexpr std::uint64_t kRecordSize = 16;

std::uint8_t streamByte(DatalogChannel channel, std::uint64_t offset) {
  // Byte 0 is the channel, byte 1 a fixed 0xA5, bytes 2 to 5 the record number big-endian
  // (truncated to 32 bits), and bytes 6 to 15 count up from the record number. Example: offset 37
  // is record 2, index 5, giving 2, while offset 47 is index 15, giving 2 + 9 = 11.
  const std::uint64_t record = offset / kRecordSize;
  const auto index = static_cast<unsigned>(offset % kRecordSize);
  const auto r32 = static_cast<std::uint32_t>(record);
  switch (index) {
    case 0:
      return static_cast<std::uint8_t>(channel);
    case 1:
      return 0xA5;
    case 2:
      return static_cast<std::uint8_t>(r32 >> 24);
    case 3:
      return static_cast<std::uint8_t>(r32 >> 16);
    case 4:
      return static_cast<std::uint8_t>(r32 >> 8);
    case 5:
      return static_cast<std::uint8_t>(r32);
    default:
      return static_cast<std::uint8_t>((record + index - 6) & 0xFF);
  }
}
}  // namespace

Bytes DatalogStream::expected(DatalogChannel channel, std::uint64_t offset, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = streamByte(channel, offset + i);
  return out;
}

Bytes DatalogStream::next(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Reading and advancing under one lock gives concurrent callers disjoint, consecutive ranges.
  Bytes out = expected(channel_, position_, count);
  position_ += count;
  return out;
}

std::uint64_t DatalogStream::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void DatalogStream::rewind() {
  std::lock_guard lock(mutex_);
  position_ = 0;
}

}  // namespace corvel::sim
