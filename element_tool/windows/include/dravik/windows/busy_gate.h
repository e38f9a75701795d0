// One phone command at a time. While a command waits on the phone, window
// events run (the call itself is on the command thread), so a second click
// can arrive before the first command returns; the gate refuses it. Work
// that must not be refused (ending the program, choosing the driver,
// resetting the tool) is deferred until the command has returned.
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace dravik::windows {

class BusyGate {
 public:
  class Hold {
   public:
    explicit Hold(BusyGate& gate) : gate_(&gate) {}
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gate_) gate_->Leave();
    }

   private:
    BusyGate* gate_;
  };

  // A hold while no command runs; nullopt while one does.
  std::optional<Hold> Enter();
  bool Busy() const noexcept { return busy_; }
  // Runs `work` now when idle, else as soon as the running command returns.
  void WhenIdle(std::function<void()> work);

 private:
  void Leave();
  bool busy_ = false;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace dravik::windows
