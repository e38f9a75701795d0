// Time: elapsed time for every wait and duration (monotonic, so a wait that
// spans midnight or a clock change still ends on time) and the local time of
// day that the command library records. Tests install a ManualClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace corvel::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A steady reading and the local time of day of the same moment.
struct Moment {
  SteadyTime steady;
  double secondsSinceMidnight = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() = 0;
  // Seconds since local midnight, with fractions.
  virtual double secondsSinceMidnight() = 0;
  // now() and secondsSinceMidnight() of one moment. The system clock takes
  // both from one steady reading (see WallTracker).
  virtual Moment moment() { return {now(), secondsSinceMidnight()}; }
  // The start of a time-out, for waits that usually end at once. The system
  // clock reads its coarse clock (a tenth of the cost), which lags by up to
  // one of its ticks and the kernel's delay in taking the tick, and adds
  // both (a few milliseconds): the start is not taken too early, so a
  // time-out counted from it ends on time or a few milliseconds late. Every
  // wait here checks its time-out at steps of several milliseconds anyway.
  // Elapsed times and recorded times use now().
  virtual SteadyTime waitStart() { return now(); }
  // Gives up the processor for about `d`; a manual clock advances instead.
  virtual void sleepFor(Duration d) = 0;
};

// The clock in use (the system clock unless a test installed another).
Clock& current();
// Installs a clock for tests; nullptr restores the system clock.
void install(Clock* clock);

inline double secondsBetween(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// The wall clock worked out from a steady reading, as nanoseconds since the
// epoch. Steady and wall time advance at the same rate (rate corrections
// apply to both); they part only when the wall clock is stepped. So the
// wall clock is read afresh only on the first call, once `kRecheck` has
// passed since the last such reading, or when a cheap coarse wall reading
// (behind by at most one tick) disagrees by more than `slackNs` with what
// the steady reading gives: a step larger than that shows at once, a
// smaller one within a second. One per thread; not shared.
class WallTracker {
 public:
  static constexpr std::int64_t kRecheckNs = 1'000'000'000;

  explicit WallTracker(std::int64_t slackNs) : slackNs_(slackNs) {}

  // `readWall` gives the precise wall clock in nanoseconds; it is called
  // only when needed.
  template <typename ReadWall>
  std::int64_t wallAt(std::int64_t steadyNs, std::int64_t coarseWallNs, ReadWall&& readWall) {
    std::int64_t wall = steadyNs + offsetNs_;
    if (!known_ || steadyNs >= recheckAtNs_ || wall < coarseWallNs - slackNs_ ||
        wall > coarseWallNs + slackNs_) {
      wall = readWall();
      offsetNs_ = wall - steadyNs;
      recheckAtNs_ = steadyNs + kRecheckNs;
      known_ = true;
    }
    return wall;
  }

 private:
  std::int64_t slackNs_;
  std::int64_t offsetNs_ = 0;
  std::int64_t recheckAtNs_ = 0;
  bool known_ = false;
};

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
