// In-process automation servers: a shared library that offers classes by
// ProgID. It exports the three entry points declared at the end of this
// header with C linkage; CreateObject and regsvr bind them by name with the
// types declared there.
//
// Registration writes, for every ProgID, the library's full path into the
// settings store (section "Classes\<ProgID>", value "InprocServer32").
// CreateObject reads it back, loads the library and asks it for the class.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvel/automation/dispatch.h"

namespace corvel::automation {

using CreateFn = Object (*)();

struct ServerClass {
  const char* progId;
  CreateFn create;
};

// Result codes of the three entry points.
inline constexpr int32_t S_OK = 0;
inline constexpr int32_t SELFREG_E_CLASS = static_cast<int32_t>(0x80040201U);
inline constexpr int32_t CLASS_E_CLASSNOTAVAILABLE = static_cast<int32_t>(0x80040111U);

// Helpers for a server's entry points. `addressInServer` is any function or
// object of the server library; it locates the library's file.
int32_t registerServer(std::span<const ServerClass> classes, const void* addressInServer);
int32_t unregisterServer(std::span<const ServerClass> classes);
int32_t getClassObject(std::span<const ServerClass> classes, const char* progId, CreateFn* out);

// Creates a new object of a registered class. Raises 429 when the ProgID is
// not registered or the server does not offer it, and 0x8007007E when the
// registered library cannot be loaded.
Object CreateObject(std::string_view progId);

// The settings section that holds a ProgID's registration.
std::string registrationSection(std::string_view progId);

}  // namespace corvel::automation

// The entry points every server library defines (and exports).
extern "C" {
int32_t DllRegisterServer();
int32_t DllUnregisterServer();
int32_t DllGetClassObject(const char* progId, corvel::automation::CreateFn* out);
}
