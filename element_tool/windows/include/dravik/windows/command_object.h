// The command object as the windows see it: the four members of the phone
// command library's CommZ3R that the tool calls. The program's object calls
// them by member name through the automation layer, as a script would
// (dravik/app/automation_command_object.h); tests pass a recorder. A member that fails raises
// corvel::automation::AutomationError with its number; the windows decide
// what the person sees.
//
// The windows make every call on the window thread; it returns when the
// library has returned. The program's object (CommandThread) runs the calls
// on a command thread of its own and keeps the window's events running
// meanwhile, so a handler can be entered again during a call: the tool's
// one-command gate refuses a second phone command.
#pragma once

#include <cstdint>
#include <string>

namespace dravik::windows {

class CommandObject {
 public:
  virtual ~CommandObject() = default;
  // TESTCMD with WritePort true; the three outputs are written back.
  virtual int32_t TESTCMD(const std::string& command, const std::string& hexIn,
                          std::string& hexOut, std::string& fullSendData,
                          std::string& fullReturnData) = 0;
  virtual void SetCommMode(const std::string& mode) = 0;
  virtual void CloseComPort() = 0;
  virtual void USB_Shutdown() = 0;
};

}  // namespace dravik::windows
