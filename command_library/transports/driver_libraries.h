// The driver libraries the command library talks to phones through: the USB
// link library ("Zenlo.dll"), the transport adapter ("kjwinterface.dll") and
// the outside USB sequencer ("brontiq.dll"). Each is the file "libX.so" in
// the program folder, loaded at the first call of one of its entry points,
// bound by plain entry name and kept for the life of the process.
//
// A library that is missing raises automation error 53, one that will not
// load 48, and a missing entry point 453, to the automation caller; each
// names the file as it lies in the program folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/library_paths.h"

namespace talvix {

// Where one call site keeps the entry point it was bound to, with the
// generation of the program folder it was found in (0: not bound yet).
struct BoundEntry {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<void*> address{nullptr};

  // The address bound for the current program folder, else nullptr.
  void* current() const noexcept {
    return generation.load(std::memory_order_acquire) == libraryFolderGeneration()
               ? address.load(std::memory_order_relaxed)
               : nullptr;
  }
};

class DriverLibrary {
 public:
  explicit DriverLibrary(const char* fileName);

  // The entry point `name`, as a function pointer of type Fn.
  template <typename Fn>
  Fn entry(const char* name) {
    return reinterpret_cast<Fn>(resolve(name));
  }

  // The same, kept in `bound` for as long as the program folder stays the
  // same: a test command calls several entries, and once bound each call
  // costs two loads, with no lock, no path and no lookup. A call made while
  // another thread changes the folder may still reach the old folder's
  // library, which stays loaded.
  template <typename Fn>
  Fn entry(const char* name, BoundEntry& bound) {
    if (void* address = bound.current()) return reinterpret_cast<Fn>(address);
    return reinterpret_cast<Fn>(bind(name, bound));
  }

 private:
  void* resolve(const char* name);
  void* bind(const char* name, BoundEntry& bound);
  void* resolveIn(const std::filesystem::path& folder, const char* name);

  std::string fileName_;
  // What the lookups found, for the folder they were made in, so that the
  // path and symbol lookups are made once, not on every call.
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::unordered_map<std::string, void*> entries_;
};

// The entry point `name` of `library`, typed as `name` is declared in its
// contract header, so that a changed signature fails to compile here. The
// name is written once; decltype only names the declared function and does
// not use it, so the library is still bound by name at run time. Each use
// keeps what it was bound to in a slot of its own.
// An entry already bound for the current folder is taken before the
// library is even named.
#define TALVIX_DRIVER_ENTRY(library, name)                                   \
  ([]() -> decltype(&name) {                                                 \
    static ::talvix::BoundEntry talvixBoundEntry;                            \
    if (void* bound = talvixBoundEntry.current()) {                          \
      return reinterpret_cast<decltype(&name)>(bound);                       \
    }                                                                        \
    return (library).entry<decltype(&name)>(#name, talvixBoundEntry);        \
  }())

DriverLibrary& zenloLibrary();
DriverLibrary& kjwLibrary();
DriverLibrary& sequencerLibrary();

// A driver's 32-bit result as the 16-bit value the command library works
// with; raises the overflow error (6) when it does not fit.
int16_t narrowResult(int32_t value);

// A text a driver wrote into a buffer of `capacity` characters: the text
// before the first NUL. A driver that left no NUL filled the buffer with a
// text that did not fit: that raises the invalid-argument error (5).
std::string textFromBuffer(const char* buffer, std::size_t capacity);

// A buffer of `capacity` NUL characters handed to a driver, with one more
// NUL behind it that the driver is never told about, so that a driver that
// fills the whole buffer is never read past. Reading such a text raises
// the invalid-argument error (5), as textFromBuffer does.
class DriverBuffer {
 public:
  explicit DriverBuffer(std::size_t capacity) : bytes_(capacity + 1, '\0'), capacity_(capacity) {}
  // Handed to a driver, which may write the buffer: the length of the text
  // last seen is forgotten.
  char* data() {
    seenLength_ = kNotSeen;
    return bytes_.data();
  }
  std::size_t capacity() const { return capacity_; }
  std::string text() const { return textFromBuffer(bytes_.data(), capacity_); }
  // The text, without a copy.
  std::string_view view() const;
  // Puts NULs back over the text, so the buffer is as new again for a
  // driver that writes a terminated text; costs the text's length, not the
  // capacity's, and finds that length again only when no view was taken
  // since the buffer was last handed out.
  void clearText();

 private:
  static constexpr std::size_t kNotSeen = static_cast<std::size_t>(-1);
  std::vector<char> bytes_;
  std::size_t capacity_;
  mutable std::size_t seenLength_ = kNotSeen;
};

// A receive buffer of `capacity` characters lent by the calling thread for
// one receive and given back afterwards, so that a command neither
// allocates nor zero-fills tens of kilobytes. A receive that runs inside
// another one (window events run while a reply is awaited) borrows a
// buffer of its own.
class BorrowedBuffer {
 public:
  explicit BorrowedBuffer(std::size_t capacity);
  ~BorrowedBuffer();
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

  DriverBuffer& operator*() { return *buffer_; }
  DriverBuffer* operator->() { return buffer_.get(); }

 private:
  std::unique_ptr<DriverBuffer> buffer_;
};

}  // namespace talvix
