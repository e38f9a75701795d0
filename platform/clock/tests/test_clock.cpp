#include <gtest/gtest.h>

#include <ctime>

#include "corvel/clock/clock.h"
#include "corvel/testing/scoped.h"

using namespace std::chrono_literals;

TEST(ManualClock, AdvancesElapsedTimeAndWrapsTheTimeOfDayAtMidnight) {
  corvel::clock::ManualClock clock;
  clock.setTimeOfDay(86399.5);
  auto start = clock.now();
  clock.sleepFor(1500ms);
  EXPECT_DOUBLE_EQ(corvel::clock::secondsBetween(start, clock.now()), 1.5);
  EXPECT_NEAR(clock.secondsSinceMidnight(), 1.0, 1e-9);
}

TEST(ClockInstall, TestsCanReplaceTheSystemClock) {
  corvel::clock::ManualClock manual;
  corvel::clock::install(&manual);
  manual.advance(3s);
  manual.setTimeOfDay(100.25);
  EXPECT_EQ(corvel::clock::current().now(), manual.now());
  // The one-call readings go to the installed clock too.
  EXPECT_EQ(corvel::clock::now(), manual.now());
  EXPECT_EQ(corvel::clock::waitStart(), manual.now());
  const corvel::clock::Moment moment = corvel::clock::moment();
  EXPECT_EQ(moment.steady, manual.now());
  EXPECT_DOUBLE_EQ(moment.secondsSinceMidnight, 100.25);
  corvel::clock::install(nullptr);
  // And to the system clock once it is back: steady readings never go back.
  const corvel::clock::SteadyTime first = corvel::clock::now();
  EXPECT_GE(corvel::clock::moment().steady, first);
  EXPECT_GE(corvel::clock::now(), first);
  EXPECT_NE(&corvel::clock::current(), &manual);
  double tod = corvel::clock::current().secondsSinceMidnight();
  EXPECT_GE(tod, 0.0);
  EXPECT_LT(tod, 86400.0);
}

// The time of day read in the zone in force, breaking the time down afresh.
double brokenDown(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
}

// The system clock's time of day, read between two readings of the wall
// clock that fall in the same second; -1 when none did.
double timeOfDayWithinOneSecond(std::time_t& second) {
  for (int tries = 0; tries < 100; ++tries) {
    second = std::time(nullptr);
    const double tod = corvel::clock::current().secondsSinceMidnight();
    if (std::time(nullptr) == second) return tod;
  }
  return -1;
}

TEST(SystemClock, TimeOfDayFollowsTheZoneTheProcessSwitchesTo) {
  struct Case {
    const char* name;
    const char* zone;
  };
  const Case cases[] = {
      {"universal time", "UTC0"},
      {"nine hours east", "JST-9"},
      {"half an hour off the hour", "<+0530>-5:30"},
      {"with summer time rules", "EST5EDT,M3.2.0,M11.1.0"},
      {"back to universal time", "UTC0"},
  };
  // Declared first, so that it runs after the zone's variable is restored.
  struct ZoneReread {
    ~ZoneReread() { tzset(); }
  } reread;
  corvel::testing::ScopedEnv tz("TZ", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TZ", c.zone, 1);
    tzset();
    // Two readings in a row: the second may come from what the first broke
    // down, and must agree with the zone all the same.
    for (int reading = 0; reading < 2; ++reading) {
      std::time_t second = 0;
      const double tod = timeOfDayWithinOneSecond(second);
      ASSERT_GE(tod, 0.0);
      const double whole = brokenDown(second);
      EXPECT_GE(tod, whole);
      EXPECT_LT(tod, whole + 1.0);
    }
  }
}

