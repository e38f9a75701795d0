#include "corvel/devices/backend.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "corvel/devices/simulated_entry.h"
#include "corvel/devices/usb_backend.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/text/ascii.h"

namespace corvel::devices {

namespace {

// The libusb backend, made once per vendor id.
std::shared_ptr<DeviceBackend> usbBackend(uint16_t vendorId) {
  static std::mutex mutex;
  static std::map<uint16_t, std::shared_ptr<DeviceBackend>> made;
  std::lock_guard lock(mutex);
  auto& slot = made[vendorId];
  if (!slot) slot = createUsbBackend(vendorId);
  return slot;
}

// The simulated backend's library lies in the program folder: beside the
// library that holds this code, or, for a test program that holds it
// itself, in the program folder next to the tests' folder. The library
// keeps the backend it made while the phones it is to show stay the same,
// so it is asked at every call.
std::shared_ptr<DeviceBackend> simulatedBackend(uint16_t vendorId) {
  static const int anchor = 0;
  std::filesystem::path here = dynlib::folderOf(&anchor);
  const std::filesystem::path candidates[] = {
      here / kSimulatedBackendLibrary, here.parent_path() / "bin" / kSimulatedBackendLibrary};
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    try {
      const dynlib::Library& lib = dynlib::load(path);
      auto entry = reinterpret_cast<SimulatedBackendFn>(lib.symbol(kSimulatedBackendEntry));
      std::unique_ptr<std::shared_ptr<DeviceBackend>> made(entry(vendorId));
      if (!made) return nullptr;
      return std::move(*made);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "device backend: %s\n", e.what());
      return nullptr;
    }
  }
  std::fprintf(stderr, "device backend: %s not found in %s\n", kSimulatedBackendLibrary,
               here.string().c_str());
  return nullptr;
}

struct BackendKind {
  std::string_view name;
  std::shared_ptr<DeviceBackend> (*get)(uint16_t vendorId);
};

constexpr BackendKind kBackends[] = {
    {"simulated", simulatedBackend},
    {"usb", usbBackend},
};

}  // namespace

std::shared_ptr<DeviceBackend> backend(std::string_view name, uint16_t vendorId) {
  for (const BackendKind& kind : kBackends) {
    // A backend that could not be had is tried again at the next call.
    if (text::equalsCaseless(kind.name, name)) return kind.get(vendorId);
  }
  std::fprintf(stderr, "device backend: unknown backend \"%.*s\" (use usb or simulated)\n",
               static_cast<int>(name.size()), name.data());
  return nullptr;
}

}  // namespace corvel::devices
