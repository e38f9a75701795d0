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
  EXPECT_EQ(corvel::clock::now(), manual.now());
  EXPECT_DOUBLE_EQ(corvel::clock::current().secondsSinceMidnight(), 100.25);
  corvel::clock::install(nullptr);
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
// (std::time reads the kernel's coarse clock, which may still be in the
// last second when the precise one is in the next: the bracket reads the
// wall clock the system clock reads.)
double timeOfDayWithinOneSecond(std::time_t& second) {
  const auto wallSecond = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  for (int tries = 0; tries < 100; ++tries) {
    second = wallSecond();
    const double tod = corvel::clock::current().secondsSinceMidnight();
    if (wallSecond() == second) return tod;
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
    // Two readings in a row of the same zone.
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

// The system clock's steady time is the standard steady clock's: each
// reading lies between the readings of it taken around it, to the tick,
// with no drift or jump of a clock of its own in between.
TEST(SystemClock, SteadyReadingsAreTheStandardSteadyClocks) {
  const auto end = std::chrono::steady_clock::now() + 50ms;
  for (;;) {
    const auto before = std::chrono::steady_clock::now();
    const auto reading = corvel::clock::now();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_LE(before, reading) << "early by " << (before - reading).count() << " ns";
    ASSERT_LE(reading, after) << "late by " << (reading - after).count() << " ns";
    if (after >= end) break;
  }
}
