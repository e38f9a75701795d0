// What a test-command receive is told about the command it waits for.
#pragma once

#include <functional>
#include <string_view>

namespace talvix {

// Whether a whole reply (hex text as the receive hands it over) may answer
// the command that was sent. A receive drops a reply it says no to and waits
// on for the next within the command's time-out; an empty filter takes
// every reply.
using ReplyFilter = std::function<bool(std::string_view reply)>;

}  // namespace talvix
