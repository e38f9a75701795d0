/*
 * Implements CommLegacy. RAW_DATA puts the caller's hex into FullSendData, does one serial send
 * and one receive, and lets ValidateCmdLegacy turn the raw reply into HexOut. Each step returns
 * the status of the first failure unchanged, so a caller can tell a failed send from a failed
 * receive. FunctionInterface reaches these members by name through the automation dispatch.
 */
#include "classes/comm_legacy.h"

#include <array>

#include "corvel/automation/conversions.h"
#include "state/status.h"
#include "transports/serial_line.h"

namespace talvix {

namespace automation = corvel::automation;
using automation::method;

CommLegacy::CommLegacy() : context_(threadContext()) {}

automation::Object CommLegacy::create() { return std::make_shared<CommLegacy>(); }

const automation::ClassInfo& CommLegacy::classInfo() const {
  // The members in the order clients know them from the type library.
  static const automation::ClassInfo info(
      "CommLegacy", {
                        method<&CommLegacy::RAW_DATA>("RAW_DATA"),
                        method<&CommLegacy::ValidateCmdLegacy>("ValidateCmdLegacy"),
                        method<&CommLegacy::FunctionInterface>("FunctionInterface"),
                    });
  return info;
}

int32_t CommLegacy::RAW_DATA(std::string HexIn, std::string& HexOut, std::string& FullSendData,
                             std::string& FullReturnData, bool WritePort) {
  FullSendData = std::move(HexIn);
  return ExecuteLegacyCommand("RawData", HexOut, FullSendData, FullReturnData, WritePort);
}

int32_t CommLegacy::ExecuteLegacyCommand(std::string CmdType, std::string& HexOut,
                                         std::string& FullSendData, std::string& FullReturnData,
                                         bool WritePort) {
  // When WritePort is False the port is never touched, and HexOut and FullReturnData keep whatever
  // the caller passed in.
  if (!WritePort) return GenericSuccessZ3R;
  const int16_t sent = SendSerial(state(), FullSendData);
  if (sent != Pass_SendSerialZ3R) return sent;
  const int16_t received = ReceiveSerialQC(state(), FullReturnData);
  if (received != Pass_ReceiveSerialz3r) return received;
  return ValidateCmdLegacy(CmdType, FullReturnData, HexOut);
}

int32_t CommLegacy::ValidateCmdLegacy(std::string& /*CmdType*/, std::string& HexIn,
                                      std::string& HexOut) {
  if (HexIn.empty()) {
    HexOut.clear();
    return Fail_ValidateCmdZ3R;
  }
  HexOut = HexIn;
  return TCSuccess_DataZ3R;
}

int16_t CommLegacy::FunctionInterface(std::string& Cmd, std::string& HexIn, std::string& HexOut,
                                      std::string& FullSendData, std::string& FullReturnData,
                                      bool& WritePort) {
  // The five values are copied into variants so that invoke can write through them. Afterwards all
  // five are copied back, even those the called member did not change.
  std::array<automation::Variant, 5> args{
      automation::Variant(HexIn), automation::Variant(HexOut), automation::Variant(FullSendData),
      automation::Variant(FullReturnData), automation::Variant::boolean(WritePort)};
  const automation::Variant result = automation::invoke(*this, Cmd, args);
  HexIn = automation::toText(args[0]);
  HexOut = automation::toText(args[1]);
  FullSendData = automation::toText(args[2]);
  FullReturnData = automation::toText(args[3]);
  WritePort = automation::toBool(args[4]);
  // The member's result is narrowed to 16 bits, so RAW_DATA's int32 status comes back here as an
  // int16.
  return automation::toInt16(result);
}

}  // namespace talvix
