/*
 * Implements the members that CommZ3R and CommQC share, each a thin layer over the thread's
 * GlobalModuleVars record. Property getters read its fields, most setters write one field and
 * return 1, and the transport members pass the record to the serial, USB and driver-library
 * helpers. SetCommMode is the way to change transport: it stops any active driver library before
 * switching, except for the BEGINTCSTOHS/ENDTCSTOHS pair, which only swaps the mode. Port_Polling
 * gathers input from the selected transport until it stops coming or the command time-out passes.
 * The only per-object state is the spy-logging flag.
 */
#include "classes/comm_common.h"

#include "corvel/automation/conversions.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/serial/serial_control.h"
#include "corvel/text/ascii.h"
#include "kjw_interface.h"
#include "parent/spy.h"
#include "transports/driver_libraries.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"
#include "zenlo.h"

namespace talvix {

namespace automation = corvel::automation;

int16_t CommCommon::interfaceHandle(bool doRetry, int16_t skipLoop,
                                    const std::string& deviceToFind) {
  // With no driver library active, the USB helper is never called and -1 is returned.
  if (!anyDriverActive(state())) return -1;
  return GetUSBInterfaceHandle(state(), doRetry, skipLoop, deviceToFind);
}

int16_t CommCommon::unInitialize(bool portInit) {
  GlobalModuleVars& g = state();
  // A class that never set up a port gets 1, and neither the line nor the USB driver is touched.
  if (!portInit) return 1;
  // For RS232 the result is whatever SetupSerialPort returns with port and baud 0, which is the
  // same call CloseComPort makes; every other mode shuts the transport down and reports 1.
  if (g.strCommMode == "RS232") {
    int32_t port = 0;
    int32_t baud = 0;
    return SetupSerialPort(g, port, baud);
  }
  USB_Shutdown();
  return 1;
}

int32_t CommCommon::COM_DSRState() {
  // Raises ObjectNotSet until a serial object exists; after that, a held DSR gives the automation
  // True (-1) and anything else gives 0.
  if (!state().objSerial) automation::raise(automation::err::ObjectNotSet);
  return state().objSerial->DSRHolding() ? -1 : 0;
}

std::string CommCommon::COM_IP_PORT() { return GetIPAndPort(state()); }

int32_t CommCommon::COM_BaudRate() { return state().lngBaudRate; }

int16_t CommCommon::COM_PortNumber() { return state().intPortNumber; }

float CommCommon::COM_CmdTimeout() { return state().sngCmdTimeout; }

std::string CommCommon::COM_Mode() { return state().strCommMode; }

std::string CommCommon::Command_Format() { return state().strCommandFormat; }

std::string CommCommon::Sockets_IP() { return state().strSocketsIP; }

int16_t CommCommon::Sockets_Port() {
  return automation::toInt16(static_cast<int64_t>(state().lngSocketsPort));
}

std::string CommCommon::Command_Execution_Time() {
  return automation::formatSingle(state().sngCmdExecTime);
}

int16_t CommCommon::SetupComPort(int32_t PortNumber, int32_t BaudRate) {
  return SetupSerialPort(state(), PortNumber, BaudRate);
}

int16_t CommCommon::CloseComPort() {
  int32_t port = 0;
  int32_t baud = 0;
  // The serial helper's status is dropped, so CloseComPort gives 0 whatever happened.
  SetupSerialPort(state(), port, baud);
  return 0;
}

int16_t CommCommon::SetCmdTimeout(float TimeOut) {
  state().sngCmdTimeout = TimeOut;
  // spyLogging_ belongs to this object, not to the thread state, so the change is logged only by
  // objects that had SerialSpyLogging(True).
  if (spyLogging_) {
    sendSpyMessage(state(), "Command Timeout set to " + automation::formatSingle(TimeOut) +
                                " seconds.");
  }
  return 1;
}

int16_t CommCommon::ToggleDTRLine() {
  ToggleDTR(state());
  return 0;
}

int16_t CommCommon::SetCommMode(std::string Mode) {
  GlobalModuleVars& g = state();
  if (Mode == "BEGINTCSTOHS") {
    // Commands take the serial path for a while; the driver library stays
    // started for the way back.
    g.strSavedMode = g.strCommMode;
    g.strCommMode = "RS232";
    return 1;
  }
  // A second BEGINTCSTOHS before ENDTCSTOHS saves RS232 over the earlier mode, so ENDTCSTOHS then
  // stays on RS232.
  if (Mode == "ENDTCSTOHS") {
    g.strCommMode = g.strSavedMode;
    return 1;
  }
  // Any other mode stops a running driver library first, then returns SetTransportMode's result as
  // it is.
  if (anyDriverActive(g)) USB_Shutdown();
  return SetTransportMode(g, Mode);
}

int16_t CommCommon::USB_GetDeviceDescriptor(std::string& Descriptor) {
  Descriptor = GetUSBDeviceDescriptor(state());
  return 1;
}

int32_t CommCommon::USB_GetDeviceList(std::string& List) {
  auto entry = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetDeviceList);
  // The export writes up to 4096 bytes.
  DriverBuffer list(4096);
  const int32_t result = entry(list.data());
  List = std::string(corvel::text::trimSpaces(list.text()));
  return result;
}

