#include <gtest/gtest.h>

#include "corvel/clock/clock.h"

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
  EXPECT_EQ(corvel::clock::current().now(), manual.now());
  corvel::clock::install(nullptr);
  EXPECT_NE(&corvel::clock::current(), &manual);
  double tod = corvel::clock::current().secondsSinceMidnight();
  EXPECT_GE(tod, 0.0);
  EXPECT_LT(tod, 86400.0);
}
