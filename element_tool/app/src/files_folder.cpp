/*
 * Picks the folder for the tool's files: the ElementTool FilesFolder setting when it is set and
 * not empty, otherwise the files folder under the program's folder.
 */
#include "dravik/app/files_folder.h"

#include "corvel/settings/settings.h"
#include "dravik/core/file_save.h"

namespace dravik::app {

std::filesystem::path FilesFolderSetting(const std::filesystem::path& programFolder) {
  const auto chosen = corvel::settings::registry().get("ElementTool", "FilesFolder");
  if (chosen && !chosen->empty()) return std::filesystem::path(*chosen);
  return programFolder / core::kFilesFolderName;
}

}  // namespace dravik::app
