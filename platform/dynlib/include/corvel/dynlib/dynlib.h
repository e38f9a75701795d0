// Run-time loading of shared libraries. A loaded library stays loaded for the
// life of the process.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvel::dynlib {

class LoadError : public std::runtime_error {
 public:
  enum class Kind { NotFound, LoadFailed, EntryNotFound };
  LoadError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class Library {
 public:
  explicit Library(void* handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  // Address of an entry point by plain name; throws LoadError(EntryNotFound).
  void* symbol(const char* name) const;
  void* findSymbol(const char* name) const noexcept;  // nullptr when absent
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void* handle_;
  std::filesystem::path path_;
};

// Loads the library at `path` (once; later calls give the same Library).
// Throws LoadError(NotFound) when there is no such file, LoadFailed otherwise.
const Library& load(const std::filesystem::path& path);

// The file of the shared object (or program) that contains `address`.
std::filesystem::path fileOf(const void* address);
// Its folder, without a trailing separator.
std::filesystem::path folderOf(const void* address);

}  // namespace corvel::dynlib
