// What the fuzz targets share besides their input: a rule check that stops
// the fuzzer (which then reports the input), and a scratch folder of the
// target's own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzing {

// A broken rule is a fault: the fuzzer reports it with the input.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// A fresh folder under /tmp named from `stem`, removed with the object.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& stem) {
    std::string pattern = "/tmp/" + stem + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    require(made != nullptr);
    path_ = made;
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

}  // namespace fuzzing
