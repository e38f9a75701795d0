// A signal that one thread raises and another waits for in poll(), beside
// its sockets: the relay server waits for its client, a new chunk and the
// stop in one wait. Raised, it stays readable until it is cleared.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zenlo {

class WakeSignal {
 public:
  WakeSignal() noexcept : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // False when the system could not make it.
  bool Usable() const noexcept { return fd_ >= 0; }
  // For poll(), with POLLIN.
  int Fd() const noexcept { return fd_; }
  void Raise() noexcept {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  }
  void Clear() noexcept {
    // One read takes the whole count.
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

}  // namespace zenlo
