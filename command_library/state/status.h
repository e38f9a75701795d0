// Result codes of the Z3R command methods.
#pragma once

#include <cstdint>

namespace talvix {

enum TCStatusZ3R : int16_t {
  SerialPortNotOpenZ3R = -1,
  Fail_SendSerialZ3R = -2,
  Fail_ReceiveSerialZ3R = -3,
  Fail_ValidateCmdZ3R = -4,
  Fail_NoOKResponse = -5,
  Fail_NotEnoughReturnData = -6,
  Fail_SequenceTagMismatch = -7,
  UnknownErrorZ3R = -999,
  NoErrorZ3R = 0,
  GenericSuccessZ3R = 1,
  Pass_SendSerialZ3R = 2,
  Pass_ReceiveSerialz3r = 3,
  TCSuccess_NoDataZ3R = 6,
  TCSuccess_DataZ3R = 8,
  TCSuccess_DataPresentBitNotSet = 9,
  TCSuccess_FailBitSet = 10,
};

// Beside the enum: the command name is not in the table, or TESTCMD failed
// outside its driver.
inline constexpr int16_t CommandNotFoundZ3R = -100;
inline constexpr const char* kCommandNotFoundText = "Command not found in supported command list";

enum TCStatusQC : int16_t {
  SerialPortNotOpenQC = -1,
  Fail_SendSerialQC = -2,
  Fail_ReceiveSerialQC = -3,
  Fail_ValidateCmdQC = -4,
  UnknownErrorQC = -999,
  NoErrorQC = 0,
  GenericSuccessQC = 1,
  Pass_SendSerialQC = 2,
  Pass_ReceiveSerialQC = 3,
  TCSuccess_DataQC = 8,
};

}  // namespace talvix
