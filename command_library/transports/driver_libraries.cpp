#include "transports/driver_libraries.h"

#include <cstring>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "corvel/dynlib/dynlib.h"
#include "state/library_paths.h"

namespace talvix {

namespace automation = corvel::automation;

DriverLibrary::DriverLibrary(const char* displayName, const char* fileName)
    : displayName_(displayName), fileName_(fileName) {}

void* DriverLibrary::resolve(const char* name) {
  const std::filesystem::path folder = libraryFolder();
  std::lock_guard lock(mutex_);
  if (folder != folder_) {
    entries_.clear();
    folder_ = folder;
  }
  if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  const corvel::dynlib::Library* library = nullptr;
  try {
    // dynlib keeps every library it loaded for the life of the process.
    library = &corvel::dynlib::load(folder / fileName_);
  } catch (const corvel::dynlib::LoadError& e) {
    if (e.kind() == corvel::dynlib::LoadError::Kind::NotFound) {
      automation::raise(automation::err::FileNotFound, "File not found: " + displayName_);
    }
    automation::raise(automation::err::DllLoad, "Error in loading DLL " + displayName_);
  }
  void* address = library->findSymbol(name);
  if (address == nullptr) {
    automation::raise(automation::err::EntryNotFound, std::string("Can't find DLL entry point ") +
                                                          name + " in " + displayName_);
  }
  entries_.emplace(name, address);
  return address;
}

DriverLibrary& zenloLibrary() {
  static DriverLibrary library("Zenlo.dll", "libZenlo.so");
  return library;
}

DriverLibrary& kjwLibrary() {
  static DriverLibrary library("kjwinterface.dll", "libKJWInterface.so");
  return library;
}

DriverLibrary& sequencerLibrary() {
  static DriverLibrary library("brontiq.dll", "libBrontiq.so");
  return library;
}

int16_t narrowResult(int32_t value) { return automation::toInt16(static_cast<int64_t>(value)); }

std::string textFromBuffer(const char* buffer, std::size_t capacity) {
  const void* nul = std::memchr(buffer, '\0', capacity);
  std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                                      : capacity;
  return std::string(buffer, length);
}

}  // namespace talvix
