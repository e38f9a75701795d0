// What the benchmarks of the command library share: a process set up to
// run it against the program folder's libraries and the simulated device
// backend, and the transports started as a client starts them.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "corvel/sim/loopback_address.h"
#include "loopback_ping_pong.h"
#include "scratch_folder.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "transports/usb_transfer.h"

namespace bench {

// For the life of the object: the program folder `bin` is the command
// library's, the link library takes the simulated backend, settings go to
// a scratch registry unless CORVEL_REGISTRY names one, and the process
// stays on one CPU. The scratch folder goes again at the end.
class TalvixBenchProcess {
 public:
  TalvixBenchProcess(const std::string& name, const std::filesystem::path& bin) : scratch_(name) {
    ::setenv("ZENLO_DEVICE_BACKEND", "simulated", 1);
    talvix::setLibraryFolderForTesting(bin);
    pinToOneCpu();
  }

 private:
  ScratchFolder scratch_;
};

// Selects `mode` and waits for the phone's interface; throws when the link
// library finds none.
inline void startTransport(talvix::GlobalModuleVars& state, const char* mode) {
  if (talvix::SetTransportMode(state, mode) != 1 ||
      talvix::GetUSBInterfaceHandle(state, false, 0, "ANY") != 1) {
    throw std::runtime_error(std::string("the link library found no phone in ") + mode);
  }
}

// A simulated USB LAN phone on this host's own loopback address, reached in
// "ZENLOTCPIP" with "Z3R05" frames. The phone's address.
inline std::string startLanPhone(talvix::GlobalModuleVars& state) {
  const std::string address = corvel::sim::ownLoopbackAddress();
  ::setenv("ZENLO_SIM_PHONES", ("lan=" + address).c_str(), 1);
  state.strSocketsIP = address;
  state.strCommandFormat = "Z3R05";
  // The interface wait keeps the device type in this mode: wait for the
  // phone's socket as a client that has sent before does.
  state.lngZenloDeviceType = 48;
  startTransport(state, "ZENLOTCPIP");
  return address;
}

}  // namespace bench
