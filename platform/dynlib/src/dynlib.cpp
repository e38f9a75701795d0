/*
 * Loads shared libraries with dlopen and keeps each one in a process-wide map keyed by its
 * canonical path, so two spellings of one file give the same Library. A Library holds the handle
 * for symbol lookups, and handles are never closed. fileOf and folderOf use dladdr to map an
 * address back to the file that contains it.
 */
#include "corvel/dynlib/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace corvel::dynlib {

void* Library::findSymbol(const char* name) const noexcept {
  return ::dlsym(handle_, name);
}

void* Library::symbol(const char* name) const {
  void* p = findSymbol(name);
  if (p == nullptr) {
    throw LoadError(LoadError::Kind::EntryNotFound,
                    std::string("entry point ") + name + " not found in " + path_.string());
  }
  return p;
}

const Library& load(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Library>> loaded;
  std::lock_guard lock(mutex);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  // If the path cannot be canonicalised, the path as given is used as the key instead.
  if (ec) canonical = path;
  auto it = loaded.find(canonical.string());
  if (it != loaded.end()) return *it->second;
  // exists() reports false on an error as well, so an unreadable path also ends as NotFound.
  if (!std::filesystem::exists(canonical, ec)) {
    throw LoadError(LoadError::Kind::NotFound, "no such library: " + path.string());
  }
  // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
  // than at the first call. RTLD_LOCAL keeps this library's symbols from resolving symbols in
  // libraries loaded later.
  void* handle = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw LoadError(LoadError::Kind::LoadFailed,
                    "cannot load " + path.string() + ": " + (why != nullptr ? why : "unknown"));
  }
  auto lib = std::make_unique<Library>(handle, canonical);
  // The reference is taken before the move; the unique_ptr keeps the object at a fixed address
  // while the map changes.
  const Library& ref = *lib;
  loaded.emplace(canonical.string(), std::move(lib));
  return ref;
}

std::filesystem::path fileOf(const void* address) {
  Dl_info info{};
  // An address that belongs to no loaded object, such as nullptr, gives an empty path.
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname) : p;
}

std::filesystem::path folderOf(const void* address) { return fileOf(address).parent_path(); }

}  // namespace corvel::dynlib
