// CommZ3R: the automation class through which clients drive Z3R phones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvel/automation/dispatch.h"
#include "state/global_module_vars.h"

namespace talvix {

class CommZ3R final : public corvel::automation::Dispatch {
 public:
  // Prepares the thread's state when this is its first object and rebuilds
  // the thread's Z3R command table.
  CommZ3R();
  static corvel::automation::Object create();
  const corvel::automation::ClassInfo& classInfo() const override;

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
  int16_t Virtual_Port();
  std::string Command_Execution_Time();

  // Methods.
  int16_t SetupComPort(int32_t PortNumber, int32_t BaudRate);
  int16_t CloseComPort();
  int16_t SetCmdTimeout(float TimeOut);
  int16_t ToggleDTRLine();
  int16_t SetCommMode(std::string Mode);
  int16_t USB_GetInterfaceHandle(bool DoRetry, std::optional<int16_t> SkipLoop,
                                 std::optional<std::string> DeviceToFind);
  int16_t USB_GetDeviceDescriptor(std::string& Descriptor);
  int32_t USB_GetDeviceList(std::string& List);
  int32_t USB_SetDeviceNumber(int16_t DeviceNum);
  int16_t USB_SetupModem();
  std::string USB_GetCommError(int16_t ErrorNumber);
  int16_t USB_Shutdown();
  int32_t USB_FlashFile(std::string PathFile);
  int16_t Port_Polling(std::string& PolledData);
  int32_t FunctionInterface(std::string StringIn, std::string& StringOut);
  int16_t SetSocketsInfo(std::string IP, corvel::automation::Variant Port);
  int16_t SetCommandFormat(std::string Format);
  int16_t SetTalvixLoggingMode(std::string Mode);
  int16_t SetUSBANYWindowState(int32_t Mode);
  int32_t TESTCMD(std::string Cmd, std::string HexIn, std::string& HexOut,
                  std::string& FullSendData, std::string& FullReturnData, bool WritePort);
  int32_t ValidateCmdZ3R(std::string CmdType, std::string HexIn, std::string& HexOut);
  int32_t ValidateCmdZ3RUSB(std::string CmdType, std::string HexIn, std::string& HexOut);
  int32_t ValidateCmdZ3R05(std::string CmdType, std::string HexIn, std::string& HexOut);
  int16_t UnInitialize(std::string DataIn, std::string& DataOut);
  int16_t SerialSpyLogging(bool State);
  int16_t Initialize(std::string DataIn, std::string& DataOut);
  void SetScriptBufferState(bool State);
  std::string GetScriptBuffer();
  void AddtoScriptBuffer(std::string StringtoAdd);
  void SetRS232OverrideState(bool State);

 private:
  std::shared_ptr<ThreadContext> context_;
  bool spyLogging_ = false;
};

}  // namespace talvix
