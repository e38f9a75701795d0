#include "corvel/devices/backend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "corvel/devices/simulated_entry.h"
#include "corvel/devices/usb_backend.h"
#include "corvel/devices/wire.h"
#include "corvel/dynlib/dynlib.h"

namespace corvel::devices {

namespace {

std::mutex& choiceMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<DeviceBackend>& installedBackend() {
  static std::shared_ptr<DeviceBackend> b;
  return b;
}

// The default backends made so far, by name; each is made once, except
// that the simulated one is made again when the phones it is to show
// change (a program that runs one test after another in one process).
std::map<std::string, std::shared_ptr<DeviceBackend>>& madeBackends() {
  static std::map<std::string, std::shared_ptr<DeviceBackend>> m;
  return m;
}

std::string& simulatedWorldMade() {
  static std::string world;
  return world;
}

std::string simulatedWorldWanted() {
  std::string world;
  for (const char* name : {"ZENLO_SIM_PHONES", "ZENLO_SIM_STATE"}) {
    if (const char* v = std::getenv(name)) world += v;
    world += '\n';
  }
  return world;
}

// The simulated backend's library lies in the program folder: beside the
// library that holds this code, or, for a test program that holds it
// itself, in the program folder next to the tests' folder.
std::shared_ptr<DeviceBackend> loadSimulated() {
  static const int anchor = 0;
  std::filesystem::path here = dynlib::folderOf(&anchor);
  const std::filesystem::path candidates[] = {
      here / kSimulatedBackendLibrary, here.parent_path() / "bin" / kSimulatedBackendLibrary};
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    try {
      const dynlib::Library& lib = dynlib::load(path);
      auto create = reinterpret_cast<CreateSimulatedBackendFn>(lib.symbol(kSimulatedBackendEntry));
      std::unique_ptr<std::shared_ptr<DeviceBackend>> made(create());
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

}  // namespace

std::shared_ptr<DeviceBackend> backend(std::string_view fallback) {
  std::lock_guard lock(choiceMutex());
  if (installedBackend()) return installedBackend();
  std::string name(fallback);
  if (const char* env = std::getenv("ZENLO_DEVICE_BACKEND"); env != nullptr && *env != '\0') {
    name = env;
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto& made = madeBackends();
  if (name == "simulated" && simulatedWorldMade() != simulatedWorldWanted()) {
    // The old phones leave (and free their addresses) before the new arrive.
    made.erase(name);
    simulatedWorldMade() = simulatedWorldWanted();
  }
  if (auto it = made.find(name); it != made.end()) return it->second;

  std::shared_ptr<DeviceBackend> chosen;
  if (name == "usb") {
    chosen = createUsbBackend(phoneVendorId());
  } else if (name == "simulated") {
    chosen = loadSimulated();
  } else {
    std::fprintf(stderr, "device backend: unknown backend \"%s\" (use usb or simulated)\n",
                 name.c_str());
  }
  // A backend that could not be had is tried again at the next call.
  if (chosen) made.emplace(name, chosen);
  return chosen;
}

void install(std::shared_ptr<DeviceBackend> b) {
  std::lock_guard lock(choiceMutex());
  installedBackend() = std::move(b);
}

}  // namespace corvel::devices
