#include "ti_etm/ti_etm.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "config/link_settings.h"
#include "corvel/outside/ti_etm_wrapper.h"
#include "corvel/settings/settings.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

constexpr int32_t kWrapperUnloadable = 299;
constexpr int32_t kWrapperEntryMissing = 300;
constexpr int32_t kWrapperInitFailed = 301;
constexpr int32_t kWrapperPortFailed = 302;
constexpr int32_t kWrapperCommandFailed = 303;
constexpr int32_t kWrapperPortClosed = 304;

// What a loaded wrapper gives: `TiLibrary`, the five entries, `TiHandle`.
struct TiEntries {
  void* module = nullptr;
  TiInitForTpaFn initForTPA = nullptr;
  TiOpenPortFn openPort = nullptr;
  TiClosePortFn closePort = nullptr;
  TiExecEtmCmdFn execEtmCmd = nullptr;
  TiCloseForTpaFn closeForTPA = nullptr;
  int32_t handle = 0;
  bool open = false;
};

struct TiWrapper {
  std::mutex mutex;
  TiEntries e;

  void UnloadLocked() {
    if (e.module) dlclose(e.module);
    e = TiEntries{};
  }
};

// Never destroyed: a library unloaded at exit must not find it gone.
TiWrapper& Wrapper() {
  static auto* wrapper = new TiWrapper;
  return *wrapper;
}

std::string WrapperFileName() {
  try {
    return corvel::settings::registry().get(kSettingsSection, kTiWrapperSetting,
                                            kTiWrapperDefaultFile);
  } catch (...) {
    return kTiWrapperDefaultFile;
  }
}

// The wrapper's full path, or empty when the setting is not a plain file
// name (a name with a folder in it would load a library from elsewhere).
std::filesystem::path WrapperPath(const char* appPath) {
  const std::string file = WrapperFileName();
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) {
    return {};
  }
  std::error_code error;
  // Always a path with a folder in it, so that the loader never searches
  // its own list of folders for the name.
  std::filesystem::path folder = std::filesystem::absolute(appPath, error);
  if (error) return {};
  return folder / file;
}

template <typename Fn>
bool Resolve(void* module, const char* name, Fn* into) {
  *into = reinterpret_cast<Fn>(dlsym(module, name));
  return *into != nullptr;
}

}  // namespace

int32_t TiCommInit(LinkInstance& link, const char* appPath, int32_t port, int32_t baudRate,
                   int32_t timeOut) {
  if (!link.Started.load()) return rc::NotStarted;
  if (!appPath) return rc::NullPointer;
  TiWrapper& ti = Wrapper();
  std::lock_guard lock(ti.mutex);
  if (ti.e.open) {
    link.TiOpen.store(1);
    return rc::Ok;
  }
  // The process's current folder stays as it is: "Zenlo.ini" and relative
  // log paths are found where they were before the wrapper came.
  const std::filesystem::path path = WrapperPath(appPath);
  if (path.empty()) return kWrapperUnloadable;
  ti.e.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!ti.e.module) return kWrapperUnloadable;
  if (!Resolve(ti.e.module, "initForTPA", &ti.e.initForTPA) ||
      !Resolve(ti.e.module, "openPort", &ti.e.openPort) ||
      !Resolve(ti.e.module, "closePort", &ti.e.closePort) ||
      !Resolve(ti.e.module, "execEtmCmd", &ti.e.execEtmCmd) ||
      !Resolve(ti.e.module, "closeForTPA", &ti.e.closeForTPA)) {
    ti.UnloadLocked();
    return kWrapperEntryMissing;
  }
  ti.e.handle = ti.e.initForTPA("TI_ETM");
  if (ti.e.handle < 0) {
    ti.UnloadLocked();
    return kWrapperInitFailed;
  }
  ti.e.handle = ti.e.openPort(port, baudRate, timeOut);
  if (ti.e.handle < 0) {
    // The wrapper was initialised: it is told to let go of what that made
    // before it is unloaded.
    ti.e.closeForTPA();
    ti.UnloadLocked();
    return kWrapperPortFailed;
  }
  ti.e.open = true;
  link.TiOpen.store(1);
  return rc::Ok;
}

int32_t TiExecCmd(LinkInstance& link, const char* command, int32_t parameter1, int32_t parameter2,
                  int32_t /*parameter3: not passed on*/, char* readData) {
  if (!command || !readData) return rc::NullPointer;
  if (!link.Started.load()) return rc::NotStarted;
  PostToMainWindow(link, Notice::Activity);
  TiWrapper& ti = Wrapper();
  std::lock_guard lock(ti.mutex);
  if (!ti.e.open) return kWrapperPortClosed;
  // The wrapper writes into an area of our own of the size it is told, so
  // an answer that fills it, terminated or not, never runs past it; the
  // caller gets the answer cut to kTiAnswerMax characters.
  char area[kTiReadSize + 1] = {};
  TiEtmParams params{};
  params.portHandle = ti.e.handle;
  params.parameter1 = parameter1;
  params.parameter2 = parameter2;
  params.constant199 = 199;
  params.reserved = 0;
  params.zero = 0;
  params.readSize = static_cast<int32_t>(kTiReadSize);
  params.readData = area;
  const int32_t r = ti.e.execEtmCmd(command, &params);
  const size_t n = strnlen(area, kTiAnswerMax);
  std::memcpy(readData, area, n);
  readData[n] = '\0';
  return r == 0 ? rc::Ok : kWrapperCommandFailed;
}

int32_t TiCommClose(LinkInstance& link) {
  if (!link.Started.load()) return rc::NotStarted;
  UnloadTiWrapper(link);
  return rc::Ok;
}

void UnloadTiWrapper(LinkInstance& link) {
  TiWrapper& ti = Wrapper();
  std::lock_guard lock(ti.mutex);
  if (ti.e.open) {
    ti.e.closePort(ti.e.handle);
    ti.e.closeForTPA();
    ti.UnloadLocked();
  }
  link.TiOpen.store(0);
}

bool TiWrapperLoaded() {
  TiWrapper& ti = Wrapper();
  std::lock_guard lock(ti.mutex);
  return ti.e.module != nullptr;
}

}  // namespace zenlo
