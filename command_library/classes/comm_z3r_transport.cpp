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

std::string CommZ3R::COM_IP_PORT() { return GetIPAndPort(state()); }

int16_t CommZ3R::SetCommMode(std::string Mode) {
  GlobalModuleVars& g = state();
  if (Mode == "BEGINTCSTOHS") {
    // Commands take the serial path for a while; the driver library stays
    // started for the way back.
    g.strSavedMode = g.strCommMode;
    g.strCommMode = "RS232";
    return 1;
  }
  if (Mode == "ENDTCSTOHS") {
    g.strCommMode = g.strSavedMode;
    return 1;
  }
  if (anyDriverActive(g)) USB_Shutdown();
  return SetTransportMode(g, Mode);
}

int16_t CommZ3R::USB_GetInterfaceHandle(bool DoRetry, std::optional<int16_t> SkipLoop,
                                        std::optional<std::string> DeviceToFind) {
  if (!anyDriverActive(state())) return -1;
  return GetUSBInterfaceHandle(state(), DoRetry, SkipLoop.value_or(0),
                               DeviceToFind.value_or("ANY"));
}

int16_t CommZ3R::USB_GetDeviceDescriptor(std::string& Descriptor) {
  Descriptor = GetUSBDeviceDescriptor(state());
  return 1;
}

int32_t CommZ3R::USB_GetDeviceList(std::string& List) {
  auto entry = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetDeviceList);
  // The export writes up to 4096 bytes.
  DriverBuffer list(4096);
  const int32_t result = entry(list.data());
  List = std::string(corvel::text::trimSpaces(list.text()));
  return result;
}

int32_t CommZ3R::USB_SetDeviceNumber(int16_t DeviceNum) {
  state().intDeviceNumber = DeviceNum;
  return 0;
}

int16_t CommZ3R::USB_SetupModem() {
  if (!state().bKjwActive) return -1;
  return narrowResult(TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWSetupModem)());
}

std::string CommZ3R::USB_GetCommError(int16_t ErrorNumber) {
  if (state().bKjwActive || state().bSequencerActive) return "Unknown";
  auto entry = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetErrorStr);
  // The export writes up to 256 characters and a NUL.
  DriverBuffer text(257);
  entry(ErrorNumber, text.data());
  return std::string(corvel::text::trimSpaces(text.text()));
}

int16_t CommZ3R::USB_Shutdown() {
  ShutdownTransport(state());
  return 1;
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

int16_t CommZ3R::Port_Polling(std::string& PolledData) {
  GlobalModuleVars& g = state();
  auto& clk = corvel::clock::current();
  const auto started = clk.now();
  auto withinTimeout = [&] {
    return corvel::clock::secondsBetween(started, clk.now()) <=
           static_cast<double>(g.sngCmdTimeout);
  };
  std::string collected;
  if (g.strCommMode != "RS232") {
    for (;;) {
      if (USB_GetInterfaceHandle(false, int16_t{0}, std::string("ANY")) != 1) break;
      std::string got;
      PollUSB(g, got);
      collected += got;
      if (!withinTimeout()) break;
      corvel::messages::pumpMessages();
    }
  } else {
    // Each poll waits up to the command time-out for the next bytes. A line
    // that never falls silent would keep this going for ever, so polling
    // also ends once the time-out has passed since the start.
    for (;;) {
      std::string got;
      if (PollSerial(g, got) != 8) break;
      collected += got;
      if (!withinTimeout()) break;
    }
  }
  PolledData = std::move(collected);
  return 1;
}

int16_t CommZ3R::UnInitialize(std::string /*DataIn*/, std::string& /*DataOut*/) {
  GlobalModuleVars& g = state();
  if (!g.bPortInitZ3R) return 1;
  if (g.strCommMode == "RS232") {
    int32_t port = 0;
    int32_t baud = 0;
    return SetupSerialPort(g, port, baud);
  }
  USB_Shutdown();
  return 1;
}

}  // namespace talvix
