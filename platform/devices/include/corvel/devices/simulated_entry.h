// The entry of the simulated backend's library (libCorvelSimDevices.so in
// the program folder). Both sides are our own C++ built by one compiler, so
// the entry hands over a C++ object through an unmangled name.
#pragma once

#include <memory>

#include "corvel/devices/backend.h"

namespace corvel::devices {

inline constexpr const char* kSimulatedBackendLibrary = "libCorvelSimDevices.so";
inline constexpr const char* kSimulatedBackendEntry = "CorvelCreateSimulatedBackend";

// Creates a new simulated backend set up from the environment
// (ZENLO_SIM_PHONES, ZENLO_SIM_STATE) and returns it as a heap-allocated
// shared pointer that the caller takes over and deletes; nullptr when it
// cannot be made (the reason goes to standard error). Never throws.
using CreateSimulatedBackendFn = std::shared_ptr<DeviceBackend>* (*)();

}  // namespace corvel::devices

extern "C" std::shared_ptr<corvel::devices::DeviceBackend>* CorvelCreateSimulatedBackend();
