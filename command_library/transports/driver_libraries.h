// The driver libraries the command library talks to phones through: the USB
// link library ("Zenlo.dll"), the transport adapter ("kjwinterface.dll") and
// the outside USB sequencer ("brontiq.dll"). Each is the file "libX.so" in
// the program folder, loaded at the first call of one of its entry points,
// bound by plain entry name and kept for the life of the process.
//
// A library that is missing raises automation error 53, one that will not
// load 48, and a missing entry point 453, to the automation caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvix {

class DriverLibrary {
 public:
  DriverLibrary(const char* displayName, const char* fileName);

  // The entry point `name`, as a function pointer of type Fn.
  template <typename Fn>
  Fn entry(const char* name) {
    return reinterpret_cast<Fn>(resolve(name));
  }

  const std::string& displayName() const noexcept { return displayName_; }

 private:
  void* resolve(const char* name);

  std::string displayName_;
  std::string fileName_;
  // What the last lookups found, for the folder they were made in: a test
  // command calls several entries, and the path and symbol lookups are
  // made once, not on every call.
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::unordered_map<std::string, void*> entries_;
};

// The entry point `name` of `library`, typed as `name` is declared in its
// contract header, so that a changed signature fails to compile here. The
// name is written once; decltype only names the declared function and does
// not use it, so the library is still bound by name at run time.
#define TALVIX_DRIVER_ENTRY(library, name) ((library).entry<decltype(&name)>(#name))

DriverLibrary& zenloLibrary();
DriverLibrary& kjwLibrary();
DriverLibrary& sequencerLibrary();

// A driver's 32-bit result as the 16-bit value the command library works
// with; raises the overflow error (6) when it does not fit.
int16_t narrowResult(int32_t value);

// A text a driver wrote into a buffer of `capacity` characters: the text
// before the first NUL, or all of it when the driver left no NUL.
std::string textFromBuffer(const char* buffer, std::size_t capacity);

// A buffer of `capacity` NUL characters handed to a driver, with one more
// NUL behind it that the driver is never told about, so that a driver that
// fills the whole buffer still leaves a terminated text.
class DriverBuffer {
 public:
  explicit DriverBuffer(std::size_t capacity) : bytes_(capacity + 1, '\0'), capacity_(capacity) {}
  char* data() { return bytes_.data(); }
  std::size_t capacity() const { return capacity_; }
  std::string text() const { return textFromBuffer(bytes_.data(), capacity_); }

 private:
  std::vector<char> bytes_;
  std::size_t capacity_;
};

}  // namespace talvix