TEST(WallTracker, ReadsTheWallClockOnlyWhenTheSteadyReadingCannotTellIt) {
  constexpr std::int64_t kMs = 1'000'000;
  constexpr std::int64_t kSlack = 8 * kMs;
  struct Step {
    const char* name;
    std::int64_t steady;
    std::int64_t coarseWall;  // what the coarse wall clock shows
    std::int64_t wall;        // what the precise wall clock shows
    bool read;                // whether the precise wall clock is read
  };
  // The wall clock starts 1000 s ahead of the steady one.
  constexpr std::int64_t kAhead = 1'000'000 * kMs;
  const Step steps[] = {
      {"the first call reads", 5 * kMs, 5 * kMs + kAhead - 2 * kMs, 5 * kMs + kAhead, true},
      {"then the steady reading tells it", 9 * kMs, 9 * kMs + kAhead - 3 * kMs, 0, false},
      {"a coarse clock a tick behind agrees", 20 * kMs, 20 * kMs + kAhead - 4 * kMs, 0, false},
      {"a step back is seen at once", 30 * kMs, 30 * kMs + kAhead - 60 * kMs,
       30 * kMs + kAhead - 58 * kMs, true},
      {"and kept", 40 * kMs, 40 * kMs + kAhead - 62 * kMs, 0, false},
      {"a step forward is seen at once", 50 * kMs, 50 * kMs + kAhead + 40 * kMs,
       50 * kMs + kAhead + 41 * kMs, true},
      {"a small step waits for the recheck", 1000 * kMs, 1000 * kMs + kAhead + 38 * kMs, 0, false},
      {"which comes a second after the last reading", 1050 * kMs, 1050 * kMs + kAhead + 38 * kMs,
       1050 * kMs + kAhead + 39 * kMs, true},
  };
  corvel::clock::WallTracker tracker(kSlack);
  std::int64_t expected = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bool read = false;
    const std::int64_t got = tracker.wallAt(s.steady, s.coarseWall, [&] {
      read = true;
      return s.wall;
    });
    EXPECT_EQ(read, s.read);
    if (s.read) expected = s.wall - s.steady;
    EXPECT_EQ(got, s.steady + expected);
  }
}

TEST(SystemClock, OneMomentGivesTheSteadyTimeAndTheTimeOfDayOfOneReading) {
  auto& clock = corvel::clock::current();
  for (int i = 0; i < 1000; ++i) {
    const auto before = clock.now();
    const double dayBefore = clock.secondsSinceMidnight();
    const corvel::clock::Moment m = clock.moment();
    const double dayAfter = clock.secondsSinceMidnight();
    const auto after = clock.now();
    EXPECT_GE(m.steady, before);
    EXPECT_LE(m.steady, after);
    if (dayAfter < dayBefore) continue;  // midnight passed, or the wall clock was set back
    // The time of day comes from the steady reading: within the coarse
    // check's slack of the wall clock's own readings around it.
    EXPECT_GE(m.secondsSinceMidnight, dayBefore - 0.05);
    EXPECT_LE(m.secondsSinceMidnight, dayAfter + 0.05);
  }
}

TEST(SystemClock, AWaitStartIsNeverTakenFarFromTheMomentOfTheCall) {
  auto& clock = corvel::clock::current();
  for (int i = 0; i < 1000; ++i) {
    const auto before = clock.now();
    const auto start = clock.waitStart();
    const auto after = clock.now();
    // At most one coarse tick (a few milliseconds) late, and not early
    // beyond how far the coarse clock may lag its own tick.
    EXPECT_GE(start, before - 20ms);
    EXPECT_LE(start, after + 40ms);
  }
}

TEST(ManualClock, AMomentAndAWaitStartAreItsOwnReadings) {
  corvel::clock::ManualClock clock;
  clock.setTimeOfDay(3600.25);
  clock.advance(2s);
  const corvel::clock::Moment m = clock.moment();
  EXPECT_EQ(m.steady, clock.now());
  EXPECT_DOUBLE_EQ(m.secondsSinceMidnight, 3602.25);
  EXPECT_EQ(clock.waitStart(), clock.now());
}

