#include "dravik/core/startup.h"

#include <string>

namespace dravik::core {

Message StartupFailureMessage(int32_t errorNumber) {
  if (errorNumber == kErrorCannotCreateObject || errorNumber == kErrorModuleNotFound) {
    return {"ERROR", "Can't find the Talvix.dll file on the system.  Program cannot continue.",
            MessageIcon::Critical};
  }
  return {"ERROR",
          "Unknown error in finding the Talvix.dll.  Error number: " + std::to_string(errorNumber),
          MessageIcon::Critical};
}

}  // namespace dravik::core
