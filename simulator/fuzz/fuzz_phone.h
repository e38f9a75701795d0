// One phone shared by all runs of a fuzz target (building it reads the
// tables and lays out the file system), brought back to a known state
// before each run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvel/sim/phone.h"

namespace simfuzz {

inline corvel::sim::PhoneModel& phone() {
  static corvel::sim::PhoneModel* model = [] {
    corvel::sim::PhoneConfig config;
    config.tciDir = SIM_TCI_DIR;
    config.restartTime = std::chrono::milliseconds(0);
    return new corvel::sim::PhoneModel(config);
  }();
  model->faults().clear();
  model->powerOn();
  return *model;
}

// Takes the input piece by piece: a length byte, then that many bytes.
class Pieces {
 public:
  Pieces(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  corvel::sim::ByteView next() {
    const std::size_t want = byte();
    const std::size_t take = want < size_ ? want : size_;
    corvel::sim::ByteView out(data_, take);
    data_ += take;
    size_ -= take;
    return out;
  }
  corvel::sim::ByteView rest() {
    corvel::sim::ByteView out(data_, size_);
    data_ += size_;
    size_ = 0;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace simfuzz
