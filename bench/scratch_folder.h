// A benchmark's own scratch folder, shared by the benchmarks of the link
// library and of the command library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

// A benchmark's own scratch folder, removed when it ends: the settings
// store (unless the caller chose one) and the data folder lie in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
    if (!std::getenv("CORVEL_REGISTRY")) {
      ::setenv("CORVEL_REGISTRY", (path_ / "registry.ini").c_str(), 1);
    }
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
