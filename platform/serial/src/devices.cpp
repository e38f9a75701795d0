// Which device stands behind a COM port number, and which backend opens it.
#include <cstdlib>
#include <mutex>

#include "corvel/serial/line.h"
#include "corvel/settings/settings.h"

namespace corvel::serial {

// The environment variable wins over the registry setting, and either counts only when non-empty;
// for port 3 the variable is CORVEL_COM3, the setting key COM3 and the fallback /dev/ttyS2.
std::filesystem::path devicePath(int portNumber) {
  const std::string key = "COM" + std::to_string(portNumber);
  const std::string variable = "CORVEL_" + key;
  if (const char* named = std::getenv(variable.c_str()); named != nullptr && *named != '\0') {
    return named;
  }
  if (auto setting = corvel::settings::registry().get("Serial", key);
      setting && !setting->empty()) {
    return *setting;
  }
  return "/dev/ttyS" + std::to_string(portNumber - 1);
}

namespace {
// Guards installed, since installBackend and currentBackend may be called from different threads.
std::mutex backendMutex;
std::shared_ptr<LineBackend> installed;
}  // namespace

std::shared_ptr<LineBackend> currentBackend() {
  std::lock_guard lock(backendMutex);
  // Installing nullptr empties installed, which brings back the termios backend here.
  return installed ? installed : termiosBackend();
}

void installBackend(std::shared_ptr<LineBackend> backend) {
  std::lock_guard lock(backendMutex);
  installed = std::move(backend);
}

}  // namespace corvel::serial
