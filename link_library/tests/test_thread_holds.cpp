// What threads hold between test commands, and how they let go: at once
// outside a command, at its end inside one, and never while a command
// still uses what it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "corvel/threads/asymmetric_fence.h"
#include "device/sui.h"
#include "device/thread_holds.h"

namespace zenlo {
namespace {

// A handle that says whether it is still whole.
class Probe final : public corvel::devices::DeviceHandle {
 public:
  ~Probe() override { whole_.store(false); }
  corvel::devices::IoResult request(uint32_t, std::span<const uint8_t>, std::span<uint8_t>,
                                    std::chrono::milliseconds) override {
    return {};
  }
  void cancel() override {}
  bool Whole() const { return whole_.load(); }

 private:
  std::atomic<bool> whole_{true};
};

// Steps taken in turn by the test and a thread with its own holds.
class Turns {
 public:
  void Pass(int to) {
    std::lock_guard lock(mutex_);
    turn_ = to;
    changed_.notify_all();
  }
  void Await(int turn) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == turn; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int turn_ = 0;
};

// Both forms of the fences between a command and a release: the
// process-wide barrier where the kernel has it, and locked exchanges.
class ZenloThreadHolds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool plain = GetParam();
    if (plain && !corvel::threads::usePlainFencesForTesting()) {
      GTEST_SKIP() << "this process chose its fences already";
    }
    if (!plain && !corvel::threads::detail::barrierChosen()) {
      GTEST_SKIP() << "no process-wide barrier here";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Fences, ZenloThreadHolds, ::testing::Values(false, true),
                         [](const auto& name) { return name.param ? "Plain" : "Barrier"; });

TEST_P(ZenloThreadHolds, AThreadLetsGoAtOnceOutsideACommandAndAtItsEndInsideOne) {
  Turns turns;
  // The layer is made before the thread holds anything: making it changes
  // its table, which asks every thread to let go.
  auto layer = std::make_shared<SUI>(nullptr);
  const std::weak_ptr<SUI> layerGone = layer;
  std::weak_ptr<corvel::devices::DeviceHandle> idle;
  std::weak_ptr<corvel::devices::DeviceHandle> busy;
  std::thread owner([&] {
    ThreadHolds holds;
    {
      const InCommand command(holds);
      holds.layer = std::move(layer);
      holds.handle = std::make_shared<Probe>();
      idle = holds.handle;
    }
    turns.Pass(1);
    turns.Await(2);
    {
      const InCommand command(holds);
      EXPECT_EQ(holds.handle, nullptr);  // let go of while outside
      EXPECT_EQ(holds.layer, nullptr);
      holds.handle = std::make_shared<Probe>();
      busy = holds.handle;
      turns.Pass(3);
      turns.Await(4);
      // Asked while inside: still held for the rest of the command.
      EXPECT_NE(holds.handle, nullptr);
    }
    turns.Pass(5);
    turns.Await(6);
  });
  turns.Await(1);
  EXPECT_FALSE(idle.expired());
  EXPECT_FALSE(layerGone.expired());
  ReleaseThreadHolds();
  EXPECT_TRUE(idle.expired());
  EXPECT_TRUE(layerGone.expired());
  turns.Pass(2);
  turns.Await(3);
  ReleaseThreadHolds();
  EXPECT_FALSE(busy.expired());
  turns.Pass(4);
  turns.Await(5);
  EXPECT_TRUE(busy.expired());
  turns.Pass(6);
  owner.join();
}

// Commands on several threads while another asks them to let go again and
// again: what a command holds stays whole until it ends.
TEST_P(ZenloThreadHolds, WhatACommandHoldsStaysWholeWhileOthersAskToLetGo) {
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::thread releaser([&] {
    while (!done.load()) ReleaseThreadHolds();
  });
  std::vector<std::thread> owners;
  for (int t = 0; t < 3; ++t) {
    owners.emplace_back([&] {
      ThreadHolds holds;
      for (int i = 0; i < 20000; ++i) {
        const InCommand command(holds);
        if (!holds.handle) holds.handle = std::make_shared<Probe>();
        const auto* probe = static_cast<const Probe*>(holds.handle.get());
        if (!probe->Whole()) ++broken;
        std::this_thread::yield();
        if (!probe->Whole()) ++broken;
      }
    });
  }
  for (auto& owner : owners) owner.join();
  done.store(true);
  releaser.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace zenlo
