#include "device/thread_holds.h"

#include <utility>
#include <vector>

#include "corvel/threads/asymmetric_fence.h"
#include "corvel/threads/record_list.h"
#include "device/sui.h"

namespace zenlo {

namespace {

using Threads = corvel::threads::RecordList<ThreadHolds>;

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

ThreadHolds::Taken ThreadHolds::TakeIfAskedLocked() {
  if (!asked_.load()) return {};
  Taken taken{std::move(layer), std::move(handle)};
  // Only after the holds are gone: a thread that enters a command without
  // the lock, seeing the asking answered, finds them gone too.
  asked_.store(false);
  return taken;
}

void ThreadHolds::LetGoIfAsked() {
  Taken gone;
  std::lock_guard lock(mutex_);
  gone = TakeIfAskedLocked();
  // `gone` goes after the lock: a layer or device may take a while to close.
}

void ReleaseThreadHolds() {
  std::vector<ThreadHolds::Taken> gone;
  Threads::forEach([](ThreadHolds& thread) { thread.asked_.store(true); });
  // A thread either is seen inside a command below, or sees that it was
  // asked when it enters its next one. (A thread that starts in between
  // can only take what the table or the layer holds after the change.)
  corvel::threads::heavyFence();
  Threads::forEach([&](ThreadHolds& thread) {
    std::lock_guard held(thread.mutex_);
    if (thread.busy_.load() == 0) gone.push_back(thread.TakeIfAskedLocked());
  });
  // Closed outside the locks: a layer or a device may take a while.
}

}  // namespace zenlo
