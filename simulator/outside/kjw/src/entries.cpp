// The entry points of the stand-in library, by plain name. A test build
// leaves one out (KJW_SIM_OMIT_<entry point>) to show how the adapter copes
// with a library that lacks it.

#include <cstring>
#include <limits>
#include <string>

#include "corvel/sim/call_record.h"
#include "corvel/sim/control.h"
#include "standin.h"

#define KJW_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

// Nothing may escape into the caller; a failure inside the stand-in itself
// is the library's internal error.
constexpr int32_t kInternalError = 1359;

template <typename Call>
int32_t guarded(Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace

#ifndef KJW_SIM_OMIT_KJWInitializeEx
KJW_ENTRY int32_t KJWInitializeEx(int32_t a, int32_t b, int32_t c) {
  return guarded([&] { return kjw_sim::initializeEx(a, b, c); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWUninitialize
KJW_ENTRY int32_t KJWUninitialize(void) {
  return guarded([] { return kjw_sim::uninitialize(); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWRefreshConnections
KJW_ENTRY int32_t KJWRefreshConnections(void) {
  return guarded([] { return kjw_sim::refreshConnections(); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWGetDeviceList
KJW_ENTRY int32_t KJWGetDeviceList(KjwIdList* list) {
  return guarded([&] { return kjw_sim::getDeviceList(list); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWGetInterfaceHandle
KJW_ENTRY int32_t KJWGetInterfaceHandle(int32_t device, const char* name, intptr_t* handle) {
  return guarded(
      [&] { return kjw_sim::interfaceHandle("KJWGetInterfaceHandle", device, name, handle); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWFindInterfaceHandle
KJW_ENTRY int32_t KJWFindInterfaceHandle(int32_t device, const char* name, intptr_t* handle) {
  return guarded(
      [&] { return kjw_sim::interfaceHandle("KJWFindInterfaceHandle", device, name, handle); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWGetNumberofEndpoints
KJW_ENTRY int32_t KJWGetNumberofEndpoints(int32_t device, const char* name, int32_t* count) {
  return guarded([&] { return kjw_sim::numberOfEndpoints(device, name, count); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWWriteData
KJW_ENTRY int32_t KJWWriteData(int32_t device, intptr_t handle, int32_t kind, const uint8_t* bytes,
                               int32_t* length, int32_t timeoutMs) {
  return guarded(
      [&] { return kjw_sim::writeData(device, handle, kind, bytes, length, timeoutMs); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWReadData
KJW_ENTRY int32_t KJWReadData(int32_t device, intptr_t handle, int32_t kind, uint8_t* buffer,
                              int32_t* length, int32_t timeoutMs) {
  return guarded(
      [&] { return kjw_sim::readData(device, handle, kind, buffer, length, timeoutMs); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWGetBLANDeviceIPAddress
KJW_ENTRY int32_t KJWGetBLANDeviceIPAddress(int32_t device, const char** text) {
  return guarded([&] { return kjw_sim::ipAddress(device, text); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWGetBLANDevicePortNumber
KJW_ENTRY int32_t KJWGetBLANDevicePortNumber(int32_t device, const char* name, int32_t* port) {
  return guarded([&] { return kjw_sim::portNumber(device, name, port); });
}
#endif

#ifndef KJW_SIM_OMIT_KJWGetProductStringDescriptor
KJW_ENTRY int32_t KJWGetProductStringDescriptor(int32_t device, const char** text) {
  return guarded([&] { return kjw_sim::productString(device, text); });
}
#endif

// Test-only: switches (see standin.h); 0 when understood, -1 otherwise.
KJW_ENTRY int32_t KjwSimControl(const char* command) {
  return guarded([&] { return kjw_sim::control(command); });
}

// Test-only: the recorded calls, one per line, copied into `out` as far as
// `capacity` (terminator included) allows. Returns the length of the whole
// record, or -1 on a failure.
KJW_ENTRY int32_t KjwSimCalls(char* out, int32_t capacity) {
  try {
    return corvel::sim::copyCallRecord(kjw_sim::calls(), out, capacity);
  } catch (...) {
    return -1;
  }
}
