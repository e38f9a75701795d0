/*
 * Keeps the registration of in-process object servers in the settings store and creates objects
 * from it. Registering writes the path of the shared library holding a given address under each
 * class's section. Unregistering removes those sections. CreateObject reads the path back, loads
 * the library and asks its DllGetClassObject for the class's creation function, then calls it.
 * Each failure becomes CantCreateObject or ModuleNotFound.
 */
#include "corvel/automation/server.h"

#include <strings.h>

#include <cstring>
#include <filesystem>

#include "corvel/dynlib/dynlib.h"
#include "corvel/settings/settings.h"

namespace corvel::automation {

namespace {
constexpr const char* kServerValue = "InprocServer32";
}

std::string registrationSection(std::string_view progId) {
  return "Classes\\" + std::string(progId);
}

int32_t registerServer(std::span<const ServerClass> classes, const void* addressInServer) {
  try {
    std::filesystem::path file = dynlib::fileOf(addressInServer);
    // With no file for the address there is nothing to register.
    if (file.empty()) return SELFREG_E_CLASS;
    auto store = settings::registry();
    for (const auto& c : classes) {
      store.set(registrationSection(c.progId), kServerValue, file.string());
    }
    return S_OK;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

int32_t unregisterServer(std::span<const ServerClass> classes) {
  try {
    auto store = settings::registry();
    for (const auto& c : classes) store.removeSection(registrationSection(c.progId));
    return S_OK;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

int32_t getClassObject(std::span<const ServerClass> classes, const char* progId, CreateFn* out) {
  if (out == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  *out = nullptr;
  if (progId == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  for (const auto& c : classes) {
    // ProgIDs are names without regard to case, as the store's sections are.
    if (::strcasecmp(c.progId, progId) == 0) {
      *out = c.create;
      return S_OK;
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

Object CreateObject(std::string_view progId) {
  std::string id(progId);
  std::optional<std::string> serverPath;
  try {
    serverPath = settings::registry().get(registrationSection(id), kServerValue);
  } catch (...) {
    // A store that cannot be read counts as no registration, so creation fails with
    // CantCreateObject.
    serverPath.reset();
  }
  if (!serverPath || serverPath->empty()) raise(err::CantCreateObject);
  // regsvr stores full paths; a relative one would be looked up from
  // whatever folder the client runs in, and load what lies there.
  if (!std::filesystem::path(*serverPath).is_absolute()) raise(err::ModuleNotFound);

  const dynlib::Library* library = nullptr;
  try {
    library = &dynlib::load(*serverPath);
  } catch (const dynlib::LoadError&) {
    // A library that cannot be loaded is reported as ModuleNotFound, like a relative path.
    raise(err::ModuleNotFound);
  }
  auto* entry =
      reinterpret_cast<decltype(&DllGetClassObject)>(library->findSymbol("DllGetClassObject"));
  if (entry == nullptr) raise(err::CantCreateObject);
  CreateFn create = nullptr;
  // A library that refuses the class and one that hands back no function both give
  // CantCreateObject.
  if (entry(id.c_str(), &create) != S_OK || create == nullptr) raise(err::CantCreateObject);
  Object object = create();
  if (!object) raise(err::CantCreateObject);
  return object;
}

}  // namespace corvel::automation
