// Reading a terminal or pipe in a test: what arrives on a file descriptor
// until a text shows, the far end hangs up, or a generous time has passed.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace corvel::testing {

// What was read, up to and including `until` (and whatever came with it).
// *hungUp, when given, tells whether the reading ended because the far end
// went away (end of file, or EIO on a terminal whose other side closed).
inline std::string readUntil(int fd, std::string_view until, std::chrono::milliseconds timeout,
                             bool* hungUp = nullptr) {
  std::string got;
  if (hungUp != nullptr) *hungUp = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n == 0 || errno == EIO) {
        if (hungUp != nullptr) *hungUp = true;
        break;
      }
      continue;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace corvel::testing
