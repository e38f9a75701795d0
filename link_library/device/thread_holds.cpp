#include "device/thread_holds.h"

#include <utility>
#include <vector>

#include "corvel/threads/asymmetric_fence.h"
#include "corvel/threads/record_list.h"
#include "device/sui.h"

namespace zenlo {

namespace {

using Threads = corvel::threads::RecordList<ThreadHolds>;

struct LetGo {
  std::shared_ptr<SUI> layer;
  std::shared_ptr<corvel::devices::DeviceHandle> handle;
};

}  // namespace

ThreadHolds::ThreadHolds() { Threads::add(this); }

ThreadHolds::~ThreadHolds() { Threads::remove(this); }

// busy_ changes before the thread reads asked_ (see ReleaseThreadHolds).
void ThreadHolds::Enter() {
  corvel::threads::publish(busy_, 1);
  if (asked_.load()) LetGoIfAsked();
}

void ThreadHolds::Leave() {
  corvel::threads::publish(busy_, 0);
  if (asked_.load()) LetGoIfAsked();
}

void ThreadHolds::LetGoIfAsked() {
  LetGo gone;
  std::lock_guard lock(mutex_);
  if (!asked_.load()) return;
  gone = {std::move(layer), std::move(handle)};
  asked_.store(false);
  // `gone` goes after the lock: a layer or device may take a while to close.
}

void ReleaseThreadHolds() {
  std::vector<LetGo> gone;
  Threads::forEach([](ThreadHolds& thread) { thread.asked_.store(true); });
  // A thread either is seen inside a command below, or sees that it was
  // asked when it enters its next one. (A thread that starts in between
  // can only take what the table or the layer holds after the change.)
  corvel::threads::heavyFence();
  Threads::forEach([&](ThreadHolds& thread) {
    std::lock_guard held(thread.mutex_);
    if (thread.busy_.load() != 0 || !thread.asked_.load()) return;
    gone.push_back({std::move(thread.layer), std::move(thread.handle)});
    thread.asked_.store(false);
  });
  // Closed outside the locks: a layer or a device may take a while.
}

}  // namespace zenlo
