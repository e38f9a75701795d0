// Doubles of the link library's own stream links for its tests: a socket
// link and a modem port that play back what the test scripts. The device
// seam's double is corvel/devices/fake_backend.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/devices/fake_backend.h"
#include "device/stream_links.h"

namespace zenlo::testing {

using corvel::devices::testing::Bytes;

// A socket link fed from a script of incoming bytes.
class ScriptedSocket final : public SocketLink {
 public:
  void feed(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
  }
  int failSends = 0;  // the next n sends fail
  int reopens = 0;
  std::vector<Bytes> sent;
  std::chrono::milliseconds timeout{0};

  int32_t Send(std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (closed_ || failSends > 0) {
      if (failSends > 0) --failSends;
      return 17;
    }
    sent.emplace_back(data.begin(), data.end());
    heldBack.push_back(false);
    return 0;
  }
  // Records which pieces the link was told more would follow.
  int32_t SendPiece(std::span<const uint8_t> data, bool moreFollows) override {
    const int32_t result = Send(data);
    if (result == 0) heldBack.back() = moreFollows;
    return result;
  }
  std::vector<bool> heldBack;  // per sent piece
  int32_t ReceiveExact(std::span<uint8_t> into) override {
    std::lock_guard lock(mutex_);
    if (closed_ || incoming_.size() < into.size()) return 19;
    std::copy_n(incoming_.begin(), into.size(), into.begin());
    incoming_.erase(incoming_.begin(),
                    incoming_.begin() + static_cast<std::ptrdiff_t>(into.size()));
    received_ += into.size();
    return 0;
  }
  void SetReceiveTimeout(std::chrono::milliseconds t) override { timeout = t; }
  int32_t Reopen() override {
    std::lock_guard lock(mutex_);
    ++reopens;
    closed_ = false;
    return 0;
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::string PeerAddress() const override { return "127.0.0.5"; }
  int32_t PeerPort() const override { return 11000; }
  size_t received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t left() {
    std::lock_guard lock(mutex_);
    return incoming_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<uint8_t> incoming_;
  size_t received_ = 0;
  bool closed_ = false;
};

// A modem port whose reads return scripted chunks (then nothing).
class ScriptedModem final : public ModemPort {
 public:
  std::deque<Bytes> chunks;
  std::vector<Bytes> written;
  bool failWrite = false;
  int reads = 0;
  bool Setup() override { return true; }
  std::optional<size_t> Read(std::span<uint8_t> into) override {
    ++reads;
    if (chunks.empty()) return size_t{0};
    Bytes chunk = std::move(chunks.front());
    chunks.pop_front();
    const size_t n = std::min(chunk.size(), into.size());
    if (n) std::memcpy(into.data(), chunk.data(), n);
    return n;
  }
  bool Write(std::span<const uint8_t> data) override {
    if (failWrite) return false;
    written.emplace_back(data.begin(), data.end());
    return true;
  }
  void Cancel() override {}
};

inline Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zenlo::testing
