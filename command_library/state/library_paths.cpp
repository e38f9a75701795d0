#include "state/library_paths.h"

#include <mutex>
#include <string>

#include "corvel/dynlib/dynlib.h"
#include "corvel/settings/settings.h"

namespace talvix {

namespace {

std::mutex overrideMutex;
std::filesystem::path folderOverride;

constexpr const char* kSettingsSection = "Talvix";

std::string setting(const char* key) {
  try {
    return corvel::settings::registry().get(kSettingsSection, key, "");
  } catch (...) {
    return {};
  }
}

}  // namespace

std::filesystem::path libraryFolder() {
  {
    std::lock_guard lock(overrideMutex);
    if (!folderOverride.empty()) return folderOverride;
  }
  static const std::filesystem::path own =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&libraryFolder));
  return own;
}

std::filesystem::path logFolder() {
  std::string configured = setting("LogFolder");
  return configured.empty() ? libraryFolder() : std::filesystem::path(configured);
}

std::filesystem::path commandTableFolderZ3R() {
  std::filesystem::path own = libraryFolder();
  std::string release = setting("DevelopmentReleaseFolder");
  if (release.empty()) return own;
  const std::string text = own.string() + "/";
  for (const char* marker : {"/view/", "vorn_test", "source_code"}) {
    if (text.find(marker) != std::string::npos) return release;
  }
  return own;
}

void setLibraryFolderForTesting(const std::filesystem::path& folder) {
  std::lock_guard lock(overrideMutex);
  folderOverride = folder;
}

}  // namespace talvix
