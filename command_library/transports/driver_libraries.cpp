#include "transports/driver_libraries.h"

#include <cstring>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "corvel/dynlib/dynlib.h"
#include "state/library_paths.h"

namespace talvix {

namespace automation = corvel::automation;

DriverLibrary::DriverLibrary(const char* fileName) : fileName_(fileName) {}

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
      automation::raise(automation::err::FileNotFound, "File not found: " + fileName_);
    }
    automation::raise(automation::err::DllLoad, "Error in loading DLL " + fileName_);
  }
  void* address = library->findSymbol(name);
  if (address == nullptr) {
    automation::raise(automation::err::EntryNotFound, std::string("Can't find DLL entry point ") +
                                                          name + " in " + fileName_);
  }
  entries_.emplace(name, address);
  return address;
}

DriverLibrary& zenloLibrary() {
  static DriverLibrary library("libZenlo.so");
  return library;
}

DriverLibrary& kjwLibrary() {
  static DriverLibrary library("libKJWInterface.so");
  return library;
}

DriverLibrary& sequencerLibrary() {
  static DriverLibrary library("libBrontiq.so");
  return library;
}

int16_t narrowResult(int32_t value) { return automation::toInt16(static_cast<int64_t>(value)); }

namespace {

// The length of the text in a buffer of `capacity` characters; `capacity`
// when the driver left no NUL in it.
std::size_t lengthInBuffer(const char* buffer, std::size_t capacity) {
  const void* nul = std::memchr(buffer, '\0', capacity);
  return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                        : capacity;
}

// A text that fills its whole buffer did not fit: what the driver meant to
// write may go on past it, so the text is refused rather than taken cut.
std::string_view viewOfBuffer(const char* buffer, std::size_t capacity) {
  const std::size_t length = lengthInBuffer(buffer, capacity);
  if (length == capacity) automation::raise(automation::err::InvalidCall);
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
  const std::size_t length =
      seenLength_ != kNotSeen ? seenLength_ : lengthInBuffer(bytes_.data(), capacity_);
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
