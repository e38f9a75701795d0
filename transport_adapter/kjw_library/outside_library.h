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

  // Fn is the entry point's type from its declaration in
  // corvel/outside/kjw.h: lookup<decltype(&KJWReadData)>("KJWReadData").
  template <typename Fn>
  Fn lookup(const char* name) const noexcept {
    return reinterpret_cast<Fn>(entry(name));
  }
};

// A function as entry() hands it out. Entry is the type of the entry point
// it answers for, taken from its declaration (decltype(&KJWReadData)), so
// that a library made by a test whose function does not fit fails to
// compile.
template <typename Entry>
void* asEntry(Entry function) noexcept {
  return reinterpret_cast<void*>(function);
}

// Loads the outside library; nullptr when it cannot be loaded. The library
// returned stays valid for the life of the process.
using LibraryLoader = std::function<const OutsideLibrary*()>;

// The file the adapter loads: "Kjw.dll" in the adapter's own folder.
inline constexpr const char* kOutsideLibraryFile = "libKjw.so";

// The production loader: libKjw.so in `folder`.
LibraryLoader loaderFromFolder(std::filesystem::path folder);

}  // namespace kjw
