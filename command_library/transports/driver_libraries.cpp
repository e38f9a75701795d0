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
  const LibraryFolder current = libraryFolderAndGeneration();
  std::lock_guard lock(mutex_);
  return resolveIn(current.folder, name);
}

void* DriverLibrary::bind(const char* name, BoundEntry& bound) {
  const LibraryFolder current = libraryFolderAndGeneration();
  std::lock_guard lock(mutex_);
  void* address = resolveIn(current.folder, name);
  // Binds run one at a time; one that read the folder before a change must
  // not put back what a later one found in the new folder.
  if (bound.generation.load(std::memory_order_relaxed) <= current.generation) {
    bound.address.store(address, std::memory_order_relaxed);
    bound.generation.store(current.generation, std::memory_order_release);
  }
  return address;
}

void* DriverLibrary::resolveIn(const std::filesystem::path& folder, const char* name) {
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

namespace {

std::string_view viewOfBuffer(const char* buffer, std::size_t capacity) {
  const void* nul = std::memchr(buffer, '\0', capacity);
  std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                                      : capacity;
  return {buffer, length};
}

// The buffers the calling thread has lent and got back, for the next
// receive; freed with the thread.
thread_local std::vector<std::unique_ptr<DriverBuffer>> spareBuffers;

}  // namespace

std::string textFromBuffer(const char* buffer, std::size_t capacity) {
  return std::string(viewOfBuffer(buffer, capacity));
}

std::string_view DriverBuffer::view() const {
  const std::string_view text = viewOfBuffer(bytes_.data(), capacity_);
  seenLength_ = text.size();
  return text;
}

void DriverBuffer::clearText() {
  const std::size_t length = seenLength_ != kNotSeen ? seenLength_ : view().size();
  std::memset(bytes_.data(), 0, length);
  seenLength_ = 0;
}

BorrowedBuffer::BorrowedBuffer(std::size_t capacity) {
  // The buffer given back last is the one most often wanted again.
  if (!spareBuffers.empty() && spareBuffers.back()->capacity() == capacity) {
    buffer_ = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return;
  }
  for (auto it = spareBuffers.begin(); it != spareBuffers.end(); ++it) {
    if ((*it)->capacity() == capacity) {
      buffer_ = std::move(*it);
      spareBuffers.erase(it);
      return;
    }
  }
  buffer_ = std::make_unique<DriverBuffer>(capacity);
}

BorrowedBuffer::~BorrowedBuffer() {
  buffer_->clearText();
  try {
    spareBuffers.push_back(std::move(buffer_));
  } catch (...) {
    // Without room to keep it, the buffer is simply freed.
  }
}

}  // namespace talvix
