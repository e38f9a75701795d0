// A waiter on a clock that does not jump: it runs the window events' pump
// until the deadline has passed. The windows pass their own pump.
#pragma once

#include <chrono>
#include <functional>

#include "dravik/core/ports.h"

namespace dravik::core {

class PumpingWaiter : public Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PumpingWaiter(std::function<void()> pump,
                         std::function<Clock::time_point()> now = &Clock::now);
  void WaitSeconds(double seconds) override;

 private:
  std::function<void()> pump_;
  std::function<Clock::time_point()> now_;
};

}  // namespace dravik::core
