/*
 * Loads the outside library from a folder and wraps it so entry points are found by name. Wrappers
 * are cached under a mutex, keyed by the address of the Library object, and a LoadError becomes
 * nullptr.
 */
#include "kjw_library/outside_library.h"

#include <map>
#include <memory>
#include <mutex>

#include "corvel/dynlib/dynlib.h"

namespace kjw {

namespace {

class LoadedLibrary final : public OutsideLibrary {
 public:
  explicit LoadedLibrary(const corvel::dynlib::Library& library) : library_(library) {}
  void* entry(const char* name) const noexcept override { return library_.findSymbol(name); }

 private:
  const corvel::dynlib::Library& library_;
};

// One wrapper per loaded file, kept for the life of the process as the
// library itself is.
const OutsideLibrary* wrap(const corvel::dynlib::Library& library) {
  static std::mutex mutex;
  static std::map<const corvel::dynlib::Library*, std::unique_ptr<LoadedLibrary>> wrappers;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty slot on first use; the check makes later calls reuse that wrapper.
  auto& slot = wrappers[&library];
  if (!slot) slot = std::make_unique<LoadedLibrary>(library);
  return slot.get();
}

}  // namespace

LibraryLoader loaderFromFolder(std::filesystem::path folder) {
  // The folder is captured by value, and each call loads again. Only LoadError is caught; other
  // exceptions propagate.
  return [folder = std::move(folder)]() -> const OutsideLibrary* {
    try {
      return wrap(corvel::dynlib::load(folder / kOutsideLibraryFile));
    } catch (const corvel::dynlib::LoadError&) {
      return nullptr;
    }
  };
}

}  // namespace kjw
