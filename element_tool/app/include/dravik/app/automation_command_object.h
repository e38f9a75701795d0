// The command object of the program: calls the command library's CommZ3R by
// member name through the automation layer, on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "corvel/automation/variant.h"
#include "dravik/windows/command_object.h"

namespace dravik::app {

class AutomationCommandObject final : public windows::CommandObject {
 public:
  explicit AutomationCommandObject(corvel::automation::Object object);
  int32_t TESTCMD(const std::string& command, const std::string& hexIn, std::string& hexOut,
                  std::string& fullSendData, std::string& fullReturnData) override;
  void SetCommMode(const std::string& mode) override;
  void CloseComPort() override;
  void USB_Shutdown() override;

 private:
  corvel::automation::Object object_;
};

}  // namespace dravik::app
