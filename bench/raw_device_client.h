// Raw clients of a simulated phone's test-command interface through the
// device seam, without our libraries: the baselines of the benchmarks that
// carry test commands over USB. Each sends one frame and takes its whole
// reply the plainest way the interface allows, so that the phone's and the
// backend's own work fall on the baseline as on the figure beside it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/devices/backend.h"
#include "corvel/devices/wire.h"

namespace bench {

// Opens the first phone interface of `backend` whose path holds `marker`
// (e.g. "mi_08"); throws when there is none.
inline std::unique_ptr<corvel::devices::DeviceHandle> openPhoneInterface(
    corvel::devices::DeviceBackend& backend, std::string_view marker) {
  for (std::size_t n = 0;; ++n) {
    const auto info = backend.interfaceAt(corvel::devices::classes::Phone, n);
    if (!info) throw std::runtime_error("the simulated phone shows no test-command interface");
    if (info->path.find(marker) != std::string::npos) {
      if (auto device = backend.open(info->path)) return device;
      throw std::runtime_error("the simulated phone's interface does not open");
    }
  }
}

// A control interface: the frame (its own set-up packet first) goes out,
// the status is polled until a reply waits, and the reply is fetched.
class RawControlClient {
 public:
  // `interface`: the number the set-up packets address (8 for the phone's
  // test-command interface).
  RawControlClient(std::unique_ptr<corvel::devices::DeviceHandle> device, std::uint8_t interface)
      : device_(std::move(device)), interface_(interface), message_(0x10000 + 12) {
    status_ = {0xC1, 0x00, 0x00, 0x00, interface_, 0x00, 0x08, 0x00, 0x00};
  }

  // Sends a frame (its set-up packet first) and returns the reply: the
  // message's length (4 bytes) and the message.
  std::span<const std::uint8_t> exchange(std::span<const std::uint8_t> frame) {
    using corvel::devices::IoStatus;
    constexpr auto kControl = corvel::devices::requests::Control;
    if (device_->request(kControl, frame, sendReply_, kWait).status != IoStatus::Ok) {
      throw std::runtime_error("the raw send failed");
    }
    do {
      if (device_->request(kControl, status_, statusReply_, kWait).status != IoStatus::Ok) {
        throw std::runtime_error("the raw status poll failed");
      }
    } while (statusReply_[4] == 0);
    const auto length = static_cast<std::uint16_t>(((statusReply_[5] << 8) | statusReply_[6]) + 8);
    const std::array<std::uint8_t, 9> fetch = {0xC1,
                                               0x01,
                                               0x01,
                                               0x00,
                                               interface_,
                                               0x00,
                                               static_cast<std::uint8_t>(length & 0xFF),
                                               static_cast<std::uint8_t>(length >> 8),
                                               0x00};
    const auto fetched = std::span(message_).first(static_cast<std::size_t>(length) + 12);
    if (device_->request(kControl, fetch, fetched, kWait).status != IoStatus::Ok) {
      throw std::runtime_error("the raw fetch failed");
    }
    // The message's 32-bit little-endian length, then the message.
    const std::size_t size = fetched[0] | (std::size_t{fetched[1]} << 8) |
                             (std::size_t{fetched[2]} << 16) | (std::size_t{fetched[3]} << 24);
    if (size > fetched.size() - 4) throw std::runtime_error("the raw fetch is cut short");
    return fetched.first(4 + size);
  }

 private:
  static constexpr std::chrono::milliseconds kWait{5000};
  std::unique_ptr<corvel::devices::DeviceHandle> device_;
  std::uint8_t interface_;
  std::array<std::uint8_t, 9> status_{};
  std::array<std::uint8_t, 128> sendReply_{};
  std::array<std::uint8_t, 12> statusReply_{};
  std::vector<std::uint8_t> message_;
};

// A bulk interface: the frame goes out as one bulk write, and bulk reads
// gather the reply until its 12-byte-header messages end where the bytes
// do.
class RawBulkClient {
 public:
  explicit RawBulkClient(std::unique_ptr<corvel::devices::DeviceHandle> device)
      : device_(std::move(device)), piece_(4 + kMostData) {
    read_ = {0x02, static_cast<std::uint8_t>(kMostData & 0xFF),
             static_cast<std::uint8_t>(kMostData >> 8), 0x00, 0x00};
  }

  // Writes a frame (without a set-up packet) and returns the gathered reply.
  std::span<const std::uint8_t> exchange(std::span<const std::uint8_t> frame) {
    request(frame);
    return gather();
  }

 private:
  // The write request: 0x02, the data length (32-bit little-endian), the
  // data, zero padding to n + n % 16 bytes with n = length + 6.
  void request(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size() + 6;
    write_.assign(n + n % 16, 0);
    write_[0] = 0x02;
    for (std::size_t i = 0; i < 4; ++i) {
      write_[1 + i] = static_cast<std::uint8_t>(frame.size() >> (8 * i));
    }
    std::copy(frame.begin(), frame.end(), write_.begin() + 5);
  }

  std::span<const std::uint8_t> gather() {
    using corvel::devices::IoStatus;
    if (device_->request(corvel::devices::requests::BulkWrite, write_, {}, kWait).status !=
        IoStatus::Ok) {
      throw std::runtime_error("the raw bulk write failed");
    }
    reply_.clear();
    std::size_t got = 0;
    std::size_t whole = 0;
    do {
      const auto r = device_->request(corvel::devices::requests::BulkRead, read_, piece_, kWait);
      if (r.status != IoStatus::Ok) throw std::runtime_error("the raw bulk read failed");
      if (r.bytesReturned > 4) {
        const auto data = std::span(piece_).subspan(4, r.bytesReturned - 4);
        if (got == 0 && data.size() >= 12) {
          whole = 12 + ((std::size_t{data[8]} << 24) | (std::size_t{data[9]} << 16) |
                        (std::size_t{data[10]} << 8) | data[11]);
        }
        got += data.size();
        reply_.insert(reply_.end(), data.begin(), data.end());
      }
    } while (got == 0 || got < whole);
    return reply_;
  }

  static constexpr std::chrono::milliseconds kWait{5000};
  static constexpr std::size_t kMostData = 4096;
  std::unique_ptr<corvel::devices::DeviceHandle> device_;
  std::vector<std::uint8_t> write_;
  std::array<std::uint8_t, 5> read_{};
  std::vector<std::uint8_t> piece_;
  std::vector<std::uint8_t> reply_;
};

}  // namespace bench
