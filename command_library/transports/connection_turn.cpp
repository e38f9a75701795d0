#include "transports/connection_turn.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "transports/drivers/driver.h"
#include "transports/usb_transfer.h"

namespace talvix {

// The commands waiting on one connection, in the order they asked for it;
// the first one holds the turn. Handing the turn on in that order keeps a
// command that loops on the connection from taking it again and again
// ahead of one that has been waiting.
class ConnectionGate {
 public:
  // Takes the turn when nobody holds it or waits for it; false otherwise.
  bool enterIfFree() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return false;
    queue_.push_back(++lastTicket_);
    return true;
  }

  // Waits in line for the turn; true, with the turn held, when it came by
  // `deadline`.
  bool enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++lastTicket_;
    queue_.push_back(ticket);
    if (turnPassed_.wait_until(lock, deadline, [&] { return queue_.front() == ticket; })) {
      return true;
    }
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    return false;
  }

  // Called by the holder of the turn only.
  void leave() {
    {
      std::lock_guard lock(mutex_);
      queue_.pop_front();
    }
    turnPassed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turnPassed_;
  std::deque<std::uint64_t> queue_;
  std::uint64_t lastTicket_ = 0;
};

namespace {

thread_local bool commandRunning = false;

struct ConnectionKey {
  ActiveDriver library;
  int32_t deviceType;
  int32_t deviceNumber;
  auto operator<=>(const ConnectionKey&) const = default;
};

// The link interface a command goes to: the device type the link driver's
// send picks for it, and the device number, of which every value below 2
// picks the first phone.
ConnectionKey linkConnection(const GlobalModuleVars& state, std::string_view family,
                             std::string_view frame) {
  return {ActiveDriver::Link, linkSendDeviceType(state.strCommMode, family, frame),
          std::max<int32_t>(state.intDeviceNumber, 1)};
}

// The gate of a connection. Gates are made as connections are first used
// and kept for the life of the process: there are only ever a few.
ConnectionGate& gateOf(const ConnectionKey& key) {
  static auto* registryMutex = new std::mutex;
  static auto* gates = new std::map<ConnectionKey, std::unique_ptr<ConnectionGate>>;
  std::lock_guard lock(*registryMutex);
  std::unique_ptr<ConnectionGate>& gate = (*gates)[key];
  if (!gate) gate = std::make_unique<ConnectionGate>();
  return *gate;
}

// A time-out of `seconds` from `start`. A time-out that is not a positive
// number gives the turn only when it is free; a time-out of more than about
// four months is waited as four months, which no command sees the end of.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point start,
                                                    double seconds) {
  constexpr double kLongest = 1e7;
  if (!(seconds > 0.0)) seconds = 0.0;
  const auto wait = std::chrono::duration<double>(std::min(seconds, kLongest));
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

}  // namespace

CommandOnThread::CommandOnThread() : reentered_(commandRunning) { commandRunning = true; }

CommandOnThread::~CommandOnThread() {
  if (!reentered_) commandRunning = false;
}

ConnectionTurn::ConnectionTurn(const GlobalModuleVars& state, std::string_view family,
                               std::string_view frame) {
  if (state.strCommMode == "RS232") return;
  ConnectionKey key{};
  switch (activeDriver(state)) {
    case ActiveDriver::None:
      return;  // nothing is sent
    case ActiveDriver::Sequencer:
      key = {ActiveDriver::Sequencer, 0, 0};
      break;
    case ActiveDriver::Adapter:
      key = {ActiveDriver::Adapter, 0, 0};
      break;
    case ActiveDriver::Link:
      key = linkConnection(state, family, frame);
      break;
  }
  ConnectionGate& gate = gateOf(key);
  // A free connection is taken at once, and the command keeps its whole
  // time-out.
  if (!gate.enterIfFree()) {
    const auto asked = std::chrono::steady_clock::now();
    taken_ = gate.enter(deadlineAfter(asked, static_cast<double>(state.sngCmdTimeout)));
    waited_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  }
  if (taken_) gate_ = &gate;
}

ConnectionTurn::~ConnectionTurn() {
  if (gate_ != nullptr) gate_->leave();
}

}  // namespace talvix
