// Time: elapsed time for every wait and duration (monotonic, so a wait that
// spans midnight or a clock change still ends on time) and the local time of
// day that the command library records. Tests install a ManualClock.
#pragma once

#include <chrono>
#include <climits>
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

// current().now(), current().moment() and current().waitStart() in one
// call each, with no virtual call while the system clock is in use: the
// readings a command takes on every round trip.
SteadyTime now();
Moment moment();
SteadyTime waitStart();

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

// The steady clock between two of its precise readings, worked out from the
// processor's time-stamp counter. A precise reading costs several times a
// counter reading on a virtual machine, and a command reads the clock at
// each end of the times it reports. So a thread takes a precise reading,
// and for the next `kWindowNs` works the time out from the counter's ticks
// since, at a rate it has measured itself between precise readings at
// least `kCalibrateNs` apart. Only on the processor the reading was taken
// on, and only with the counter moving forward: counters of different
// processors need not agree, and a virtual machine's counter may jump (a
// restored snapshot). Every precise reading checks what the counter would
// have given; a counter that strays by more than `kToleranceNs` (plus a
// thousandth of the time since) is not used until a new rate is measured,
// and a newly measured rate is used only once a precise reading at least a
// window later agrees with it (a jump during the measurement would give a
// wrong one). So a reading is off by at most about the tolerance.
// The readings a thread gets never go back; readings of different threads
// may differ by as much. One per thread; not shared.
class CounterExtrapolator {
 public:
  static constexpr std::int64_t kWindowNs = 20'000;
  static constexpr std::int64_t kCalibrateNs = 1'000'000;
  static constexpr std::int64_t kToleranceNs = 2'000;

  // A precise reading and the counter and processor at its moment; `cpu`
  // is -1 when the pair cannot be trusted (the thread was held up or
  // changed processors while it was taken).
  struct Sample {
    std::int64_t ns = 0;
    std::uint64_t ticks = 0;
    int cpu = -1;
  };

  // The steady time in nanoseconds, from the counter reading `ticks` taken
  // on processor `cpu` (-1: not known), or from `readPrecise()` (giving a
  // Sample) when the counter cannot tell it.
  template <typename ReadPrecise>
  std::int64_t nowNs(std::uint64_t ticks, int cpu, ReadPrecise&& readPrecise) {
    std::int64_t ns;
    if (nsPerTick_ > 0 && cpu >= 0 && cpu == base_.cpu && ticks >= base_.ticks &&
        ticks - base_.ticks <= windowTicks_) {
      ns = base_.ns +
           static_cast<std::int64_t>(static_cast<double>(ticks - base_.ticks) * nsPerTick_);
    } else {
      const Sample sample = readPrecise();
      take(sample);
      ns = sample.ns;
    }
    if (ns < last_) return last_;
    last_ = ns;
    return ns;
  }

  // Nanoseconds per tick as measured and in use; 0 while there is none.
  double nsPerTick() const { return nsPerTick_; }

 private:
  void take(const Sample& s) {
    const double rate = nsPerTick_ > 0 ? nsPerTick_ : candidate_;
    if (rate > 0 && s.cpu >= 0 && s.cpu == base_.cpu && s.ticks >= base_.ticks) {
      const double predicted =
          static_cast<double>(base_.ns) + static_cast<double>(s.ticks - base_.ticks) * rate;
      const double off = predicted - static_cast<double>(s.ns);
      const double allowed = kToleranceNs + static_cast<double>(s.ns - base_.ns) / 1000.0;
      if (off > allowed || off < -allowed) {
        nsPerTick_ = 0;
        candidate_ = 0;
        calibration_ = s;
      } else if (nsPerTick_ <= 0 && s.ns - base_.ns >= kWindowNs) {
        use(candidate_);
      }
    }
    if (s.cpu < 0 || s.cpu != calibration_.cpu || s.ticks <= calibration_.ticks ||
        s.ns < calibration_.ns) {
      calibration_ = s;
    } else if (s.ns - calibration_.ns >= kCalibrateNs) {
      // Measured from the same start for as long as the thread stays on
      // its processor: the longer the span, the finer the rate.
      const double measured = static_cast<double>(s.ns - calibration_.ns) /
                              static_cast<double>(s.ticks - calibration_.ticks);
      // Counters run between some tens of megahertz and some gigahertz.
      if (measured < 0.02 || measured > 50.0) {
        nsPerTick_ = 0;
        candidate_ = 0;
        calibration_ = s;
      } else if (nsPerTick_ > 0) {
        use(measured);
      } else {
        candidate_ = measured;
      }
    }
    base_ = s;
  }

  void use(double rate) {
    nsPerTick_ = rate;
    windowTicks_ = static_cast<std::uint64_t>(kWindowNs / rate);
  }

  Sample base_;
  Sample calibration_;
  double nsPerTick_ = 0;
  // A rate measured but not yet confirmed by a later reading.
  double candidate_ = 0;
  std::uint64_t windowTicks_ = 0;
  std::int64_t last_ = INT64_MIN;
};

// This thread's counter rate in nanoseconds per tick, 0 while it takes
// every reading from the precise clock (see CounterExtrapolator); for
// diagnostics and tests.
double threadCounterRate();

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