int32_t CommCommon::USB_SetDeviceNumber(int16_t DeviceNum) {
  state().intDeviceNumber = DeviceNum;
  return 0;
}

int16_t CommCommon::USB_SetupModem() {
  if (!state().bKjwActive) return -1;
  return narrowResult(TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWSetupModem)());
}

std::string CommCommon::USB_GetCommError(int16_t ErrorNumber) {
  // While KJW or the sequencer is active, Zenlo is never called and the text is simply "Unknown".
  if (state().bKjwActive || state().bSequencerActive) return "Unknown";
  auto entry = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetErrorStr);
  // The export writes up to 256 characters and a NUL.
  DriverBuffer text(257);
  // The export's return value is ignored; the caller gets whatever text it wrote, with spaces
  // trimmed.
  entry(ErrorNumber, text.data());
  return std::string(corvel::text::trimSpaces(text.text()));
}

int16_t CommCommon::USB_Shutdown() {
  ShutdownTransport(state());
  return 1;
}

int16_t CommCommon::Port_Polling(std::string& PolledData) {
  GlobalModuleVars& g = state();
  auto& clk = corvel::clock::current();
  const auto started = clk.now();
  // The elapsed time is checked after each poll, so at least one poll runs and the poll that
  // crosses the limit is kept: with a 2 s time-out, data from a poll ending at 2.3 s is still in
  // PolledData.
  auto withinTimeout = [&] {
    return corvel::clock::secondsBetween(started, clk.now()) <=
           static_cast<double>(g.sngCmdTimeout);
  };
  std::string collected;
  if (g.strCommMode != "RS232") {
    for (;;) {
      // USB polling ends as soon as the interface wait gives anything but 1, including the -1 for
      // no active driver.
      if (interfaceHandle(false, 0, "ANY") != 1) break;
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
      // A PollSerial status of 8 means bytes came; any other status ends polling and keeps what
      // was collected so far.
      if (PollSerial(g, got) != 8) break;
      collected += got;
      if (!withinTimeout()) break;
    }
  }
  PolledData = std::move(collected);
  return 1;
}

int16_t CommCommon::SetSocketsInfo(std::string IP, automation::Variant Port) {
  // The port is converted before anything is stored, so a bad port leaves
  // both settings as they were.
  int32_t port = automation::toInt32(Port);
  state().strSocketsIP = std::move(IP);
  state().lngSocketsPort = port;
  return 1;
}

int16_t CommCommon::SetCommandFormat(std::string Format) {
  state().strCommandFormat = std::move(Format);
  return 1;
}

int16_t CommCommon::SetTalvixLoggingMode(std::string Mode) {
  // Case does not matter; any value other than ENABLED or DISABLED leaves logging as it was and
  // still returns 1.
  Mode = corvel::text::upper(Mode);
  if (Mode == "ENABLED") state().bLogging = true;
  if (Mode == "DISABLED") state().bLogging = false;
  return 1;
}

int16_t CommCommon::SetUSBANYWindowState(int32_t Mode) {
  state().intUsbAnyState = automation::toInt16(static_cast<int64_t>(Mode));
  return 1;
}

int16_t CommCommon::SerialSpyLogging(bool State) {
  spyLogging_ = State;
  return 1;
}

void CommCommon::SetScriptBufferState(bool State) { state().bScriptBufferState = State; }

std::string CommCommon::GetScriptBuffer() { return state().strScriptBuffer; }

void CommCommon::AddtoScriptBuffer(std::string StringtoAdd) {
  auto& buffer = state().strScriptBuffer;
  // Entries are joined with "|": adding "A" then "B" gives "A|B". An empty first entry leaves the
  // buffer empty, so the next entry starts it with no leading "|".
  if (buffer.empty()) {
    buffer = std::move(StringtoAdd);
  } else {
    buffer += "|" + StringtoAdd;
  }
}

}  // namespace talvix
