// The boxes of a start-up that cannot create the command object.
#pragma once

#include <cstdint>

#include "dravik/core/ports.h"

namespace dravik::core {

inline constexpr int32_t kErrorCannotCreateObject = 429;
inline constexpr int32_t kErrorModuleNotFound = -2147024770;  // 0x8007007E

// The box for a failed creation, chosen by the automation error number.
Message StartupFailureMessage(int32_t errorNumber);

}  // namespace dravik::core
