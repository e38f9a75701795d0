/*
 * Keeps one pump hook per thread, and pumpMessages runs it when set.
 */
#include "corvel/messages/messages.h"

namespace corvel::messages {

namespace {
thread_local PumpHook pumpHook;
}

void setPumpHook(PumpHook hook) { pumpHook = std::move(hook); }

void pumpMessages() {
  if (pumpHook) pumpHook();
}

}  // namespace corvel::messages
