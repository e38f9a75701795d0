// Where the program saves phone files: "FS_Files" in the program folder, or
// the folder the setting ElementTool/FilesFolder names (a program folder
// installed read-only needs the files elsewhere).
#pragma once

#include <filesystem>

namespace dravik::app {

// Read at every call, so a setting changed while the tool runs counts for
// the next save.
std::filesystem::path FilesFolderSetting(const std::filesystem::path& programFolder);

}  // namespace dravik::app
