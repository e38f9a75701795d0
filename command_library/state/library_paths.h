// Where the command library finds its files: its own folder (the program
// folder), the log folder and the folder of the ".tci" files.
#pragma once

#include <cstdint>
#include <filesystem>

namespace talvix {

// Folder of the library file, without a trailing separator.
std::filesystem::path libraryFolder();
// The library's folder together with the number of the folder's changes
// so far, read at one moment: what is found in the folder holds for as
// long as libraryFolderGeneration() still gives that number.
struct LibraryFolder {
  std::filesystem::path folder;
  std::uint64_t generation;
};
LibraryFolder libraryFolderAndGeneration();
// Never 0, and grows with every change of the library's folder. Takes no
// lock, so that a call into a bound entry costs no more than a load.
std::uint64_t libraryFolderGeneration();
// Log files go here: the setting "LogFolder" of section "Talvix" when set,
// else the library's folder.
std::filesystem::path logFolder();
// The ".tci" files of CommZ3R: the library's folder, unless the setting
// "DevelopmentReleaseFolder" of section "Talvix" names a folder and the
// library runs from a development tree (its folder contains "/view/",
// "vorn_test" or "source_code"), in which case that folder.
std::filesystem::path commandTableFolderZ3R();

// Tests run the engines from a test program; they point the library's folder
// at a folder of their own (empty restores the default).
void setLibraryFolderForTesting(const std::filesystem::path& folder);

}  // namespace talvix
