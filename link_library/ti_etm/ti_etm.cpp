// TI ETM wrapper: a stub. Nothing is loaded.
#include "instance/link_parts.h"

namespace zenlo {

void UnloadTiWrapper(LinkInstance&) {}

}  // namespace zenlo
