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
// Threading: any thread, any number of times. The choice is made once per
// library, while it loads (before any of its code runs).
#pragma once

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace corvel::threads {

namespace detail {

inline bool registerExpeditedBarrier() noexcept {
  const long commands = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

inline const bool kExpedited = registerExpeditedBarrier();

}  // namespace detail

// The frequent side's write of its own thread's `word`, ordered before
// the thread's next read of the rare side's flag; also a release of what
// the thread wrote before.
template <typename T>
void publish(std::atomic<T>& word, T value) noexcept {
  if (detail::kExpedited) {
    word.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    word.exchange(value);
  }
}

// The rare side's fence, between setting its flag and reading the words.
inline void heavyFence() noexcept {
  if (detail::kExpedited) {
    // Registered while the library loaded, so the barrier is not refused.
    ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  }
}

}  // namespace corvel::threads
