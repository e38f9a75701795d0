// A manual-reset event private to the process: set, reset, and a wait that a
// stop token interrupts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zenlo {

class ManualResetEvent {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
  }
  // True when the event is set; false when the stop was requested first.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return signalled_; });
  }
  // As Wait, giving up after `timeout`.
  bool WaitFor(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, stop, timeout, [&] { return signalled_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool signalled_ = false;
};

}  // namespace zenlo
