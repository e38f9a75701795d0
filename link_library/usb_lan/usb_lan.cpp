// USB LAN connections: arriving later. Until then no adapter is looked for
// and no socket slot is made.
#include "instance/link_parts.h"

namespace zenlo {

int32_t ConnectBlan(LinkInstance&, int) { return 0; }

}  // namespace zenlo
