// CommZ3R: the automation class through which clients drive Z3R phones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "classes/comm_common.h"

namespace talvix {

class CommZ3R final : public CommCommon {
 public:
  // Prepares the thread's state when this is its first object and rebuilds
  // the thread's Z3R command table.
  CommZ3R();
  static corvel::automation::Object create();
  const corvel::automation::ClassInfo& classInfo() const override;

  // The members of this class alone, or with behaviour of its own.
  int16_t Virtual_Port();
  int16_t USB_GetInterfaceHandle(bool DoRetry, std::optional<int16_t> SkipLoop,
                                 std::optional<std::string> DeviceToFind);
  int32_t USB_FlashFile(std::string PathFile);
  int32_t FunctionInterface(std::string StringIn, std::string& StringOut);
  int32_t TESTCMD(std::string Cmd, std::string HexIn, std::string& HexOut,
                  std::string& FullSendData, std::string& FullReturnData, bool WritePort);
  int32_t ValidateCmdZ3R(std::string CmdType, std::string HexIn, std::string& HexOut);
  int32_t ValidateCmdZ3RUSB(std::string CmdType, std::string HexIn, std::string& HexOut);
  int32_t ValidateCmdZ3R05(std::string CmdType, std::string HexIn, std::string& HexOut);
  int16_t UnInitialize(std::string DataIn, std::string& DataOut);
  int16_t Initialize(std::string DataIn, std::string& DataOut);
  void SetRS232OverrideState(bool State);
};

}  // namespace talvix
