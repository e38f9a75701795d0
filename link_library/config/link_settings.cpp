#include "config/link_settings.h"

#include <cstdio>
#include <cstdlib>

#include "corvel/settings/settings.h"

namespace zenlo {

namespace {

std::string Setting(const char* key, const char* fallback) {
  try {
    return corvel::settings::registry().get(kSettingsSection, key, fallback);
  } catch (...) {
    return fallback;
  }
}

constexpr unsigned kDefaultVendorId = 0x2e5a;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

unsigned PhoneVendorIdValue() {
  std::string text = Setting("PhoneVendorId", "");
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 4) return kDefaultVendorId;
  unsigned value = 0;
  for (char c : text) {
    if (!IsHexDigit(c)) return kDefaultVendorId;
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c;
    value = value * 16 + static_cast<unsigned>(lower <= '9' ? lower - '0' : lower - 'a' + 10);
  }
  return value;
}

std::string PhoneVendorId() {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", PhoneVendorIdValue() & 0xFFFFu);
  return text;
}

std::string SupportContact() { return Setting("SupportContact", "support@corvel.invalid"); }

std::string DefaultLogFolder() {
  std::string folder = Setting("LogFolder", "");
  if (folder.empty()) {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
      folder = std::string(data) + "/corvel/logs";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      folder = std::string(home) + "/.local/share/corvel/logs";
    } else {
      folder = "/tmp/corvel/logs";
    }
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace zenlo
