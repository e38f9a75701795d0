// The calling thread's message pump. A host with an event loop (the element
// tool's Qt loop) installs a hook that processes pending events; waits in the
// libraries call pumpMessages() so that the host stays responsive while a
// command is outstanding.
#pragma once

#include <functional>

namespace corvel::messages {

using PumpHook = std::function<void()>;

// Installs the hook of the calling thread (an empty hook removes it).
void setPumpHook(PumpHook hook);
// Runs the calling thread's pending messages once; nothing without a hook.
void pumpMessages();

}  // namespace corvel::messages
