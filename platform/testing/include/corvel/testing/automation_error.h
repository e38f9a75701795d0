// The number of the automation error a call raises, for tests that expect
// one: 0 when it raises none (no automation error has the number 0).
#pragma once

#include <cstdint>
#include <functional>

#include "corvel/automation/error.h"

namespace corvel::testing {

inline int32_t automationErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const corvel::automation::AutomationError& e) {
    return e.number();
  }
  return 0;
}

}  // namespace corvel::testing
