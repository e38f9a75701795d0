/*
 * Checks that the pump hook belongs to one thread, that message names get stable case-blind ids,
 * and that broadcasts reach only the listeners whose tokens still live.
 */
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "corvel/messages/messages.h"

TEST(MessagePump, HookIsPerThread) {
  int here = 0;
  corvel::messages::setPumpHook([&] { ++here; });
  corvel::messages::pumpMessages();
  // The new thread has no hook, so its pump leaves the count unchanged.
  std::thread other([] { corvel::messages::pumpMessages(); });  // no hook there
  other.join();
  corvel::messages::pumpMessages();
  EXPECT_EQ(here, 2);
  corvel::messages::setPumpHook({});
  // After the hook is cleared with an empty one, pumping does nothing.
  corvel::messages::pumpMessages();
  EXPECT_EQ(here, 2);
}

TEST(RegisteredMessages, NamesGetStableIdsWithoutRegardToCase) {
  uint32_t a = corvel::messages::registerMessage("WM_ZENLO_TEST_ONE");
  uint32_t b = corvel::messages::registerMessage("WM_ZENLO_TEST_TWO");
  EXPECT_GE(a, corvel::messages::kFirstRegisteredMessage);
  EXPECT_NE(a, b);
  EXPECT_EQ(corvel::messages::registerMessage("wm_zenlo_test_one"), a);
  // The name comes back as first spelled, in upper case, not as the later lower-case call.
  EXPECT_EQ(corvel::messages::messageName(a), "WM_ZENLO_TEST_ONE");
  EXPECT_EQ(corvel::messages::registerMessage(""), 0u);
  // 0x100 lies below the registered range.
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
  // The token was destroyed at the end of the block, so this broadcast reaches nobody and only the
  // first call is recorded.
  corvel::messages::broadcast(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_tuple(id, uintptr_t{3}, intptr_t{-4}));
}
