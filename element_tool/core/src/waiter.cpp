#include "dravik/core/waiter.h"

#include <utility>

namespace dravik::core {

PumpingWaiter::PumpingWaiter(std::function<void()> pump, std::function<Clock::time_point()> now)
    : pump_(std::move(pump)), now_(std::move(now)) {}

void PumpingWaiter::WaitSeconds(double seconds) {
  const auto deadline =
      now_() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (now_() < deadline) pump_();
}

}  // namespace dravik::core
