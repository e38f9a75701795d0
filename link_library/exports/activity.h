// The activity notifications of the test-command exports: at most one post
// per second and export, so the tray shows "communicating" without a flood
// of messages. Each export keeps the monotonic time (ms) of its last
// recorded post; 0 means none.
#pragma once

#include <atomic>
#include <cstdint>

namespace zenlo {

// Whether to post now, updating the record: none recorded -> record and
// post; more than 1000 ms since the record -> clear it and post; else no.
inline bool ActivityDue(std::atomic<int64_t>& lastPostMs, int64_t nowMs) {
  const int64_t last = lastPostMs.load();
  if (last == 0) {
    lastPostMs.store(nowMs == 0 ? 1 : nowMs);
    return true;
  }
  if (nowMs - last > 1000) {
    lastPostMs.store(0);
    return true;
  }
  return false;
}

}  // namespace zenlo