TEST(CounterExtrapolator, TakesTheTimeFromTheCounterOnlyWhereItCanBeTrusted) {
  using Sample = corvel::clock::CounterExtrapolator::Sample;
  constexpr std::int64_t kMs = 1'000'000;
  // Counters of 2 GHz, two ticks a nanosecond; processor 1's runs 1,000,000
  // ticks ahead of processor 0's. A window is 40,000 ticks.
  constexpr std::uint64_t kAhead = 1'000'000;
  struct Step {
    const char* name;
    std::uint64_t ticks;  // the counter as the reading starts
    int cpu;
    bool read;       // whether the precise clock is read
    Sample precise;  // what it gives then
    std::int64_t expected;
  };
  // clang-format off
  const Step steps[] = {
      {"the first reading is precise",
       200'000'000, 0, true, {100 * kMs, 200'000'000, 0}, 100 * kMs},
      {"no rate is measured under a millisecond",
       201'980'000, 0, true, {100'990'000, 201'980'000, 0}, 100'990'000},
      {"a rate is measured over a millisecond",
       202'000'000, 0, true, {101 * kMs, 202'000'000, 0}, 101 * kMs},
      {"but waits for a reading a window later to agree",
       202'010'000, 0, true, {101'005'000, 202'010'000, 0}, 101'005'000},
      {"reading the clock meanwhile",
       202'012'000, 0, true, {101'006'000, 202'012'000, 0}, 101'006'000},
      {"which puts it to use",
       202'060'000, 0, true, {101'030'000, 202'060'000, 0}, 101'030'000},
      {"then the counter tells the time",
       202'080'000, 0, false, {}, 101'040'000},
      {"up to the last tick of its window",
       202'100'000, 0, false, {}, 101'050'000},
      {"and not one tick past it",
       202'100'001, 0, true, {101'050'001, 202'100'002, 0}, 101'050'001},
      {"nor on another processor",
       203'110'002, 1, true, {101'055'001, 203'110'002, 1}, 101'055'001},
      {"whose own readings the counter then carries on",
       203'130'002, 1, false, {}, 101'065'001},
      {"a counter that went back is not used",
       203'000'000, 1, true, {101'066'000, 203'132'000, 1}, 101'066'000},
      {"nor a reading taken while the processor changed",
       203'134'000, 2, true, {101'067'000, 203'134'000, -1}, 101'067'000},
      {"which leaves the counter nothing to carry on",
       203'136'000, 1, true, {101'068'000, 203'136'000, 1}, 101'068'000},
      {"the counter again",
       203'138'000, 1, false, {}, 101'069'000},
      {"a reading just within the tolerance keeps the rate",
       203'236'000, 1, true, {101'115'960, 203'236'000, 1}, 101'115'960},
      {"so the counter goes on",
       203'238'000, 1, false, {}, 101'116'960},
      {"a reading just outside it finds the counter out",
       203'336'000, 1, true, {101'163'860, 203'336'000, 1}, 101'163'860},
      {"which is then not used",
       203'338'000, 1, true, {101'164'860, 203'338'000, 1}, 101'164'860},
      {"a precise reading behind the last one given is held up",
       203'340'000, 1, true, {101'164'000, 203'340'000, 1}, 101'164'860},
      {"a rate measured across a jump of the counter",
       225'336'000, 1, true, {102'163'860, 225'336'000, 1}, 102'163'860},
      {"is found out by the next reading a window later",
       225'396'000, 1, true, {102'193'860, 225'396'000, 1}, 102'193'860},
      {"and never used",
       225'398'000, 1, true, {102'194'860, 225'398'000, 1}, 102'194'860},
  };
  // clang-format on
  static_assert(203'110'002 == 2 * 101'055'001 + kAhead);
  corvel::clock::CounterExtrapolator extrapolator;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bool read = false;
    const std::int64_t got = extrapolator.nowNs(s.ticks, s.cpu, [&] {
      read = true;
      return s.precise;
    });
    EXPECT_EQ(read, s.read);
    EXPECT_EQ(got, s.expected);
  }
}

TEST(SystemClock, ReadingsOfOneThreadNeverGoBackAndFollowTheSteadyClock) {
  auto& clock = corvel::clock::current();
  auto last = clock.now();
  // Long enough for the thread to measure the counter's rate and use it.
  const auto end = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < end) {
    const auto before = std::chrono::steady_clock::now();
    const auto reading = clock.now();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_GE(reading, last);
    // Within the counter's tolerance of the clock's own readings.
    EXPECT_GE(reading, before - 5us);
    EXPECT_LE(reading, after + 5us);
    last = reading;
  }
  if (corvel::clock::threadCounterRate() == 0) {
    GTEST_SKIP() << "this machine's readings all came from the precise clock";
  }
}
