#include "corvel/messages/message_loop.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvel::messages {

LoopCore::LoopCore(TimeSource source) : source_(std::move(source)) {}

LoopCore::TimePoint LoopCore::now() const {
  return source_ ? source_() : std::chrono::steady_clock::now();
}

bool LoopCore::postAny(std::any message) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(message));
  }
  changed_.notify_all();
  return true;
}

void LoopCore::setTimer(uint32_t id, Duration period) {
  const TimePoint at = now();
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // A period below one tick of the clock would fire on every pass.
    const Duration step = std::max(period, Duration(1));
    timers_[id] = Timer{step, at + step};
    // A waiting run() has to plan its wait again.
    ++wakeups_;
  }
  changed_.notify_all();
}

bool LoopCore::killTimer(uint32_t id) {
  std::lock_guard lock(mutex_);
  return timers_.erase(id) > 0;
}

bool LoopCore::hasTimer(uint32_t id) const {
  std::lock_guard lock(mutex_);
  return timers_.count(id) > 0;
}

std::optional<LoopCore::Duration> LoopCore::timerPeriod(uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return it->second.period;
}

void LoopCore::quit() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
    timers_.clear();
  }
  changed_.notify_all();
}

bool LoopCore::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t LoopCore::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void LoopCore::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakeups_;
  }
  changed_.notify_all();
}

std::size_t LoopCore::dispatchAny(const MessageSink& onMessage, const TickSink& onTick) {
  std::size_t handled = 0;
  // The messages waiting now; those posted by the handler wait for the
  // next pass, so a handler that posts to itself cannot starve the timers.
  std::deque<std::any> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  while (!batch.empty()) {
    if (ended()) return handled;
    std::any message = std::move(batch.front());
    batch.pop_front();
    onMessage(message);
    ++handled;
  }

  // The timers due now, each once. A handler may kill or reset a timer,
  // so each is checked again just before its tick.
  std::vector<uint32_t> due;
  const TimePoint at = now();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, timer] : timers_) {
      if (timer.due <= at) due.push_back(id);
    }
  }
  for (const uint32_t id : due) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return handled;
      auto it = timers_.find(id);
      if (it == timers_.end() || it->second.due > at) continue;
      it->second.due = at + it->second.period;
    }
    onTick(TimerTick{id});
    ++handled;
  }
  return handled;
}

void LoopCore::runAny(std::stop_token stop, const MessageSink& onMessage,
                      const TickSink& onTick) {
  while (!stop.stop_requested() && !ended()) {
    dispatchAny(onMessage, onTick);
    std::unique_lock lock(mutex_);
    if (ended_ || !queue_.empty()) continue;
    const uint64_t seen = wakeups_;
    auto woken = [&] { return ended_ || !queue_.empty() || wakeups_ != seen; };
    if (timers_.empty()) {
      changed_.wait(lock, stop, woken);
      continue;
    }
    TimePoint next = TimePoint::max();
    for (const auto& entry : timers_) next = std::min(next, entry.second.due);
    lock.unlock();
    const Duration left = next - now();
    if (left <= Duration::zero()) continue;
    const auto wait = std::min<Duration>(left, kClockRecheck);
    lock.lock();
    changed_.wait_for(lock, stop, wait, woken);
  }
}

}  // namespace corvel::messages
