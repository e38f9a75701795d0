// What the benchmarks of the link library's exports share: the link
// started on a simulated backend, and the slot of the phone's test-command
// interface once it shows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/sim/devices.h"
#include "scratch_folder.h"
#include "instance/link_instance.h"
#include "zenlo.h"

namespace bench {

// Starts the link on `sim` and waits (bounded) for the slot of the phone's
// test-command interface; with `socket`, for one that a USB LAN phone's
// socket carries. Throws when none shows.
inline int32_t startLinkOn(const std::shared_ptr<corvel::sim::SimulatedDevices>& sim, bool socket) {
  constexpr int32_t kTestCommand = 8;
  constexpr int32_t kSocket = 4;
  zenlo::UseDeviceBackend(sim);
  zenlo::CreateProcessInstance();
  if (ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0) != 0) throw std::runtime_error("no start");
  int32_t transport = 0;
  int32_t seq = -1;
  int32_t framing = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ZenloGetUSBTransport(&transport, &seq, kTestCommand, 1, &framing) != 0 ||
         (socket && transport != kSocket)) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("the phone was not connected");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seq;
}

// One test command through the exports on slot `seq`: `frame` (hex text)
// out, its reply back; throws, naming `what`, unless exactly one message
// answers it.
class ExportsCommand {
 public:
  ExportsCommand(const char* what, const char* frame, int32_t seq)
      : what_(what), frame_(frame), seq_(seq), reply_(30000) {}

  void operator()() {
    constexpr int32_t kTestCommand = 8;
    int32_t messages = 0;
    if (ZenloSendTestCmd(frame_, seq_, kTestCommand) != 0 ||
        ZenloRecvTestCmd(reply_.data(), &length_, 5000, &messages, seq_, kTestCommand) != 0 ||
        messages != 1) {
      throw std::runtime_error(std::string(what_) + ": the test command failed");
    }
  }

  // The last reply, as the hex text the export wrote.
  std::string replyText() const {
    return std::string(reply_.data(), 2 * static_cast<std::size_t>(length_));
  }

 private:
  const char* what_;
  const char* frame_;
  int32_t seq_;
  std::vector<char> reply_;
  int32_t length_ = 0;
};

}  // namespace bench
