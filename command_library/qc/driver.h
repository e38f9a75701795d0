// The diagnostic test-command driver of CommQC: TESTCMD resolves a command
// name to its opcode and command type, RunTestCmd frames, sends, receives,
// cuts and checks. Both run on the client's thread and block it for the
// whole exchange; the receives let the thread's messages run while they
// wait.
//
// Results: the TCStatusQC codes (state/status.h), -100 from TESTCMD when the
// command cannot be resolved, and a USB driver's own codes passed up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix::qc {

// The three command types and what they send.
inline constexpr std::string_view kTypeNormal = "NORMAL";
inline constexpr std::string_view kTypeRaw = "RAW";
inline constexpr std::string_view kTypeDiagMode = "DIAGMODE";

// The command type of `cmd` and `hexIn`, and the text sent unframed for the
// type "DIAGMODE" (empty for the framed types). The name "RAWDATA" wins over
// everything; "DIAGMODE" sends the opcode; data that is an AT command
// ("4154...") goes out as it is under any other name.
struct CommandKind {
  std::string type;
  std::string unframed;
};
CommandKind commandKind(std::string_view cmd, std::string_view opcode, std::string_view hexIn);

// `spyOn` is the calling object's spy switch.
int16_t TESTCMD(GlobalModuleVars& state, bool spyOn, std::string_view cmd, std::string_view hexIn,
                std::string& hexOut, std::string& fullSendData, std::string& fullReturnData,
                bool writePort);

int16_t RunTestCmd(GlobalModuleVars& state, bool spyOn, std::string_view opcode,
                   std::string_view cmdType, std::string_view hexIn, std::string& hexOut,
                   std::string& fullSendData, std::string& fullReturnData, bool writePort);

// The capture cut: from the first `echo` in `reply` through the first 7E at
// or after it, both at byte boundaries; the reply stays whole when either is
// missing.
std::string cutToEcho(std::string_view reply, std::string_view echo);

}  // namespace talvix::qc
