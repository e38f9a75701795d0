// Hidden windows, tray icon and device notifications: arriving later. Until
// then a start runs no window threads and posts go nowhere.
#include "instance/link_parts.h"

namespace zenlo {

int32_t StartWindowThreads(LinkInstance&) { return 0; }
void StopWindowThreads(LinkInstance&) {}
void PostToMainWindow(LinkInstance&, uint32_t) {}

}  // namespace zenlo
