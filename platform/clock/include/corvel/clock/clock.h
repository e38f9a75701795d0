// Time: elapsed time for every wait and duration (monotonic, so a wait that
// spans midnight or a clock change still ends on time) and the local time of
// day that the command library records. Tests install a ManualClock.
#pragma once

#include <chrono>
#include <mutex>

namespace corvel::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() = 0;
  // Seconds since local midnight, with fractions.
  virtual double secondsSinceMidnight() = 0;
  // Gives up the processor for about `d`; a manual clock advances instead.
  virtual void sleepFor(Duration d) = 0;
};

// The clock in use (the system clock unless a test installed another).
Clock& current();
// Installs a clock for tests; nullptr restores the system clock.
void install(Clock* clock);

// current().now().
SteadyTime now();

inline double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

class ManualClock final : public Clock {
 public:
  SteadyTime now() override;
  double secondsSinceMidnight() override;
  void sleepFor(Duration d) override { advance(d); }
  void advance(Duration d);
  void setTimeOfDay(double seconds);

 private:
  std::mutex mutex_;
  SteadyTime now_{};
  double timeOfDay_ = 0;
};

}  // namespace corvel::clock
