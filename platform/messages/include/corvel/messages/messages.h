// The calling thread's message pump. A host with an event loop (the element
// tool's Qt loop) installs a hook that processes pending events; waits in the
// libraries call pumpMessages() so that the host stays responsive while a
// command is outstanding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::messages {

using PumpHook = std::function<void()>;

// Installs the hook of the calling thread (an empty hook removes it).
void setPumpHook(PumpHook hook);
// Runs the calling thread's pending messages once; nothing without a hook.
void pumpMessages();

}  // namespace corvel::messages

// ---------------------------------------------------------------------------
// Registered messages: a process-wide registry that gives each message name
// one id from 0xC000 to 0xFFFF (the same name, compared without regard to
// case, always gets the same id), and broadcasts of those ids to whoever
// listens.
// ---------------------------------------------------------------------------

namespace corvel::messages {

inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;

// The id of a message name; 0 for an empty name or when all ids are taken.
uint32_t registerMessage(std::string_view name);
// The name registered under an id.
std::optional<std::string> messageName(uint32_t id);

using BroadcastListener = std::function<void(uint32_t id, uintptr_t wParam, intptr_t lParam)>;

// Listening lasts as long as the token lives.
class ListenerToken {
 public:
  virtual ~ListenerToken() = default;
};
std::unique_ptr<ListenerToken> addBroadcastListener(BroadcastListener listener);

// Delivers a message to every listener, on the calling thread; a listener must
// not call back into the code that broadcasts. Without listeners nothing
// happens, as with a broadcast no window cares for.
void broadcast(uint32_t id, uintptr_t wParam = 0, intptr_t lParam = 0);

}  // namespace corvel::messages
