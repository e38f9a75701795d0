// Ordering between a side that runs on every request and a side that runs
// rarely (a stop), without a locked instruction on the frequent side where
// the kernel allows it.
//
// The frequent side writes a word of its own thread and then reads a flag
// of the rare side; the rare side sets its flag and then reads the
// frequent sides' words. Either the rare side sees the frequent side's
// write, or the frequent side sees the flag:
//   frequent:  publish(word, v); ... flag.load() ...
//   rare:      flag.store(true); heavyFence(); ... word.load() ...
// On Linux the heavy fence is the expedited memory barrier of the process,
// which makes every thread of the process pass a full fence, so publish
// only keeps the compiler from reordering. Where the kernel refuses it,
// publish is a locked exchange, and with the sequentially consistent flag
// and loads both sides are ordered by themselves.
//
// Threading: any thread, any number of times. The choice between the two
// forms is made once per library, by whichever side comes first, and
// never changes afterwards.
#pragma once

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace corvel::threads {

namespace detail {

enum Fences : int { kUnchosen = 0, kBarrier = 1, kPlain = 2 };

inline std::atomic<int> gFences{kUnchosen};

inline long membarrier(int command) { return ::syscall(__NR_membarrier, command, 0, 0); }

inline int chooseFences(int wanted) noexcept {
  int expected = kUnchosen;
  gFences.compare_exchange_strong(expected, wanted);
  return gFences.load();
}

// Whether the heavy fence is the expedited barrier; chosen on first use.
inline bool barrierChosen() noexcept {
  const int chosen = gFences.load(std::memory_order_acquire);
  if (chosen != kUnchosen) [[likely]] {
    return chosen == kBarrier;
  }
  const long commands = membarrier(MEMBARRIER_CMD_QUERY);
  const bool usable = commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                      membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  return chooseFences(usable ? kBarrier : kPlain) == kBarrier;
}

}  // namespace detail

// The frequent side's write of its own thread's `word`, ordered before
// the thread's next read of the rare side's flag; also a release of what
// the thread wrote before.
template <typename T>
void publish(std::atomic<T>& word, T value) noexcept {
  if (detail::barrierChosen()) {
    word.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    word.exchange(value);
  }
}

// The rare side's fence, between setting its flag and reading the words.
inline void heavyFence() noexcept {
  if (!detail::barrierChosen()) return;
  // The expedited barrier may fail for want of memory; the global one
  // (slower, but it needs none) then does the same for every thread.
  while (detail::membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         detail::membarrier(MEMBARRIER_CMD_GLOBAL) != 0) {
    std::this_thread::yield();
  }
}

// For tests: the plain form from now on, if no side has come yet (false
// when the choice was made already).
inline bool usePlainFencesForTesting() noexcept {
  return detail::chooseFences(detail::kPlain) == detail::kPlain;
}

}  // namespace corvel::threads
