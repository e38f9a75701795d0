/*
 * Reads the link library's settings from its section of the settings store, each key read again on
 * every call and nothing cached. Every read falls back to its default when the key is missing or
 * the store throws. The vendor id is parsed by the device layer, the relay port is parsed by hand,
 * and the log folder falls back through three environment variables in turn.
 */
#include "config/link_settings.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "corvel/devices/wire.h"
#include "corvel/settings/settings.h"

namespace zenlo {

namespace {

// Any exception from the store is swallowed and gives the fallback, so no caller ever sees a store
// failure.
std::string Setting(const char* key, const char* fallback) {
  try {
    return corvel::settings::registry().get(kSettingsSection, key, fallback);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

unsigned PhoneVendorIdValue() {
  return corvel::devices::parseVendorId(Setting("PhoneVendorId", ""))
      .value_or(corvel::devices::kDefaultPhoneVendorId);
}

std::string PhoneVendorId() {
  char text[8];
  // Masked to 16 bits, so the text is at most four hex digits and fits the 8-byte buffer: 0x12e5a
  // gives "2e5a".
  std::snprintf(text, sizeof text, "%04x", PhoneVendorIdValue() & 0xFFFFu);
  return text;
}

int32_t RelayPortSetting() {
  constexpr int32_t kDefaultRelayPort = 5200;
  const std::string text = Setting("RelayPort", "");
  // Checking the length first keeps the digit loop below overflow, since five digits reach at most
  // 99999.
  if (text.empty() || text.size() > 5) return kDefaultRelayPort;
  int32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultRelayPort;
    port = port * 10 + (c - '0');
  }
  // "65536" parses to 65536 and falls back to 5200, while "0" is kept.
  return port <= 65535 ? port : kDefaultRelayPort;
}

std::string SupportContact() { return Setting("SupportContact", "support@corvel.invalid"); }

std::string DefaultLogFolder() {
  std::string folder = Setting("LogFolder", "");
  if (folder.empty()) {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
      folder = std::string(data) + "/corvel/logs";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      folder = std::string(home) + "/.local/share/corvel/logs";
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
      folder = std::string(runtime) + "/corvel/logs";
    } else {
      // Never a fixed folder that every user shares: without one of our own
      // there is no log.
      static std::once_flag told;
      std::call_once(told, [] {
        std::fputs("Zenlo: logging is off: neither LogFolder, XDG_DATA_HOME, HOME nor "
                   "XDG_RUNTIME_DIR names a folder for the logs\n",
                   stderr);
      });
      // Returns before the slash is added, so the caller gets an empty string rather than "/".
      return {};
    }
  }
  // The folder is non-empty here, so back() is safe, and a trailing slash is added only when
  // missing.
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace zenlo
