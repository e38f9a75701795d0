// What happens when the adapter is loaded into a process and unloaded.

#include <cstdlib>

#include "adapter/adapter.h"
#include "corvel/messages/messages.h"

namespace kjw {

Adapter::Adapter(LibraryLoader loader, ModemPort modem)
    : loader_(std::move(loader)), modem_(std::move(modem)) {
  // Nothing sends or reads these messages; the names are registered because
  // every tool of the family registers them when it loads. A failed
  // registration leaves id 0 and loading goes on.
  for (std::size_t i = 0; i < kLoadTimeMessages.size(); ++i) {
    state_.messageIds[i] = corvel::messages::registerMessage(kLoadTimeMessages[i]);
  }
  state_.deviceIdList = KjwIdList{};
}

Adapter::~Adapter() {
  // The outside library grew the list with the C allocator (see corvel/outside/kjw_objects.h);
  // the library itself stays loaded.
  std::free(state_.deviceIdList.ids);
  state_.deviceIdList = KjwIdList{};
}

}  // namespace kjw
