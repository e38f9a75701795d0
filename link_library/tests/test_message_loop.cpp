// The loop threads' message queue and timers: order of messages, ticks under
// a manual clock, timers reset or killed from inside a tick, a loop that
// ends, and a loop running on a thread that a stop ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corvel/clock/clock.h"
#include "corvel/messages/message_loop.h"

namespace {

using corvel::messages::LoopCore;
using corvel::messages::TimerTick;
using namespace std::chrono_literals;

// A posted message of the tests: an id, two numbers and a text that is the
// message's own copy.
struct Posted {
  uint32_t id = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  std::string text;
};
using LoopMessage = std::variant<TimerTick, Posted>;
using MessageLoop = corvel::messages::MessageLoop<LoopMessage>;

const TimerTick* TickOf(const LoopMessage& m) { return std::get_if<TimerTick>(&m); }
uint32_t IdOf(const LoopMessage& m) { return std::get<Posted>(m).id; }

class ManualLoop : public ::testing::Test {
 protected:
  corvel::clock::ManualClock clock;
  MessageLoop loop{[this] { return clock.now(); }};
  std::vector<LoopMessage> seen;

  std::size_t Pump() {
    return loop.dispatchPending([this](const LoopMessage& m) { seen.push_back(m); });
  }
  std::vector<uintptr_t> Ticks() const {
    std::vector<uintptr_t> ids;
    for (const auto& m : seen) {
      if (const auto* tick = TickOf(m)) ids.push_back(tick->id);
    }
    return ids;
  }
};

TEST_F(ManualLoop, MessagesComeInOrderWithTheirOwnPayload) {
  std::string text = "first";
  ASSERT_TRUE(loop.post(Posted{1, 10, -1, text}));
  text = "changed after the post";
  ASSERT_TRUE(loop.post(Posted{2, 20, -2, {}}));
  EXPECT_EQ(Pump(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  const auto& first = std::get<Posted>(seen[0]);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.wParam, 10u);
  EXPECT_EQ(first.lParam, -1);
  EXPECT_EQ(first.text, "first");
  EXPECT_EQ(IdOf(seen[1]), 2u);
  EXPECT_EQ(Pump(), 0u);
}

TEST_F(ManualLoop, TimersTickOncePerDuePeriod) {
  loop.setTimer(1, 1000ms);
  loop.setTimer(2, 300ms);
  Pump();
  EXPECT_TRUE(Ticks().empty());
  clock.advance(300ms);
  Pump();
  EXPECT_EQ(Ticks(), (std::vector<uintptr_t>{2}));
  // A loop that was busy for several periods ticks once, not in a burst.
  clock.advance(5s);
  Pump();
  EXPECT_EQ(Ticks(), (std::vector<uintptr_t>{2, 1, 2}));
  Pump();
  EXPECT_EQ(Ticks().size(), 3u);
  EXPECT_TRUE(loop.killTimer(2));
  EXPECT_FALSE(loop.killTimer(2));
  clock.advance(1s);
  Pump();
  EXPECT_EQ(Ticks(), (std::vector<uintptr_t>{2, 1, 2, 1}));
}

TEST_F(ManualLoop, ATickMayResetOrKillTimers) {
  loop.setTimer(1, 1ms);
  loop.setTimer(2, 1ms);
  auto handler = [&](const LoopMessage& m) {
    seen.push_back(m);
    const auto* tick = TickOf(m);
    if (!tick) return;
    if (tick->id == 1) loop.setTimer(1, 1000ms);  // the first tick slows the timer
    if (tick->id == 1) loop.killTimer(2);         // and ends the other before its tick
  };
  clock.advance(1ms);
  loop.dispatchPending(handler);
  EXPECT_EQ(Ticks(), (std::vector<uintptr_t>{1}));
  EXPECT_EQ(loop.timerPeriod(1), std::optional<LoopCore::Duration>(1000ms));
  clock.advance(999ms);
  loop.dispatchPending(handler);
  EXPECT_EQ(Ticks().size(), 1u);
  clock.advance(1ms);
  loop.dispatchPending(handler);
  EXPECT_EQ(Ticks().size(), 2u);
}

TEST_F(ManualLoop, AnEndedLoopRefusesPostsAndDropsWhatWaits) {
  loop.post(Posted{1, 0, 0, {}});
  loop.setTimer(1, 1ms);
  loop.quit();
  EXPECT_TRUE(loop.ended());
  EXPECT_FALSE(loop.post(Posted{2, 0, 0, {}}));
  clock.advance(1s);
  EXPECT_EQ(Pump(), 0u);
  EXPECT_FALSE(loop.hasTimer(1));
  // A handler that ends the loop ends the pass too.
  MessageLoop other;
  other.post(Posted{1, 0, 0, {}});
  other.post(Posted{2, 0, 0, {}});
  std::vector<uint32_t> ids;
  other.dispatchPending([&](const LoopMessage& m) {
    ids.push_back(IdOf(m));
    other.quit();
  });
  EXPECT_EQ(ids, (std::vector<uint32_t>{1}));
}

// On a thread: posts from other threads arrive in order, timers of a manual
// clock tick once it is advanced, and a stop ends the loop while it waits.
TEST(LoopThread, RunsUntilStopped) {
  corvel::clock::ManualClock clock;
  MessageLoop loop([&clock] { return clock.now(); });
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> ids;
  int ticks = 0;
  std::jthread thread([&](std::stop_token stop) {
    loop.run(stop, [&](const LoopMessage& m) {
      {
        std::lock_guard lock(mutex);
        if (TickOf(m)) {
          ++ticks;
        } else {
          ids.push_back(IdOf(m));
        }
      }
      changed.notify_all();
    });
  });
  std::vector<std::jthread> posters;
  for (uint32_t t = 0; t < 4; ++t) {
    posters.emplace_back([&loop, t] {
      for (uint32_t i = 0; i < 50; ++i) loop.post(Posted{t * 1000 + i, 0, 0, {}});
    });
  }
  posters.clear();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return ids.size() == 200; }));
    // Each poster's messages keep their order.
    for (uint32_t t = 0; t < 4; ++t) {
      uint32_t last = 0;
      bool first = true;
      for (uint32_t id : ids) {
        if (id / 1000 != t) continue;
        if (!first) {
          EXPECT_GT(id, last);
        }
        last = id;
        first = false;
      }
    }
  }
  loop.setTimer(7, 500ms);
  clock.advance(500ms);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return ticks == 1; }));
  }
  thread.request_stop();
  thread.join();
  EXPECT_FALSE(loop.ended()) << "a stop ends the thread, not the queue";
}

}  // namespace
