#include "transports/usb_transfer.h"

namespace talvix {

// The driver libraries (the USB link library, the transport adapter and the
// outside sequencer) are bound here as they arrive; with none of them active
// a send goes nowhere and reports 2, and a receive reports 3 with an empty
// reply, which the reply check then fails.

int16_t SendUSB(GlobalModuleVars& state, std::string_view hex) {
  state.bATCommand = hex.substr(0, 4) == "4154";
  return 2;
}

int16_t ReceiveUSB(GlobalModuleVars&, std::string_view, std::string& reply) {
  reply.clear();
  return 3;
}

void ClearUSBInput(GlobalModuleVars&) {}

}  // namespace talvix
