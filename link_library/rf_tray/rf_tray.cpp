// RF phone tray: a stub. No tray is found.
#include <cstring>

#include "instance/link_parts.h"
#include "results/link_errors.h"

namespace zenlo {

int32_t SendRfTrayCmd(LinkInstance&, const uint8_t*, int32_t, int32_t) { return rc::TrayNotFound; }
int32_t PollForRfTray(LinkInstance&, char*, int32_t) { return rc::TrayPollTimeout; }
void CopyTrayReply(LinkInstance&, uint8_t* into16) {
  if (into16) std::memset(into16, 0, 16);
}

}  // namespace zenlo
