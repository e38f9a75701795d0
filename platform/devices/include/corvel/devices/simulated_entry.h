// The entry of the simulated backend's library (libCorvelSimDevices.so in
// the program folder). Both sides are our own C++ built by one compiler, so
// the entry hands over a C++ object through an unmangled name.
#pragma once

#include <cstdint>
#include <memory>

#include "corvel/devices/backend.h"

// The simulated backend for phones of `vendorId`, as the library's own
// settings describe them: the same backend while they and the vendor id
// stay the same, else a new one (the old one is let go first). Returned as
// a heap-allocated shared pointer that the caller takes over and deletes;
// nullptr when it cannot be made (the reason goes to standard error).
// Never throws.
extern "C" std::shared_ptr<corvel::devices::DeviceBackend>* CorvelSimulatedBackend(
    uint16_t vendorId);

namespace corvel::devices {

inline constexpr const char* kSimulatedBackendLibrary = "libCorvelSimDevices.so";
inline constexpr const char* kSimulatedBackendEntry = "CorvelSimulatedBackend";
using SimulatedBackendFn = decltype(&CorvelSimulatedBackend);

}  // namespace corvel::devices
