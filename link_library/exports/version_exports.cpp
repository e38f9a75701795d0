// Exports: the version, the start and the stop.

#include <string>

#include "exports/export_guard.h"
#include "instance/link_instance.h"
#include "results/link_errors.h"
#include "zenlo.h"

namespace {

// The text ZenloGetVers hands out and ZenloGetVersParm copies; as a string literal it lives for
// the whole program, so the returned pointer never dangles.
constexpr const char* kVersionText = "Zenlo.dll_Version_2.3.1";

}  // namespace

using namespace zenlo;

extern "C" {

ZENLO_API const char* ZenloGetVers(void) { return kVersionText; }

// Each output packs two version parts as high * 256 + low: first is 2 * 256 + 3 = 515, second 1 *
// 256 + 0 = 256.
ZENLO_API int32_t ZenloGetVersNum(int32_t* first, int32_t* second) {
  if (!first || !second) return rc::NullPointer;
  *first = 2 * 256 + 3;
  *second = 1 * 256 + 0;
  return rc::Ok;
}

ZENLO_API int32_t ZenloGetVersParm(char* VERSION) {
  if (!VERSION) return rc::NullPointer;
  // The caller's buffer is taken to hold 24 bytes; that is the size CopyText receives.
  CopyText(VERSION, 24, kVersionText);
  return rc::Ok;
}

ZENLO_API int32_t ZenloStart(int32_t ModemSwitch, int32_t LoggerState, int32_t CircLogBufSize,
                             const char* LogFilename, int32_t LogHistorySize,
                             const char* MCUDSPLogBuf, int32_t MCUDSPLogBufSize) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    return link->Start(ModemSwitch, LoggerState, CircLogBufSize, LogFilename, LogHistorySize,
                       MCUDSPLogBuf, MCUDSPLogBufSize);
  });
}

ZENLO_API int32_t ZenloStop(void) {
  return Guarded([] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    // StopInstance returns nothing, so a stop with an instance always reports Ok.
    link->StopInstance();
    return rc::Ok;
  });
}

}  // extern "C"
