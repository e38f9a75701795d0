/*
 * Every wait and duration reads time through current(). current() gives the installed clock, or
 * falls back to the process-wide system clock when none is installed. The system clock reads the
 * standard steady clock and the local wall time. ManualClock keeps its own guarded time, which
 * moves only through advance or setTimeOfDay.
 */
#include "corvel/clock/clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace corvel::clock {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  double secondsSinceMidnight() override {
    const auto wall = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(wall);
    std::tm local{};
    localtime_r(&t, &local);
    // This is the part of the wall time past the whole second t. For 12:00:05.25 it adds 0.25 to
    // 43205.
    const auto sinceSecond = wall - std::chrono::system_clock::from_time_t(t);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
           std::chrono::duration<double>(sinceSecond).count();
  }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& current() {
  // Acquire pairs with the release in install, so a clock installed on another thread is seen
  // complete.
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : systemClock;
}

void install(Clock* clock) { installed.store(clock, std::memory_order_release); }

SteadyTime now() { return current().now(); }

SteadyTime ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::secondsSinceMidnight() {
  std::lock_guard lock(mutex_);
  return timeOfDay_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  timeOfDay_ += std::chrono::duration<double>(d).count();
  // One subtraction wraps past midnight. For example, 86399.5 + 1.5 gives 86401, which becomes
  // 1.0.
  if (timeOfDay_ >= 86400.0) timeOfDay_ -= 86400.0;
}

void ManualClock::setTimeOfDay(double seconds) {
  std::lock_guard lock(mutex_);
  timeOfDay_ = seconds;
}

}  // namespace corvel::clock
