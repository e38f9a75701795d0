// CommZ3R members that choose, drive and stop the transports.
#include "classes/comm_z3r.h"
#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/outside/brontiq.h"
#include "corvel/process/process.h"
#include "corvel/text/ascii.h"
#include "kjw_interface.h"
#include "state/library_paths.h"
#include "transports/driver_libraries.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"
#include "zenlo.h"

namespace talvix {

namespace automation = corvel::automation;

int16_t CommZ3R::USB_GetInterfaceHandle(bool DoRetry, std::optional<int16_t> SkipLoop,
                                        std::optional<std::string> DeviceToFind) {
  return interfaceHandle(DoRetry, SkipLoop.value_or(0), DeviceToFind.value_or("ANY"));
}

int32_t CommZ3R::USB_FlashFile(std::string PathFile) {
  GlobalModuleVars& g = state();
  if (g.bSequencerActive) {
    int32_t r = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBFlashFile)(PathFile.c_str());
    return r == 0 ? 1 : r;
  }
  if (!g.bKjwActive && !g.bZenloActive) return 1;
  // The flashing program gets the path as an argument of its own, so that no
  // character in the path can change what is started.
  corvel::process::LaunchRequest request;
  request.program = libraryFolder() / "kivrum";
  request.arguments = {"-cf", "-f", PathFile};
  auto started = corvel::process::current()->launch(request);
  if (!started.ok()) {
    automation::raise(automation::err::FileNotFound, "File not found: " + request.program.string());
  }
  return started.pid == 0 ? 1 : started.pid;
}

int16_t CommZ3R::UnInitialize(std::string /*DataIn*/, std::string& /*DataOut*/) {
  return unInitialize(state().bPortInitZ3R);
}

}  // namespace talvix
