// The phone's USB modem as a serial port. A device backend shows a modem
// interface like any other, and names the terminal device that carries it
// in the interface's LOCATION_INFORMATION property (for example
// "/dev/ttyACM0", or the pseudo-terminal of the simulated phone). The port
// is that terminal, driven through termios.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/stream_links.h"
#include "device/suid.h"

namespace zenlo {

// The terminal a modem record names: an absolute path under /dev without
// "." or ".." parts; nullopt for anything else.
std::optional<std::string> ModemTerminalOf(const SUID& record);
bool IsTerminalPath(std::string_view path);

// Opens the terminal for reading and writing (not as the controlling
// terminal); nullptr when it cannot be opened or is no terminal. The port
// is not set up yet: Setup() does that.
std::shared_ptr<ModemPort> OpenModemPort(const std::string& terminal);

}  // namespace zenlo
