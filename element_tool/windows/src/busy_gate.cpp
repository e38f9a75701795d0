#include "dravik/windows/busy_gate.h"

#include <utility>

namespace dravik::windows {

std::optional<BusyGate::Hold> BusyGate::Enter() {
  if (busy_) return std::nullopt;
  busy_ = true;
  return std::optional<Hold>(std::in_place, *this);
}

void BusyGate::WhenIdle(std::function<void()> work) {
  if (busy_) {
    deferred_.push_back(std::move(work));
    return;
  }
  work();
}

void BusyGate::Leave() {
  busy_ = false;
  auto deferred = std::exchange(deferred_, {});
  for (auto& work : deferred) work();
}

}  // namespace dravik::windows
