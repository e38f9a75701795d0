#include "corvel/clock/clock.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <ctime>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define CORVEL_HAS_COUNTER 1
#endif

#if defined(__GLIBC__) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif

namespace corvel::clock {

namespace {

// The local time of day of the whole second `t`. Breaking a time down into
// local fields costs far more than a command's own work, and a command asks
// twice, so each thread keeps the last second it broke down. The zone that
// was in force then is kept with it: a zone that the process switches to
// (whatever calls tzset) is honoured from the next reading on, as it was
// when every reading broke the time down afresh; a change between summer
// and winter time falls on a whole second, where the cache ends anyway.
struct SeenSecond {
  std::time_t second = 0;
  long zone = 0;
  int summer = 0;
  const char* names[2] = {nullptr, nullptr};
  double seconds = -1;
};

[[gnu::always_inline]] inline double wholeSecondsSinceMidnight(std::time_t t, SeenSecond& seen) {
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

double timeOfDay(std::chrono::system_clock::time_point wall, SeenSecond& seen) {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  const auto sinceSecond = wall - std::chrono::system_clock::from_time_t(t);
  return wholeSecondsSinceMidnight(t, seen) + std::chrono::duration<double>(sinceSecond).count();
}

std::int64_t nanoseconds(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// One tick of the coarse clocks in nanoseconds; 0 where they are missing,
// or too coarse to be of use, so that the precise clocks are read instead.
std::int64_t coarseTick() {
  timespec resolution{};
  timespec reading{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0 ||
      clock_gettime(CLOCK_MONOTONIC_COARSE, &reading) != 0 ||
      clock_gettime(CLOCK_REALTIME_COARSE, &reading) != 0) {
    return 0;
  }
  const std::int64_t tick = nanoseconds(resolution);
  return tick > 0 && tick <= 20'000'000 ? tick : 0;
}

const std::int64_t kCoarseTick = coarseTick();
// How much later than its tick the kernel may bring the coarse clocks up to
// date (interrupt latency, a busy virtual machine): measured at up to a
// fifth of a millisecond on a loaded machine.
constexpr std::int64_t kTickLateness = 1'000'000;

SteadyTime preciseNow() { return std::chrono::steady_clock::now(); }

std::int64_t steadyNs(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

#ifdef CORVEL_HAS_COUNTER
// The processor the thread runs on, -1 when it cannot be told. Where the C
// library has registered a restartable-sequence area for the thread, the
// kernel keeps the processor's number there, up to date whenever the thread
// runs, and it is read in place; elsewhere sched_getcpu answers.
inline int currentCpu() {
#if defined(RSEQ_SIG) && defined(__x86_64__)
  if (__rseq_size > 0) {
    const auto* area = reinterpret_cast<const volatile struct rseq*>(
        static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
    // Negative (as a signed number) while the area is not in use.
    const auto cpu = static_cast<std::int32_t>(area->cpu_id);
    if (cpu >= 0) return cpu;
  }
#endif
  return sched_getcpu();
}

// How far apart the counter readings around a precise reading may lie for
// the pair to count: a reading takes some tens of nanoseconds, and this is
// well under a microsecond for any counter of 2 GHz and more.
constexpr std::uint64_t kMostSampleTicks = 1'500;
#endif

// What each thread keeps of its readings, in one place, reached once per
// reading.
struct ThreadClock {
  CounterExtrapolator counter;
  WallTracker wall{2 * kCoarseTick};
  SeenSecond seen;
};

ThreadClock& thisThread() {
  thread_local ThreadClock readings;
  return readings;
}

// The steady clock, from the time-stamp counter between precise readings
// where the processor has one (see CounterExtrapolator).
inline SteadyTime steadyNow([[maybe_unused]] ThreadClock& thread) {
#ifdef CORVEL_HAS_COUNTER
  CounterExtrapolator& extrapolator = thread.counter;
  // The processor on both sides of the counter reading: a thread moved in
  // between would pair one processor's counter with another's base.
  // (The fences keep the compiler from moving the processor's reads across
  // the counter's.)
  const int first = currentCpu();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::uint64_t ticks = __rdtsc();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int cpu = currentCpu() == first ? first : -1;
  const std::int64_t ns = extrapolator.nowNs(ticks, cpu, [cpu] {
    // The counter on both sides of the precise reading, so that a thread
    // held up in between (preempted, or moved to another processor) does
    // not pair a reading with a counter value of another moment.
    CounterExtrapolator::Sample s;
    const std::uint64_t before = __rdtsc();
    s.ns = steadyNs(preciseNow());
    const std::uint64_t after = __rdtsc();
    s.ticks = before + (after - before) / 2;
    const bool prompt = after >= before && after - before <= kMostSampleTicks;
    s.cpu = prompt && currentCpu() == cpu ? cpu : -1;
    return s;
  });
  return SteadyTime(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns)));
#else
  return preciseNow();
#endif
}

}  // namespace

double threadCounterRate() {
#ifdef CORVEL_HAS_COUNTER
  return thisThread().counter.nsPerTick();
#else
  return 0;
#endif
}

namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() override { return steadyNow(thisThread()); }
  double secondsSinceMidnight() override {
    return timeOfDay(std::chrono::system_clock::now(), thisThread().seen);
  }
  Moment moment() override {
    ThreadClock& thread = thisThread();
    const SteadyTime steady = steadyNow(thread);
    if (kCoarseTick == 0) {
      return {steady, timeOfDay(std::chrono::system_clock::now(), thread.seen)};
    }
    timespec coarse{};
    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    const std::int64_t wall = thread.wall.wallAt(steadyNs(steady), nanoseconds(coarse), [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    });
    return {steady, timeOfDay(std::chrono::system_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::nanoseconds(wall))),
                              thread.seen)};
  }
  SteadyTime waitStart() override {
    if (kCoarseTick == 0) return now();
    timespec coarse{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
    return SteadyTime(std::chrono::duration_cast<Duration>(
        std::chrono::nanoseconds(nanoseconds(coarse) + kCoarseTick + kTickLateness)));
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

SteadyTime now() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? c->now() : systemClock.now();
}

Moment moment() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? c->moment() : systemClock.moment();
}

SteadyTime waitStart() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? c->waitStart() : systemClock.waitStart();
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
