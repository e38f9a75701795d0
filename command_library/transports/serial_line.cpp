#include "transports/serial_line.h"

namespace talvix {

// No serial port can be opened yet: a send finds the port closed.
int16_t SendSerial(GlobalModuleVars& state, std::string_view) {
  (void)state;
  return -1;
}

int16_t ReceiveSerialZ3R(GlobalModuleVars&, std::string_view, std::string& reply) {
  reply.clear();
  return -3;
}

}  // namespace talvix
