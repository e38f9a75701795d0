// The TI ETM exports: the wrapper loaded from the caller's folder, one
// command at a time through it, and its unload. The work is in
// ti_etm/ti_etm.cpp; these keep exceptions inside the library.

#include "exports/export_guard.h"
#include "instance/link_instance.h"
#include "ti_etm/ti_etm.h"
#include "zenlo.h"

extern "C" {

ZENLO_API int32_t ZenloTICommInit(const char* AppPath, int32_t Port, int32_t BaudRate,
                                  int32_t TimeOut) {
  return zenlo::Guarded([&] {
    zenlo::LinkInstance* link = zenlo::Instance();
    if (!link) return zenlo::rc::NullPointer;
    return zenlo::TiCommInit(*link, AppPath, Port, BaudRate, TimeOut);
  });
}

ZENLO_API int32_t ZenloTIExecCmd(const char* Command, int32_t Parameter1, int32_t Parameter2,
                                 int32_t Parameter3, char* ReadData) {
  return zenlo::Guarded([&] {
    if (!Command || !ReadData) return zenlo::rc::NullPointer;
    zenlo::LinkInstance* link = zenlo::Instance();
    if (!link) return zenlo::rc::NullPointer;
    return zenlo::TiExecCmd(*link, Command, Parameter1, Parameter2, Parameter3, ReadData);
  });
}

ZENLO_API int32_t ZenloTICommClose(void) {
  return zenlo::Guarded([&] {
    zenlo::LinkInstance* link = zenlo::Instance();
    if (!link) return zenlo::rc::NullPointer;
    return zenlo::TiCommClose(*link);
  });
}

}  // extern "C"
