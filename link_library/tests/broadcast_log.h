// Listens to the registered messages that the library broadcasts, as any
// program in the process may.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvel/messages/messages.h"

namespace zenlo::testing {

struct Broadcast {
  std::string name;
  uintptr_t wParam;
  intptr_t lParam;
  bool operator==(const Broadcast&) const = default;
};

class BroadcastLog {
 public:
  // Registers the listener while the object is built. token_ is declared after mutex_ and log_, so
  // both exist before the first broadcast can arrive. Each broadcast is logged under its message
  // name, or "?" when messageName has none.
  BroadcastLog()
      : token_(corvel::messages::addBroadcastListener([this](uint32_t id, uintptr_t w, intptr_t l) {
          std::lock_guard lock(mutex_);
          log_.push_back({corvel::messages::messageName(id).value_or("?"), w, l});
        })) {}
  std::vector<Broadcast> Take() {
    std::lock_guard lock(mutex_);
    // Hands back everything logged so far and leaves the log empty, so a later Take or Count sees
    // only newer broadcasts.
    return std::exchange(log_, {});
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& b : log_) n += b.name == name ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<Broadcast> log_;
  std::unique_ptr<corvel::messages::ListenerToken> token_;
};

}  // namespace zenlo::testing
