// A test double of the device seam: a few phone interfaces that answer the
// phone driver's requests from a script the test sets, plus doubles of the
// socket and modem links. They stand in for the platform below the link
// library, not for the library's own code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/devices/backend.h"
#include "device/stream_links.h"

namespace zenlo::testing {

using Bytes = std::vector<uint8_t>;
using corvel::devices::IoResult;
using corvel::devices::IoStatus;

inline std::string PhonePath(unsigned pid, int iface, const std::string& instance,
                             const std::string& vendor = "2e5a") {
  char head[64];
  if (iface >= 0) {
    std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%s&pid_%04x&mi_%02x#", vendor.c_str(), pid,
                  static_cast<unsigned>(iface));
  } else {
    std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%s&pid_%04x#", vendor.c_str(), pid);
  }
  return std::string(head) + instance + "#{4e1e1e15-52d7-11d4-852d-00105aa6f80b}";
}

// The reply the fake phone gives to a command: a 12-byte header whose
// bytes 8-11 hold the data length, then the data.
inline Bytes H12Reply(const Bytes& data) {
  // Bytes 0-7 stay zero and the length is stored big-endian. For example, 300 bytes of data put 00
  // 00 01 2C in bytes 8-11, and the reply is 312 bytes in all.
  Bytes reply(12, 0);
  const auto n = static_cast<uint32_t>(data.size());
  reply[8] = static_cast<uint8_t>(n >> 24);
  reply[9] = static_cast<uint8_t>(n >> 16);
  reply[10] = static_cast<uint8_t>(n >> 8);
  reply[11] = static_cast<uint8_t>(n);
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

// One interface of a fake phone.
class FakeInterface {
 public:
  std::string path;
  corvel::devices::DeviceProperties properties;
  bool bulk = false;
  uint8_t number = 0;
  // Sent by the descriptor-text request as one character per two bytes.
  std::string text = "interface";  // descriptor text for 0x200
  // The reply to a command (a control frame after its set-up packet, or a
  // bulk payload); nullopt: the phone stays silent.
  std::function<std::optional<Bytes>(const Bytes&)> responder = [](const Bytes& command) {
    // By default the phone echoes each command back inside a 12-byte header.
    return std::optional<Bytes>(H12Reply(command));
  };
  // Test switches.
  std::optional<int> forcedLength;  // status announces this length
  // Such writes are answered at once as timed out, without waiting, and the command is not
  // recorded.
  bool hangWrites = false;          // writes never complete (time out)
  // Once set, every request returns Gone with code 1167.
  bool gone = false;

  std::vector<Bytes> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Counts every request of that code, including those that failed or found the interface gone; an
  // unseen code gives 0.
  int requestsOf(uint32_t code) {
    std::lock_guard lock(mutex_);
    return counts_[code];
  }
  // Queues a reply that answers no command and wakes a bulk read waiting for one.
  void queueReply(Bytes reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    changed_.notify_all();
  }
  size_t repliesWaiting() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  // Wakes waiters so that a blocked bulk read returns Gone instead of waiting out its time.
  void remove() {
    std::lock_guard lock(mutex_);
    gone = true;
    changed_.notify_all();
  }
  // Ends requests that wait (a handle was closed).
  void wake() {
    std::lock_guard lock(mutex_);
    ++wakeups_;
    changed_.notify_all();
  }

  IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Counted before the gone check, so requests to a removed interface still show in requestsOf.
    ++counts_[code];
    if (gone) return {IoStatus::Gone, 0, 1167};
    switch (code) {
      case 0x80002024: {  // interface information
        // Needs at least 12 bytes; byte 8 reports bulk (2) or control (1) and byte 11 the
        // interface number. The reported size is capped at 261.
        if (out.size() < 12) return {IoStatus::Failed, 0, 122};
        std::fill(out.begin(), out.end(), uint8_t{0});
        out[8] = bulk ? 2 : 1;
        out[11] = number;
        return {IoStatus::Ok, std::min<size_t>(out.size(), 261), 0};
      }
      case 0x80002010: {  // descriptor text
        std::fill(out.begin(), out.end(), uint8_t{0});
        // Characters start at byte 4, each followed by a zero byte, and stop when a pair no longer
        // fits. For example, "ab" fills bytes 4-7, and the result is 10 bytes, counting a closing
        // zero pair.
        size_t at = 4;
        for (char c : text) {
          if (at + 2 > out.size()) break;
          out[at++] = static_cast<uint8_t>(c);
          out[at++] = 0;
        }
        return {IoStatus::Ok, std::min(out.size(), at + 2), 0};
      }
      case 0x80002014:  // control
        return control(lock, in, out, timeout);
      case 0x80002018: {  // bulk write
        if (in.size() < 5) return {IoStatus::Failed, 0, 87};
        // Byte 0 is ignored, bytes 1-4 hold the payload length little-endian, and the payload
        // follows from byte 5. It is clipped to what was actually passed.
        const uint32_t n = in[1] | (in[2] << 8) | (in[3] << 16) | (uint32_t{in[4]} << 24);
        const Bytes payload(in.begin() + 5, in.begin() + 5 + std::min<size_t>(n, in.size() - 5));
        // Checked after parsing but before recording, so a hanging write leaves commands() and the
        // replies untouched.
        if (hangWrites) return waitOut(lock, timeout);
        commands_.push_back(payload);
        if (auto reply = responder(payload)) replies_.push_back(std::move(*reply));
        changed_.notify_all();
        return {IoStatus::Ok, 0, 0};
      }
      case 0x8000201C: {  // bulk read
        // wakeups_ is read before waiting so that only a wake or cancel after this point ends the
        // wait early.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const int wakeups = wakeups_;
        changed_.wait_until(lock, deadline,
                            [&] { return !replies_.empty() || gone || wakeups_ != wakeups; });
        if (gone) return {IoStatus::Gone, 0, 1167};
        if (replies_.empty()) return {IoStatus::TimedOut, 0, 121};
        Bytes& front = replies_.front();
        // Each read hands back at most 4096 bytes, behind a 4-byte header whose first two bytes
        // give the count little-endian. The rest stays at the front for the next read. For
        // example, a 5000-byte reply comes as 4096 and then 904 bytes.
        const size_t n = std::min({front.size(), out.size() - 4, size_t{4096}});
        out[0] = static_cast<uint8_t>(n);
        out[1] = static_cast<uint8_t>(n >> 8);
        if (n) std::memcpy(out.data() + 4, front.data(), n);
        if (n == front.size()) {
          replies_.pop_front();
        } else {
          front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return {IoStatus::Ok, n + 4, 0};
      }
      default:
        return {IoStatus::Failed, 0, 1};
    }
  }

 private:
  // A write the phone never takes: reported as its time-out having passed.
  IoResult waitOut(std::unique_lock<std::mutex>&, std::chrono::milliseconds) {
    // Ignores the time-out it is given and returns at once.
    if (gone) return {IoStatus::Gone, 0, 1167};
    return {IoStatus::TimedOut, 0, 121};
  }

  IoResult control(std::unique_lock<std::mutex>& lock, std::span<const uint8_t> in,
                   std::span<uint8_t> out, std::chrono::milliseconds timeout) {
    // The first 8 bytes are the set-up packet; its type and request bytes choose one of three
    // requests.
    if (in.size() < 8) return {IoStatus::Failed, 0, 87};
    const uint8_t type = in[0];
    const uint8_t req = in[1];
    if (type == 0x41 && req == 0x02) {
      // The set-up is kept even when the write then hangs.
      lastSetup.assign(in.begin(), in.begin() + 8);
      if (hangWrites) return waitOut(lock, timeout);
      const Bytes command(in.begin() + 8, in.end());
      commands_.push_back(command);
      if (auto reply = responder(command)) replies_.push_back(std::move(*reply));
      return {IoStatus::Ok, 0, 0};
    }
    if (type == 0xC1 && req == 0x00) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      // The buffer is zeroed before the size check, so even a rejected status leaves zeros.
      if (out.size() < 12) return {IoStatus::Failed, 0, 122};
      const size_t length = forcedLength ? static_cast<size_t>(*forcedLength)
                                         : (replies_.empty() ? 0 : replies_.front().size());
      // Byte 4 holds the queued reply count capped at 255, and bytes 5-6 hold the front reply's
      // length big-endian. For example, a 300-byte reply gives 01 2C.
      out[4] = static_cast<uint8_t>(std::min<size_t>(replies_.size(), 255));
      out[5] = static_cast<uint8_t>(length >> 8);
      out[6] = static_cast<uint8_t>(length);
      return {IoStatus::Ok, 12, 0};
    }
    if (type == 0xC1 && req == 0x01) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      // The requested length comes from set-up bytes 6-7, little-endian.
      lastFetchLength = in[6] | (in[7] << 8);
      lastFetchCapacity = out.size();
      // With nothing queued the fetch succeeds with only the 4 header bytes.
      if (replies_.empty()) return {IoStatus::Ok, 4, 0};
      Bytes message(8, 0);  // the reply message's own header
      const Bytes& front = replies_.front();
      message.insert(message.end(), front.begin(), front.end());
      if (forcedLength) message.resize(8 + static_cast<size_t>(*forcedLength), 0x5A);
      replies_.pop_front();
      // The reply is popped whole even when the buffer cuts it short. For example, a 20-byte reply
      // into 16 bytes delivers 12 message bytes and the rest is lost.
      const size_t n = std::min(message.size(), out.size() - 4);
      std::memcpy(out.data() + 4, message.data(), n);
      return {IoStatus::Ok, n + 4, 0};
    }
    return {IoStatus::Failed, 0, 31};
  }

 public:
  // Recorded for tests to inspect what the driver asked for.
  Bytes lastSetup;
  size_t lastFetchLength = 0;
  size_t lastFetchCapacity = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> commands_;
  std::deque<Bytes> replies_;
  std::map<uint32_t, int> counts_;
  int wakeups_ = 0;
};

