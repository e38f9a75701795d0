// Test support for the configuration switches and modem slots: a device
// backend whose interfaces record every request made on them and answer
// with a status the test chooses, and a phone modem on a real
// pseudo-terminal whose far end the test holds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/devices/backend.h"

namespace zenlo::testing {

// One request as the device received it: the control code, a copy of the input bytes, and the
// time-out. Only the size of the output buffer is kept, since nothing is ever written into it.
struct RecordedRequest {
  uint32_t code = 0;
  std::vector<uint8_t> in;
  size_t outCapacity = 0;
  std::chrono::milliseconds timeout{0};
};

// One device interface. The test sets path, properties, answer and openable, and reads back
// requests(). Every handle opened on it forwards to request(), so all handles of one device share
// one log.
class SwitchDevice {
 public:
  std::string path;
  corvel::devices::DeviceProperties properties;
  corvel::devices::IoStatus answer = corvel::devices::IoStatus::Ok;
  bool openable = true;

  // Returns a copy taken under the lock, so a test can look at it while another thread keeps
  // sending.
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  corvel::devices::IoResult request(uint32_t code, std::span<const uint8_t> in,
                                    std::span<uint8_t> out, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    requests_.push_back({code, {in.begin(), in.end()}, out.size(), timeout});
    // Answers with the chosen status and zero bytes moved. The system error is 0 on Ok and 31 for
    // any other status.
    return {answer, 0, answer == corvel::devices::IoStatus::Ok ? 0u : 31u};
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

class SwitchBackend final : public corvel::devices::DeviceBackend {
 public:
  // The location goes into property 1. The device is shared with the backend, so later changes the
  // test makes are seen by every later open and request.
  std::shared_ptr<SwitchDevice> add(std::string classGuid, std::string path,
                                    std::string location = "") {
    auto device = std::make_shared<SwitchDevice>();
    device->path = std::move(path);
    device->properties[1] = std::move(location);
    std::lock_guard lock(mutex_);
    // Devices of one class keep the order they were added in, and that order is the index
    // interfaceAt() takes.
    devices_[classGuid].push_back(device);
    return device;
  }
  int opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }

  std::optional<corvel::devices::InterfaceInfo> interfaceAt(std::string_view classGuid,
                                                            size_t n) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(std::string(classGuid));
    // An unknown class or an index past the end gives nullopt, so a caller can count n up from 0
    // until it gets nullopt.
    if (it == devices_.end() || n >= it->second.size()) return std::nullopt;
    return corvel::devices::InterfaceInfo{it->second[n]->path, it->second[n]->properties};
  }
  std::unique_ptr<corvel::devices::DeviceHandle> open(std::string_view path,
                                                      uint32_t* systemError) override {
    std::lock_guard lock(mutex_);
    // Counted before the search, so failed opens count too.
    ++opens_;
    // The first openable device with exactly this path wins, whatever its class.
    for (auto& [cls, list] : devices_) {
      for (auto& device : list) {
        if (device->path == path && device->openable) return std::make_unique<Handle>(device);
      }
    }
    if (systemError) *systemError = 2;
    return nullptr;
  }
  // No subscription is ever returned.
  std::unique_ptr<Subscription> subscribe(Listener) override { return nullptr; }

 private:
  // The handle holds the device by shared pointer, so the device outlives the backend's list if
  // need be.
  class Handle final : public corvel::devices::DeviceHandle {
   public:
    explicit Handle(std::shared_ptr<SwitchDevice> d) : device_(std::move(d)) {}
    corvel::devices::IoResult request(uint32_t code, std::span<const uint8_t> in,
                                      std::span<uint8_t> out,
                                      std::chrono::milliseconds timeout) override {
      return device_->request(code, in, out, timeout);
    }
    void cancel() override {}

   private:
    std::shared_ptr<SwitchDevice> device_;
  };

  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<SwitchDevice>>> devices_;
  int opens_ = 0;
};

// A modem on a pseudo-terminal: the link library opens `path()`, the test
// reads and answers on the far end.
class PtyModem {
 public:
  // If any step fails, the constructor returns early with a descriptor still -1, and ok() reports
  // it. path_ is set before the slave opens, so path() can hold a name while ok() is false.
  PtyModem() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
    // Raw, so that what is written arrives as it is.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return;
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    slave_ = slave;
  }
  // HangUp() sets both descriptors to -1, so the check after it closes nothing twice.
  ~PtyModem() {
    HangUp();
    if (slave_ >= 0) ::close(slave_);
  }
  // A copy would close the same descriptors a second time.
  PtyModem(const PtyModem&) = delete;
  PtyModem& operator=(const PtyModem&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // What the link library wrote, read until `until` shows or the time-out.
  std::string ReadUntil(std::string_view until,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Stops once until appears anywhere in the text gathered so far, or at the deadline.
    // Everything read is returned, including text past until or a partial answer.
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      // Each wait is 20 ms, so the deadline is checked often. A time-out or poll error just loops.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  void Write(std::string_view text) {
    [[maybe_unused]] const ssize_t n = ::write(master_, text.data(), text.size());
  }
  // The modem is pulled out: the far end goes away.
  void HangUp() {
    // Closing the master takes away the far end. Setting -1 lets the destructor call this again
    // harmlessly.
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace zenlo::testing
