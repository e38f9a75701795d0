// The USB modem of a simulated phone: a pseudo-terminal whose far end the
// phone serves as it serves its serial line (AT commands, diagnostic and
// test-command frames), plus "AT+MODE=8", which the phone answers with OK
// before it moves to its test configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvel/sim/phone_model.h"

namespace corvel::sim {

class SimModemLine {
 public:
  // Opens the pseudo-terminal and starts answering on a thread of its own;
  // `onModeSwitch` runs on that thread after the OK to "AT+MODE=8" has been
  // written. Throws std::system_error when no terminal can be had.
  SimModemLine(PhoneModel& phone, std::function<void()> onModeSwitch);
  ~SimModemLine();
  SimModemLine(const SimModemLine&) = delete;
  SimModemLine& operator=(const SimModemLine&) = delete;

  // The terminal the computer opens.
  const std::string& devicePath() const;
  // Hangs the line up, as when the phone is pulled out: the computer's
  // reads on the terminal fail from now on.
  void hangUp();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::sim