// Shares its interface with the backend. Closing or cancelling the handle wakes that interface, so
// a bulk read blocked on it returns.
class FakeHandle final : public corvel::devices::DeviceHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeInterface> device) : device_(std::move(device)) {}
  ~FakeHandle() override { device_->wake(); }
  IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   std::chrono::milliseconds timeout) override {
    return device_->request(code, in, out, timeout);
  }
  void cancel() override { device_->wake(); }

 private:
  std::shared_ptr<FakeInterface> device_;
};

class FakeBackend final : public corvel::devices::DeviceBackend {
 public:
  // Interfaces of a class are listed in the order added; properties are left default.
  std::shared_ptr<FakeInterface> add(std::string classGuid, std::string path, bool bulk,
                                     uint8_t number, std::string text) {
    auto device = std::make_shared<FakeInterface>();
    device->path = std::move(path);
    device->bulk = bulk;
    device->number = number;
    device->text = std::move(text);
    std::lock_guard lock(mutex_);
    devices_[classGuid].push_back(device);
    return device;
  }
  // Drops the path from every class and marks it gone, so open handles get Gone and later opens
  // fail.
  void unplug(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& [cls, list] : devices_) {
      for (auto it = list.begin(); it != list.end();) {
        if ((*it)->path == path) {
          (*it)->remove();
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Counts every open call, failed ones included.
  int opens() const { return opens_; }

  std::optional<corvel::devices::InterfaceInfo> interfaceAt(std::string_view classGuid,
                                                            size_t n) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(std::string(classGuid));
    if (it == devices_.end() || n >= it->second.size()) return std::nullopt;
    return corvel::devices::InterfaceInfo{it->second[n]->path, it->second[n]->properties};
  }
  std::unique_ptr<corvel::devices::DeviceHandle> open(std::string_view path,
                                                      uint32_t* systemError) override {
    std::lock_guard lock(mutex_);
    ++opens_;
    for (auto& [cls, list] : devices_) {
      for (auto& device : list) {
        // The first interface with that path in any class is opened.
        if (device->path == path) return std::make_unique<FakeHandle>(device);
      }
    }
    // A failed open reports system error 2 when a place for it is given.
    if (systemError) *systemError = 2;
    return nullptr;
  }
  // Gives no subscription, so arrivals and removals are never announced.
  std::unique_ptr<Subscription> subscribe(Listener) override { return nullptr; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<FakeInterface>>> devices_;
  int opens_ = 0;
};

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

  // A send fails with 17 while closed, or while failSends is above zero, which uses up one
  // failure. Only successful sends are recorded.
  int32_t Send(std::span<const uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (closed_ || failSends > 0) {
      if (failSends > 0) --failSends;
      return 17;
    }
    sent.emplace_back(data.begin(), data.end());
    return 0;
  }
  int32_t ReceiveExact(std::span<uint8_t> into) override {
    std::lock_guard lock(mutex_);
    // All or nothing: with fewer bytes queued than asked it returns 19 and consumes nothing.
    if (closed_ || incoming_.size() < into.size()) return 19;
    std::copy_n(incoming_.begin(), into.size(), into.begin());
    incoming_.erase(incoming_.begin(),
                    incoming_.begin() + static_cast<std::ptrdiff_t>(into.size()));
    received_ += into.size();
    return 0;
  }
  void SetReceiveTimeout(std::chrono::milliseconds t) override { timeout = t; }
  // Reopening counts the call and clears the closed state; bytes fed earlier stay queued.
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
  // Each read takes one whole chunk; bytes beyond the buffer are dropped. With no chunks left it
  // returns 0 rather than nullopt.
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
    // A failed write is not recorded.
    if (failWrite) return false;
    written.emplace_back(data.begin(), data.end());
    return true;
  }
  void Cancel() override {}
};

// Copies the characters of text with no terminating zero.
inline Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zenlo::testing
