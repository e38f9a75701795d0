// CommLegacy: sends a caller's hex text unframed over the serial line and
// hands back whatever comes back as the reply data.
//
// Ownership: no state of its own; it uses the thread's serial line, which a
// CommZ3R or CommQC object of the same thread opens (SetupComPort or
// Initialize). It always uses the serial line, whatever transport mode the
// thread has selected.
//
// Threading: an object is used from the thread that created it.
//
// Results are TCStatusZ3R values: 1 not sent (WritePort False), -1 the port
// is not open, -2 the send failed, -3 nothing came back, -4 an empty reply,
// 8 the reply handed over. Nothing is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvel/automation/dispatch.h"
#include "state/global_module_vars.h"

namespace talvix {

class CommLegacy final : public corvel::automation::Dispatch {
 public:
  CommLegacy();
  static corvel::automation::Object create();
  const corvel::automation::ClassInfo& classInfo() const override;

  GlobalModuleVars& state() { return context_->vars; }

  // FullSendData := HexIn; HexOut and FullReturnData are written only when
  // a reply came.
  int32_t RAW_DATA(std::string HexIn, std::string& HexOut, std::string& FullSendData,
                   std::string& FullReturnData, bool WritePort);
  // HexOut := HexIn, 8; an empty HexIn gives "" and -4. CmdType is not read.
  int32_t ValidateCmdLegacy(std::string& CmdType, std::string& HexIn, std::string& HexOut);
  // Calls the member named `Cmd` (any case) with the five texts and the flag,
  // all by reference. An unknown name raises 438, a member that does not
  // take those five arguments 450; either calls nothing.
  int16_t FunctionInterface(std::string& Cmd, std::string& HexIn, std::string& HexOut,
                            std::string& FullSendData, std::string& FullReturnData,
                            bool& WritePort);

 private:
  int32_t ExecuteLegacyCommand(std::string CmdType, std::string& HexOut, std::string& FullSendData,
                               std::string& FullReturnData, bool WritePort);

  std::shared_ptr<ThreadContext> context_;
};

}  // namespace talvix
