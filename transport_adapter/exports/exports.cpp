// The exports of libKJWInterface.so. One adapter per loaded copy of the
// library, made when the library is loaded and gone when it is unloaded;
// callers call one export at a time.

#define KJW_EXPORT __attribute__((visibility("default")))

#include "adapter/adapter.h"
#include "corvel/dynlib/dynlib.h"
#include "kjw_interface.h"

namespace {

// A run-time failure inside the adapter itself (no memory, say).
constexpr int32_t kInternalFailure = -999;

// Any object of this library tells its folder, where the outside library is.
const char kHere = 0;

kjw::Adapter& adapter() {
  static kjw::Adapter instance(kjw::loaderFromFolder(corvel::dynlib::folderOf(&kHere)),
                               kjw::terminalModemPort());
  return instance;
}

// Made at load, so the message names are registered even when no export is
// ever called.
[[maybe_unused]] const bool kLoaded = (adapter(), true);

template <typename Call>
int32_t guarded(Call call) noexcept {
  try {
    return call(adapter());
  } catch (...) {
    return kInternalFailure;
  }
}

}  // namespace

extern "C" {

int32_t KJWInitialize(int32_t mode) {
  return guarded([&](kjw::Adapter& a) { return a.initialize(mode); });
}

int32_t KJWShutdown(void) {
  return guarded([](kjw::Adapter& a) { return a.shutdown(); });
}

int32_t KJWGetInterfaceHandle(void) {
  return guarded([](kjw::Adapter& a) { return a.getInterfaceHandle(); });
}

int32_t KJWWriteData(const char* hex, int32_t count) {
  return guarded([&](kjw::Adapter& a) { return a.writeData(hex, count); });
}

int32_t KJWReadData(char* out, int32_t capacity, int32_t seconds, int32_t readType) {
  return guarded([&](kjw::Adapter& a) { return a.readData(out, capacity, seconds, readType); });
}

int32_t KJWSetupModem(void) {
  return guarded([](kjw::Adapter& a) { return a.setupModem(); });
}

int32_t KJWGetIPandPort(char* ip, char* port) {
  return guarded([&](kjw::Adapter& a) { return a.getIPandPort(ip, port); });
}

int32_t KJWGetDeviceDescriptor(char* out) {
  return guarded([&](kjw::Adapter& a) { return a.getDeviceDescriptor(out); });
}

}  // extern "C"
