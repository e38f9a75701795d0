/*
 * Creates CommZ3R automation objects and lists the members clients can call on them. Most
 * Z3R-specific members forward to free functions in the driver and validation modules, passing the
 * thread's state record from state(), so every object on one thread reads and changes the same
 * settings. Because the constructor reloads the thread's Z3R command table, creating an object
 * replaces the table that earlier objects on that thread use.
 */
#include "classes/comm_z3r.h"

#include "corvel/automation/conversions.h"
#include "corvel/clock/clock.h"
#include "corvel/serial/serial_control.h"
#include "corvel/text/ascii.h"
#include "parent/spy.h"
#include "state/library_paths.h"
#include "tables/command_table.h"
#include "transports/serial_line.h"
#include "z3r/driver.h"
#include "z3r/validation.h"

namespace talvix {

namespace automation = corvel::automation;
using automation::method;

CommZ3R::CommZ3R() {
  // The assignment replaces whatever table the thread's state already held, so the table is read
  // from the folder again each time an object is created.
  context_->vars.CommandTableZ3R = loadCommandTableZ3R(commandTableFolderZ3R());
}

automation::Object CommZ3R::create() { return std::make_shared<CommZ3R>(); }

// The table is a function-local static, built on the first call and returned by reference to every
// CommZ3R after that, so it is not rebuilt for each object.
const automation::ClassInfo& CommZ3R::classInfo() const {
  // The members in the order clients know them from the type library.
  static const automation::ClassInfo info(
      "CommZ3R",
      {
          method<&CommZ3R::COM_DSRState>("COM_DSRState"),
          method<&CommZ3R::COM_IP_PORT>("COM_IP_PORT"),
          method<&CommZ3R::COM_BaudRate>("COM_BaudRate"),
          method<&CommZ3R::COM_PortNumber>("COM_PortNumber"),
          method<&CommZ3R::COM_CmdTimeout>("COM_CmdTimeout"),
          method<&CommZ3R::COM_Mode>("COM_Mode"),
          method<&CommZ3R::Command_Format>("Command_Format"),
          method<&CommZ3R::Sockets_IP>("Sockets_IP"),
          method<&CommZ3R::Sockets_Port>("Sockets_Port"),
          method<&CommZ3R::Virtual_Port>("Virtual_Port"),
          method<&CommZ3R::Command_Execution_Time>("Command_Execution_Time"),
          method<&CommZ3R::SetupComPort>("SetupComPort"),
          method<&CommZ3R::CloseComPort>("CloseComPort"),
          method<&CommZ3R::SetCmdTimeout>("SetCmdTimeout"),
          method<&CommZ3R::ToggleDTRLine>("ToggleDTRLine"),
          method<&CommZ3R::SetCommMode>("SetCommMode"),
          method<&CommZ3R::USB_GetInterfaceHandle>("USB_GetInterfaceHandle"),
          method<&CommZ3R::USB_GetDeviceDescriptor>("USB_GetDeviceDescriptor"),
          method<&CommZ3R::USB_GetDeviceList>("USB_GetDeviceList"),
          method<&CommZ3R::USB_SetDeviceNumber>("USB_SetDeviceNumber"),
          method<&CommZ3R::USB_SetupModem>("USB_SetupModem"),
          method<&CommZ3R::USB_GetCommError>("USB_GetCommError"),
          method<&CommZ3R::USB_Shutdown>("USB_Shutdown"),
          method<&CommZ3R::USB_FlashFile>("USB_FlashFile"),
          method<&CommZ3R::Port_Polling>("Port_Polling"),
          method<&CommZ3R::FunctionInterface>("FunctionInterface"),
          method<&CommZ3R::SetSocketsInfo>("SetSocketsInfo"),
          method<&CommZ3R::SetCommandFormat>("SetCommandFormat"),
          method<&CommZ3R::SetTalvixLoggingMode>("SetTalvixLoggingMode"),
          method<&CommZ3R::SetUSBANYWindowState>("SetUSBANYWindowState"),
          method<&CommZ3R::TESTCMD>("TESTCMD"),
          method<&CommZ3R::ValidateCmdZ3R>("ValidateCmdZ3R"),
          method<&CommZ3R::ValidateCmdZ3RUSB>("ValidateCmdZ3RUSB"),
          method<&CommZ3R::ValidateCmdZ3R05>("ValidateCmdZ3R05"),
          method<&CommZ3R::UnInitialize>("UnInitialize"),
          method<&CommZ3R::SerialSpyLogging>("SerialSpyLogging"),
          method<&CommZ3R::Initialize>("Initialize"),
          method<&CommZ3R::SetScriptBufferState>("SetScriptBufferState"),
          method<&CommZ3R::GetScriptBuffer>("GetScriptBuffer"),
          method<&CommZ3R::AddtoScriptBuffer>("AddtoScriptBuffer"),
          method<&CommZ3R::SetRS232OverrideState>("SetRS232OverrideState"),
      });
  return info;
}

// The stored port is widened to int64 before the conversion, so toInt16 receives the value
// unchanged and handles any range question itself.
int16_t CommZ3R::Virtual_Port() {
  return automation::toInt16(static_cast<int64_t>(state().lngVirtualPortZ3R));
}

// spyLogging_ is passed along with the thread state, so the free TESTCMD can log the exchange when
// this object's spy logging is on.
int32_t CommZ3R::TESTCMD(std::string Cmd, std::string HexIn, std::string& HexOut,
                         std::string& FullSendData, std::string& FullReturnData, bool WritePort) {
  return talvix::TESTCMD(state(), spyLogging_, Cmd, HexIn, HexOut, FullSendData, FullReturnData,
                         WritePort);
}

// Each of the three validators uses the same pattern: it passes the thread state, the command type
// and the hex text to the matching free function and returns that function's result unchanged.
int32_t CommZ3R::ValidateCmdZ3R(std::string CmdType, std::string HexIn, std::string& HexOut) {
  return talvix::ValidateCmdZ3R(state(), CmdType, HexIn, HexOut);
}

int32_t CommZ3R::ValidateCmdZ3RUSB(std::string CmdType, std::string HexIn, std::string& HexOut) {
  return talvix::ValidateCmdZ3RUSB(state(), CmdType, HexIn, HexOut);
}

int32_t CommZ3R::ValidateCmdZ3R05(std::string CmdType, std::string HexIn, std::string& HexOut) {
  return talvix::ValidateCmdZ3R05(state(), CmdType, HexIn, HexOut);
}

// The flag is kept in the thread's state record rather than in the object, so it stays set for
// later calls and for other objects on the same thread.
void CommZ3R::SetRS232OverrideState(bool State) { state().bRS232Override = State; }

}  // namespace talvix
