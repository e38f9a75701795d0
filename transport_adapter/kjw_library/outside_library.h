// How the adapter reaches the outside transport library: loaded by file name
// from the program folder, entry points looked up by plain name at every use
// (never cached, so that the adapter always calls what the library offers
// now), never unloaded.
#pragma once

#include <filesystem>
#include <functional>

namespace kjw {

class OutsideLibrary {
 public:
  virtual ~OutsideLibrary() = default;
  // The entry point of that name, or nullptr when the library lacks it.
  virtual void* entry(const char* name) const noexcept = 0;

  template <typename Fn>
  Fn lookup(const char* name) const noexcept {
    return reinterpret_cast<Fn>(entry(name));
  }
};

// Loads the outside library; nullptr when it cannot be loaded. The library
// returned stays valid for the life of the process.
using LibraryLoader = std::function<const OutsideLibrary*()>;

// The file the adapter loads: "Kjw.dll" in the adapter's own folder.
inline constexpr const char* kOutsideLibraryFile = "libKjw.so";

// The production loader: libKjw.so in `folder`.
LibraryLoader loaderFromFolder(std::filesystem::path folder);

}  // namespace kjw
