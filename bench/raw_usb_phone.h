// The baselines of the USB benchmarks: raw clients of a phone of the
// simulated device backend, sending a frame's bytes through the device seam
// without our libraries, so that the phone's own work falls on the baseline
// as on the figure beside it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/devices/wire.h"
#include "corvel/sim/devices.h"

namespace bench {

// The interface of the first simulated phone whose path names interface
// `number` ("mi_08" for 8), opened. Throws when there is none.
inline std::unique_ptr<corvel::devices::DeviceHandle> openPhoneInterface(
    corvel::sim::SimulatedDevices& sim, unsigned number) {
  char marker[8];
  std::snprintf(marker, sizeof marker, "mi_%02x", number);
  for (std::size_t n = 0;; ++n) {
    const auto info = sim.interfaceAt(corvel::devices::classes::Phone, n);
    if (!info) throw std::runtime_error("the simulated phone shows no such interface");
    if (info->path.find(marker) != std::string::npos) return sim.open(info->path);
  }
}

// One test command over the control interface as the phone's driver takes
// it: the frame (set-up packet and all) sent, the status polled until a
// reply waits, the reply fetched.
class RawControlClient {
 public:
  RawControlClient(corvel::devices::DeviceHandle& device, std::vector<std::uint8_t> frame)
      : device_(device), frame_(std::move(frame)) {
    if (frame_.size() < 8) throw std::runtime_error("the frame has no set-up packet");
  }

  void operator()() {
    using corvel::devices::requests::Control;
    request(Control, frame_, sendReply_, "the raw send failed");
    const std::array<std::uint8_t, 9> status = {0xC1, 0x00, 0x00, 0x00, frame_[4],
                                                0x00, 0x08, 0x00, 0x00};
    do {
      request(Control, status, statusReply_, "the raw status poll failed");
    } while (statusReply_[4] == 0);
    const auto length = static_cast<std::uint16_t>(((statusReply_[5] << 8) | statusReply_[6]) + 8);
    const std::array<std::uint8_t, 9> fetch = {0xC1,
                                               0x01,
                                               0x01,
                                               0x00,
                                               frame_[4],
                                               0x00,
                                               static_cast<std::uint8_t>(length & 0xFF),
                                               static_cast<std::uint8_t>(length >> 8),
                                               0x00};
    request(Control, fetch, std::span(message_).first(static_cast<std::size_t>(length) + 12),
            "the raw fetch failed");
  }

 private:
  void request(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
               const char* failure) {
    if (device_.request(code, in, out, kWait).status != corvel::devices::IoStatus::Ok) {
      throw std::runtime_error(failure);
    }
  }

  static constexpr std::chrono::milliseconds kWait{5000};
  corvel::devices::DeviceHandle& device_;
  std::vector<std::uint8_t> frame_;
  std::array<std::uint8_t, 128> sendReply_{};
  std::array<std::uint8_t, 12> statusReply_{};
  std::vector<std::uint8_t> message_ = std::vector<std::uint8_t>(0x10000 + 12);
};

// One test command over a bulk interface: the frame without its set-up
// packet written, then read until the reply's `replyBytes` have come.
class RawBulkClient {
 public:
  RawBulkClient(corvel::devices::DeviceHandle& device, std::span<const std::uint8_t> frame,
                std::size_t replyBytes)
      : device_(device), replyBytes_(replyBytes) {
    // 0x02, the length (32-bit little-endian), the data.
    const auto size = static_cast<std::uint32_t>(frame.size());
    write_.resize(5 + frame.size());
    write_[0] = 0x02;
    for (std::size_t i = 0; i < 4; ++i) write_[1 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    std::copy(frame.begin(), frame.end(), write_.begin() + 5);
  }

  void operator()() {
    using namespace corvel::devices;
    if (device_.request(requests::BulkWrite, write_, writeReply_, kWait).status != IoStatus::Ok) {
      throw std::runtime_error("the raw bulk write failed");
    }
    for (std::size_t got = 0; got < replyBytes_;) {
      const auto r = device_.request(requests::BulkRead, kRead, readReply_, kWait);
      if (r.status != IoStatus::Ok || r.bytesReturned <= kReplyHeaderSize) {
        throw std::runtime_error("the raw bulk read failed");
      }
      got += r.bytesReturned - kReplyHeaderSize;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kWait{5000};
  static constexpr std::array<std::uint8_t, 5> kRead = {0x02, 0x00, 0x10, 0x00, 0x00};  // 4096
  corvel::devices::DeviceHandle& device_;
  std::size_t replyBytes_;
  std::vector<std::uint8_t> write_;
  std::array<std::uint8_t, 64> writeReply_{};
  std::array<std::uint8_t, corvel::devices::kReplyHeaderSize + corvel::devices::kBulkReadMaxData>
      readReply_{};
};

}  // namespace bench
