/*
 * Finds the folders the library uses: its own file's folder (or a test override), the log folder
 * and the CommZ3R table folder. Settings come from section "Talvix"; a failed read counts as
 * unset. Each override change bumps a generation counter, so a caller can pair a folder with its
 * generation and notice later changes.
 */
#include "state/library_paths.h"

#include <atomic>
#include <mutex>
#include <string>

#include "corvel/dynlib/dynlib.h"
#include "corvel/settings/settings.h"

namespace talvix {

namespace {

std::mutex overrideMutex;
std::filesystem::path folderOverride;
// Counts the changes of folderOverride, so that what was found in the
// library's folder is looked up again once the folder changes.
std::atomic<std::uint64_t> folderGeneration{1};

constexpr const char* kSettingsSection = "Talvix";

std::string setting(const char* key) {
  try {
    return corvel::settings::registry().get(kSettingsSection, key, "");
  } catch (...) {
    return {};
  }
}

}  // namespace

std::filesystem::path libraryFolder() { return libraryFolderAndGeneration().folder; }

LibraryFolder libraryFolderAndGeneration() {
  {
    std::lock_guard lock(overrideMutex);
    if (!folderOverride.empty()) {
      // A relaxed load is enough here: the mutex already orders it after the increment made under
      // the same lock.
      return {folderOverride, folderGeneration.load(std::memory_order_relaxed)};
    }
  }
  // Looked up once per process, from the address of a function in this library.
  static const std::filesystem::path own =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&libraryFolder));
  return {own, folderGeneration.load(std::memory_order_acquire)};
}

std::uint64_t libraryFolderGeneration() { return folderGeneration.load(std::memory_order_acquire); }

std::filesystem::path logFolder() {
  std::string configured = setting("LogFolder");
  return configured.empty() ? libraryFolder() : std::filesystem::path(configured);
}

std::filesystem::path commandTableFolderZ3R() {
  std::filesystem::path own = libraryFolder();
  std::string release = setting("DevelopmentReleaseFolder");
  if (release.empty()) return own;
  // The added "/" lets "/view/" match a folder that ends in "view", such as "/x/view".
  const std::string text = own.string() + "/";
  for (const char* marker : {"/view/", "vorn_test", "source_code"}) {
    if (text.find(marker) != std::string::npos) return release;
  }
  return own;
}

void setLibraryFolderForTesting(const std::filesystem::path& folder) {
  std::lock_guard lock(overrideMutex);
  folderOverride = folder;
  folderGeneration.fetch_add(1, std::memory_order_release);
}

}  // namespace talvix
