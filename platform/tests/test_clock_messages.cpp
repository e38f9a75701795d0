/*
 * Tests of the clock and message facilities. The clock tests drive a ManualClock by hand, and one
 * installs it as the process-wide clock and then removes it. The message tests check that a pump
 * hook belongs only to the thread that set it, that a registered name keeps its id regardless of
 * case, and that a broadcast reaches a listener only while its token lives.
 */
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"

using namespace std::chrono_literals;

TEST(ManualClock, AdvancesElapsedTimeAndWrapsTheTimeOfDayAtMidnight) {
  corvel::clock::ManualClock clock;
  clock.setTimeOfDay(86399.5);
  auto start = clock.now();
  clock.sleepFor(1500ms);
  EXPECT_DOUBLE_EQ(corvel::clock::secondsBetween(start, clock.now()), 1.5);
  // 86399.5 plus 1.5 seconds is 86401.0, which wraps past midnight to 1.0.
  EXPECT_NEAR(clock.secondsSinceMidnight(), 1.0, 1e-9);
}

TEST(ClockInstall, TestsCanReplaceTheSystemClock) {
  corvel::clock::ManualClock manual;
  corvel::clock::install(&manual);
  manual.advance(3s);
  EXPECT_EQ(corvel::clock::current().now(), manual.now());
  // Passing nullptr removes the manual clock, so current() gives a real clock whose time of day
  // lies in [0, 86400).
  corvel::clock::install(nullptr);
  EXPECT_NE(&corvel::clock::current(), &manual);
  double tod = corvel::clock::current().secondsSinceMidnight();
  EXPECT_GE(tod, 0.0);
  EXPECT_LT(tod, 86400.0);
}

TEST(MessagePump, HookIsPerThread) {
  int here = 0;
  corvel::messages::setPumpHook([&] { ++here; });
  corvel::messages::pumpMessages();
  // This thread never set a hook, so its pump must leave `here` alone.
  std::thread other([] { corvel::messages::pumpMessages(); });  // no hook there
  other.join();
  corvel::messages::pumpMessages();
  EXPECT_EQ(here, 2);
  corvel::messages::setPumpHook({});
  corvel::messages::pumpMessages();
  EXPECT_EQ(here, 2);
}

TEST(RegisteredMessages, NamesGetStableIdsWithoutRegardToCase) {
  uint32_t a = corvel::messages::registerMessage("WM_ZENLO_TEST_ONE");
  uint32_t b = corvel::messages::registerMessage("WM_ZENLO_TEST_TWO");
  EXPECT_GE(a, corvel::messages::kFirstRegisteredMessage);
  EXPECT_NE(a, b);
  // A lowercase spelling finds the same id, and messageName still gives the first spelling.
  EXPECT_EQ(corvel::messages::registerMessage("wm_zenlo_test_one"), a);
  EXPECT_EQ(corvel::messages::messageName(a), "WM_ZENLO_TEST_ONE");
  EXPECT_EQ(corvel::messages::registerMessage(""), 0u);
  EXPECT_FALSE(corvel::messages::messageName(0x100).has_value());
}

TEST(RegisteredMessages, BroadcastsReachListenersWhileTheyListen) {
  uint32_t id = corvel::messages::registerMessage("WM_KJW_TEST_BROADCAST");
  std::vector<std::tuple<uint32_t, uintptr_t, intptr_t>> got;
  {
    auto token = corvel::messages::addBroadcastListener(
        [&](uint32_t m, uintptr_t w, intptr_t l) { got.emplace_back(m, w, l); });
    corvel::messages::broadcast(id, 3, -4);
  }
  // The token's scope has ended, so this broadcast must not reach the listener.
  corvel::messages::broadcast(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_tuple(id, uintptr_t{3}, intptr_t{-4}));
}
