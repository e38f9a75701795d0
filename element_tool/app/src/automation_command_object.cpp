/*
 * Turns calls on an automation object into typed methods for four of its members. Each method
 * packs its arguments as Variants, calls the member by name through automation::invoke, and
 * converts any result back to the caller's types.
 */
#include "dravik/app/automation_command_object.h"

#include <array>

#include "corvel/automation/conversions.h"
#include "corvel/automation/dispatch.h"

namespace dravik::app {

namespace automation = corvel::automation;

AutomationCommandObject::AutomationCommandObject(automation::Object object)
    : object_(std::move(object)) {}

int32_t AutomationCommandObject::TESTCMD(const std::string& command, const std::string& hexIn,
                                         std::string& hexOut, std::string& fullSendData,
                                         std::string& fullReturnData) {
  // The sixth argument is always boolean true. Only entries 2 to 4 are read back after the call,
  // so the caller's three output strings get whatever the member left in them.
  std::array<automation::Variant, 6> args{
      command, hexIn, hexOut, fullSendData, fullReturnData, automation::Variant::boolean(true)};
  const automation::Variant result = automation::invoke(*object_, "TESTCMD", args);
  hexOut = automation::toText(args[2]);
  fullSendData = automation::toText(args[3]);
  fullReturnData = automation::toText(args[4]);
  return automation::toInt32(result);
}

void AutomationCommandObject::SetCommMode(const std::string& mode) {
  std::array<automation::Variant, 1> args{mode};
  automation::invoke(*object_, "SetCommMode", args);
}

void AutomationCommandObject::CloseComPort() { automation::invoke(*object_, "CloseComPort", {}); }

void AutomationCommandObject::USB_Shutdown() { automation::invoke(*object_, "USB_Shutdown", {}); }

}  // namespace dravik::app
