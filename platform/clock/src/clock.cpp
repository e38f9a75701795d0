#include "corvel/clock/clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace corvel::clock {

namespace {

// The local time of day of the whole second `t`. Breaking a time down into
// local fields costs far more than a command's own work, and a command asks
// twice, so each thread keeps the last second it broke down. The zone that
// was in force then is kept with it: a zone that the process switches to
// (whatever calls tzset) is honoured from the next reading on, as it was
// when every reading broke the time down afresh; a change between summer
// and winter time falls on a whole second, where the cache ends anyway.
double wholeSecondsSinceMidnight(std::time_t t) {
  struct Seen {
    std::time_t second = 0;
    long zone = 0;
    int summer = 0;
    const char* names[2] = {nullptr, nullptr};
    double seconds = -1;
  };
  thread_local Seen seen;
  if (seen.seconds < 0 || seen.second != t || seen.zone != timezone || seen.summer != daylight ||
      seen.names[0] != tzname[0] || seen.names[1] != tzname[1]) {
    std::tm local{};
    localtime_r(&t, &local);
    seen.second = t;
    seen.zone = timezone;
    seen.summer = daylight;
    seen.names[0] = tzname[0];
    seen.names[1] = tzname[1];
    seen.seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  }
  return seen.seconds;
}

class SystemClock final : public Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  double secondsSinceMidnight() override {
    auto wall = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(wall);
    auto sinceSecond = wall - std::chrono::system_clock::from_time_t(t);
    return wholeSecondsSinceMidnight(t) + std::chrono::duration<double>(sinceSecond).count();
  }
  void sleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

SystemClock systemClock;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& current() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : systemClock;
}

void install(Clock* clock) { installed.store(clock, std::memory_order_release); }

double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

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
  if (timeOfDay_ >= 86400.0) timeOfDay_ -= 86400.0;
}

void ManualClock::setTimeOfDay(double seconds) {
  std::lock_guard lock(mutex_);
  timeOfDay_ = seconds;
}

}  // namespace corvel::clock
