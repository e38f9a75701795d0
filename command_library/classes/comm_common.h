// The members that the automation classes for Z3R phones (CommZ3R) and for
// diagnostic-frame phones (CommQC) share with the same behaviour. Every
// object works on its creating thread's state record, so a setting made
// through one object of either class is seen by all objects of the thread.
// Members run on that thread only; failures they do not turn into result
// codes leave as automation errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvel/automation/dispatch.h"
#include "state/global_module_vars.h"

namespace talvix {

class CommCommon : public corvel::automation::Dispatch {
 public:
  GlobalModuleVars& state() { return context_->vars; }

  // Read-only properties.
  int32_t COM_DSRState();
  std::string COM_IP_PORT();
  int32_t COM_BaudRate();
  int16_t COM_PortNumber();
  float COM_CmdTimeout();
  std::string COM_Mode();
  std::string Command_Format();
  std::string Sockets_IP();
  int16_t Sockets_Port();
  std::string Command_Execution_Time();

  // Methods.
  int16_t SetupComPort(int32_t PortNumber, int32_t BaudRate);
  int16_t CloseComPort();
  int16_t SetCmdTimeout(float TimeOut);
  int16_t ToggleDTRLine();
  int16_t SetCommMode(std::string Mode);
  int16_t USB_GetDeviceDescriptor(std::string& Descriptor);
  int32_t USB_GetDeviceList(std::string& List);
  int32_t USB_SetDeviceNumber(int16_t DeviceNum);
  int16_t USB_SetupModem();
  std::string USB_GetCommError(int16_t ErrorNumber);
  int16_t USB_Shutdown();
  int16_t Port_Polling(std::string& PolledData);
  int16_t SetSocketsInfo(std::string IP, corvel::automation::Variant Port);
  int16_t SetCommandFormat(std::string Format);
  int16_t SetTalvixLoggingMode(std::string Mode);
  int16_t SetUSBANYWindowState(int32_t Mode);
  int16_t SerialSpyLogging(bool State);
  void SetScriptBufferState(bool State);
  std::string GetScriptBuffer();
  void AddtoScriptBuffer(std::string StringtoAdd);

 protected:
  CommCommon() : context_(threadContext()) {}

  // The interface wait of USB_GetInterfaceHandle: -1 with no driver active.
  int16_t interfaceHandle(bool doRetry, int16_t skipLoop, const std::string& deviceToFind);
  // UnInitialize for a class whose Initialize flag is `portInit`: 1 and
  // nothing done when the class never set up a port.
  int16_t unInitialize(bool portInit);

  std::shared_ptr<ThreadContext> context_;
  bool spyLogging_ = false;
};

}  // namespace talvix
