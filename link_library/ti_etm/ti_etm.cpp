// TI ETM wrapper: arriving later. Until then nothing is loaded.
#include "instance/link_parts.h"

namespace zenlo {

void UnloadTiWrapper(LinkInstance&) {}

}  // namespace zenlo
