// Runs a piece of work that might block for ever (a read of a FIFO, say) on
// a thread of its own, so that a test fails instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

namespace corvel::testing {

// Runs `work` and waits up to `limit` for it to end. If it has not ended by
// then, `release` is called again and again (each call must unblock the work
// one step, say by opening and closing the FIFO it waits on) until the work
// has ended. True when the work ended within the limit by itself.
template <typename Work, typename Release>
bool finishesWithin(std::chrono::milliseconds limit, Work&& work, Release&& release) {
  auto done = std::async(std::launch::async, std::forward<Work>(work));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  do {
    release();
  } while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  done.get();
  return false;
}

// A release for work stuck on a FIFO: a writer that opens and closes it lets
// a reader's open return, and its read then ends the file.
inline void releaseFifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace corvel::testing
