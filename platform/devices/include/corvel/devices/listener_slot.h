// The one listener of a backend's arrival and removal events, shared by the
// backends: delivery from the backend's thread, and a token whose end waits
// for a delivery in progress (unless it ends inside that delivery).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "corvel/devices/backend.h"

namespace corvel::devices {

class ListenerSlot : public std::enable_shared_from_this<ListenerSlot> {
 public:
  std::unique_ptr<DeviceBackend::Subscription> subscribe(DeviceBackend::Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    return std::make_unique<Token>(shared_from_this(), ++lastId_);
  }

  // Calls the listener, when there is one, on the calling thread.
  void deliver(const DeviceEvent& event) {
    DeviceBackend::Listener listener;
    {
      std::lock_guard lock(mutex_);
      if (!listener_) return;
      listener = listener_;
      ++busy_;
      deliveringThread_ = std::this_thread::get_id();
    }
    listener(event);
    {
      std::lock_guard lock(mutex_);
      --busy_;
      if (busy_ == 0) deliveringThread_ = {};
    }
    idle_.notify_all();
  }

  bool listening() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(listener_);
  }

 private:
  class Token final : public DeviceBackend::Subscription {
   public:
    Token(std::shared_ptr<ListenerSlot> slot, uint64_t id) : slot_(std::move(slot)), id_(id) {}
    ~Token() override { slot_->unsubscribe(id_); }

   private:
    std::shared_ptr<ListenerSlot> slot_;
    uint64_t id_;
  };

  void unsubscribe(uint64_t id) {
    std::unique_lock lock(mutex_);
    // A later subscription replaced this one: nothing of it is left.
    if (id != lastId_) return;
    listener_ = nullptr;
    if (deliveringThread_ == std::this_thread::get_id()) return;
    idle_.wait(lock, [this] { return busy_ == 0; });
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  DeviceBackend::Listener listener_;
  uint64_t lastId_ = 0;
  int busy_ = 0;
  std::thread::id deliveringThread_;
};

}  // namespace corvel::devices
