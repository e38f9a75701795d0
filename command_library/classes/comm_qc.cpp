/*
 * Implements CommQC, the automation class for diagnostic-frame phones. On top of the members it
 * shares with CommZ3R, it adds the QC command table, the temp-buffer settings and the FTM6050
 * settings. TESTCMD, the CRC, validation and the escape conversions are passed to the qc functions
 * together with the thread's state. Building an object reloads the QC command table from the
 * library folder into that shared state, so every object of the thread sees the table loaded last.
 * FunctionInterface parses a keyword string, tries the shared keywords first and then the four
 * QC-only ones.
 */
#include "classes/comm_qc.h"

#include "corvel/automation/conversions.h"
#include "corvel/serial/serial_control.h"
#include "function_interface/dispatcher.h"
#include "function_interface/shared_keywords.h"
#include "parent/parent_app.h"
#include "qc/driver.h"
#include "qc/frames.h"
#include "state/command_log.h"
#include "state/library_paths.h"
#include "tables/command_table.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"

namespace talvix {

namespace automation = corvel::automation;
using automation::method;

CommQC::CommQC() { context_->vars.CommandTableQC = loadCommandTableQC(libraryFolder()); }

automation::Object CommQC::create() { return std::make_shared<CommQC>(); }

// The table is a function-local static, built on the first call and shared by every CommQC object.
const automation::ClassInfo& CommQC::classInfo() const {
  // The members in the order clients know them from the type library.
  static const automation::ClassInfo info(
      "CommQC",
      {
          method<&CommQC::COM_DSRState>("COM_DSRState"),
          method<&CommQC::COM_IP_PORT>("COM_IP_PORT"),
          method<&CommQC::COM_BaudRate>("COM_BaudRate"),
          method<&CommQC::COM_PortNumber>("COM_PortNumber"),
          method<&CommQC::COM_CmdTimeout>("COM_CmdTimeout"),
          method<&CommQC::COM_Mode>("COM_Mode"),
          method<&CommQC::Sockets_IP>("Sockets_IP"),
          method<&CommQC::Sockets_Port>("Sockets_Port"),
          method<&CommQC::Virtual_Port>("Virtual_Port"),
          method<&CommQC::Command_Format>("Command_Format"),
          method<&CommQC::Command_Execution_Time>("Command_Execution_Time"),
          method<&CommQC::SetupComPort>("SetupComPort"),
          method<&CommQC::CloseComPort>("CloseComPort"),
          method<&CommQC::SetCmdTimeout>("SetCmdTimeout"),
          method<&CommQC::ToggleDTRLine>("ToggleDTRLine"),
          method<&CommQC::SetClearBufferState>("SetClearBufferState"),
          method<&CommQC::ClearGlobalTempBuffer>("ClearGlobalTempBuffer"),
          method<&CommQC::GetGlobalTempBuffer>("GetGlobalTempBuffer"),
          method<&CommQC::SetCommMode>("SetCommMode"),
          method<&CommQC::SetUSBANYWindowState>("SetUSBANYWindowState"),
          method<&CommQC::USB_GetInterfaceHandle>("USB_GetInterfaceHandle"),
          method<&CommQC::USB_GetDeviceDescriptor>("USB_GetDeviceDescriptor"),
          method<&CommQC::USB_GetDeviceList>("USB_GetDeviceList"),
          method<&CommQC::USB_SetDeviceNumber>("USB_SetDeviceNumber"),
          method<&CommQC::USB_GetCommError>("USB_GetCommError"),
          method<&CommQC::USB_SetupModem>("USB_SetupModem"),
          method<&CommQC::USB_Shutdown>("USB_Shutdown"),
          method<&CommQC::Port_Polling>("Port_Polling"),
          method<&CommQC::FunctionInterface>("FunctionInterface"),
          method<&CommQC::SetSocketsInfo>("SetSocketsInfo"),
          method<&CommQC::SetCommandFormat>("SetCommandFormat"),
          method<&CommQC::SetTalvixLoggingMode>("SetTalvixLoggingMode"),
          method<&CommQC::SetFTM6050Mode>("SetFTM6050Mode"),
          method<&CommQC::TESTCMD>("TESTCMD"),
          method<&CommQC::CalculateCRC>("CalculateCRC"),
          method<&CommQC::ValidateCmdQC>("ValidateCmdQC"),
          method<&CommQC::Convert_To_Escape>("Convert_To_Escape"),
          method<&CommQC::Convert_From_Escape>("Convert_From_Escape"),
          method<&CommQC::UnInitialize>("UnInitialize"),
          method<&CommQC::SerialSpyLogging>("SerialSpyLogging"),
          method<&CommQC::Initialize>("Initialize"),
          method<&CommQC::SetScriptBufferState>("SetScriptBufferState"),
          method<&CommQC::GetScriptBuffer>("GetScriptBuffer"),
          method<&CommQC::AddtoScriptBuffer>("AddtoScriptBuffer"),
      });
  return info;
}

int16_t CommQC::Virtual_Port() {
  // The 32-bit virtual-port field is narrowed to 16 bits through the automation conversion.
  return automation::toInt16(static_cast<int64_t>(state().lngVirtualPortQC));
}

int16_t CommQC::SetClearBufferState(bool State) {
  state().bClearBufferState = State;
  return 1;
}

int16_t CommQC::ClearGlobalTempBuffer() {
  state().strTempBuffer.clear();
  return 1;
}

std::string CommQC::GetGlobalTempBuffer() {
  GlobalModuleVars& g = state();
  // Outside RS232, pending USB input is cleared first. In RS232, serial input is flushed only when
  // a port object exists and is open. In both cases the buffer is read after that step.
  if (g.strCommMode != "RS232") {
    ClearUSBInput(g);
  } else if (g.objSerial && g.objSerial->PortOpen()) {
    // A closed port has nothing pending; the buffer is still the caller's.
    FlushSerialInput(g);
  }
  return g.strTempBuffer;
}

int16_t CommQC::USB_GetInterfaceHandle(bool DoRetry, std::optional<int16_t> SkipLoop,
                                       std::optional<std::string> DeviceToFind) {
  // Arguments a script leaves out default to a skip loop of 0 and the device name "ANY", the same
  // values Port_Polling passes.
  return interfaceHandle(DoRetry, SkipLoop.value_or(0), DeviceToFind.value_or("ANY"));
}

int16_t CommQC::SetFTM6050Mode(bool Mode) {
  state().bFTM6050Mode = Mode;
  return 1;
}

int32_t CommQC::TESTCMD(std::string Cmd, std::string HexIn, std::string& HexOut,
                        std::string& FullSendData, std::string& FullReturnData, bool WritePort) {
  // This object's own spyLogging_ is passed, so the command's spy messages follow SerialSpyLogging
  // on this object and not on other objects of the thread.
  return qc::TESTCMD(state(), spyLogging_, Cmd, HexIn, HexOut, FullSendData, FullReturnData,
                     WritePort);
}

void CommQC::CalculateCRC(std::string HexIn, std::string& HexOut, bool ErrorCheck) {
  qc::CalculateCRC(state(), HexIn, HexOut, ErrorCheck);
}

int32_t CommQC::ValidateCmdQC(std::string CmdType, std::string CmdCode, std::string CmdData,
                              std::string HexIn, std::string& HexOut) {
  return qc::ValidateCmdQC(state(), CmdType, CmdCode, CmdData, HexIn, HexOut);
}

void CommQC::Convert_To_Escape(std::string HexIn, std::string& HexOut) {
  qc::Convert_To_Escape(HexIn, HexOut);
}

void CommQC::Convert_From_Escape(std::string HexIn, std::string& HexOut) {
  qc::Convert_From_Escape(HexIn, HexOut);
}

int16_t CommQC::UnInitialize(std::string /*DataIn*/, std::string& /*DataOut*/) {
  // DataIn and DataOut are ignored; only the thread's QC port-initialized flag decides whether
  // anything is torn down.
  return unInitialize(state().bPortInitQC);
}

int16_t CommQC::Initialize(std::string DataIn, std::string& DataOut) {
  // DataIn and DataOut go to the shared parent set-up unchanged, tagged with the QC class.
  return InitPortFromParent(state(), DataIn, DataOut, kClassTagQC);
}

int32_t CommQC::FunctionInterface(std::string StringIn, std::string& StringOut) {
  using function_interface::Arguments;
  using function_interface::KeywordOutcome;
  // runFunctionInterface splits StringIn into a keyword and named arguments and calls this
  // handler. A nullopt return leaves the keyword unhandled by this class.
  return function_interface::runFunctionInterface(
      state(), StringIn, StringOut, kLogQC,
      [this](const std::string& keyword, const Arguments& args,
             std::string& out) -> std::optional<KeywordOutcome> {
        // Shared keywords are tried first, so a QC keyword with the same name as a shared one
        // would never reach the checks below.
        if (auto shared = function_interface::sharedKeyword(*this, keyword, args, out)) {
          return shared;
        }
        if (keyword == "SETCLEARBUFFERSTATE" || keyword == "SETFTM6050MODE") {
          // SETCLEARBUFFERSTATE takes its flag from the argument named State and SETFTM6050MODE
          // from Mode, matching the method parameter names.
          const std::optional<bool> flag =
              args.flag(keyword == "SETCLEARBUFFERSTATE" ? "State" : "Mode");
          out.clear();
          // When args.flag gives no value, nothing is stored and the result is 0, yet the keyword
          // still counts as handled; for example, "SETFTM6050MODE" without Mode gives 0.
          if (!flag) return KeywordOutcome{0, true};
          return KeywordOutcome{keyword == "SETCLEARBUFFERSTATE" ? SetClearBufferState(*flag)
                                                                  : SetFTM6050Mode(*flag),
                                true};
        }
        if (keyword == "CLEARGLOBALTEMPBUFFER") {
          out.clear();
          return KeywordOutcome{ClearGlobalTempBuffer(), true};
        }
        if (keyword == "GETGLOBALTEMPBUFFER") {
          // The buffer comes back with a prefix: a buffer of "ABC" gives
          // "GetGlobalTempBuffer=ABC". The result is 1 whatever the content, an empty buffer
          // included.
          out = "GetGlobalTempBuffer=" + GetGlobalTempBuffer();
          return KeywordOutcome{1, true};
        }
        return std::nullopt;
      });
}

}  // namespace talvix
