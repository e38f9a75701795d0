// CommQC: the automation class for phones that take diagnostic frames. It
// shares the thread's state record with CommZ3R; only the QC command
// table, its virtual port and its Initialize flag are its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "classes/comm_common.h"

namespace talvix {

class CommQC final : public CommCommon {
 public:
  // Prepares the thread's state when this is its first object and rebuilds
  // the thread's QC command table.
  CommQC();
  static corvel::automation::Object create();
  const corvel::automation::ClassInfo& classInfo() const override;

  // The members of this class alone, or with behaviour of its own.
  int16_t Virtual_Port();
  int16_t SetClearBufferState(bool State);
  int16_t ClearGlobalTempBuffer();
  // Takes in what is pending on the transport (kept or dropped by the clear
  // state) and returns the capture buffer, which stays as it is.
  std::string GetGlobalTempBuffer();
  int16_t USB_GetInterfaceHandle(bool DoRetry, std::optional<int16_t> SkipLoop,
                                 std::optional<std::string> DeviceToFind);
  int32_t FunctionInterface(std::string StringIn, std::string& StringOut);
  int16_t SetFTM6050Mode(bool Mode);
  int32_t TESTCMD(std::string Cmd, std::string HexIn, std::string& HexOut,
                  std::string& FullSendData, std::string& FullReturnData, bool WritePort);
  void CalculateCRC(std::string HexIn, std::string& HexOut, bool ErrorCheck);
  int32_t ValidateCmdQC(std::string CmdType, std::string CmdCode, std::string CmdData,
                        std::string HexIn, std::string& HexOut);
  void Convert_To_Escape(std::string HexIn, std::string& HexOut);
  void Convert_From_Escape(std::string HexIn, std::string& HexOut);
  int16_t UnInitialize(std::string DataIn, std::string& DataOut);
  int16_t Initialize(std::string DataIn, std::string& DataOut);
};

}  // namespace talvix
