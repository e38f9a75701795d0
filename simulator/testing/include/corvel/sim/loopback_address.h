// An address of the loopback network that no other test process uses at
// the same time, so that simulated USB LAN phones of tests running side by
// side each keep the standard ports: built from the process id, the second
// byte from `firstSecondByte` on, one more for each call.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

namespace corvel::sim {

inline std::string ownLoopbackAddress(int firstSecondByte = 100) {
  static std::atomic<int> next{0};
  const int pid = ::getpid();
  return "127." + std::to_string(firstSecondByte + next++ % (255 - firstSecondByte)) + "." +
         std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + pid % 254);
}

}  // namespace corvel::sim
