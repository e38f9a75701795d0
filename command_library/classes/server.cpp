// The command library's server entry points: registration of its ProgIDs
// and the class objects that create its automation classes.
#include <array>
#include <cstdint>

#include "classes/comm_legacy.h"
#include "classes/comm_qc.h"
#include "classes/comm_z3r.h"
#include "classes/comm_zenlo.h"
#include "corvel/automation/server.h"

namespace {

using corvel::automation::ServerClass;

const std::array<ServerClass, 4> kClasses{{
    {"Talvix.CommZ3R", &talvix::CommZ3R::create},
    {"Talvix.CommQC", &talvix::CommQC::create},
    {"Talvix.CommZenlo", &talvix::CommZenlo::create},
    {"Talvix.CommLegacy", &talvix::CommLegacy::create},
}};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DllRegisterServer() {
  return corvel::automation::registerServer(kClasses,
                                            reinterpret_cast<const void*>(&DllRegisterServer));
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  return corvel::automation::unregisterServer(kClasses);
}

__attribute__((visibility("default"))) int32_t DllGetClassObject(
    const char* progId, corvel::automation::CreateFn* out) {
  return corvel::automation::getClassObject(kClasses, progId, out);
}

}  // extern "C"
