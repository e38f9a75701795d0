// CommZ3R members for hosts and scripting clients: Initialize, through which
// a host application sets up the transport, and the string-keyed
// FunctionInterface.
#include "classes/comm_z3r.h"
#include "function_interface/dispatcher.h"
#include "function_interface/shared_keywords.h"
#include "parent/parent_app.h"
#include "state/command_log.h"

namespace talvix {

int16_t CommZ3R::Initialize(std::string DataIn, std::string& DataOut) {
  return InitPortFromParent(state(), DataIn, DataOut, kClassTagZ3R);
}

int32_t CommZ3R::FunctionInterface(std::string StringIn, std::string& StringOut) {
  using function_interface::Arguments;
  using function_interface::KeywordOutcome;
  return function_interface::runFunctionInterface(
      state(), StringIn, StringOut, kLogZ3R,
      [this](const std::string& keyword, const Arguments& args,
             std::string& out) -> std::optional<KeywordOutcome> {
        if (auto shared = function_interface::sharedKeyword(*this, keyword, args, out)) {
          return shared;
        }
        if (keyword == "USB_FLASHFILE") {
          std::string pathFile = args.text("PathFile");
          out.clear();
          return KeywordOutcome{USB_FlashFile(std::move(pathFile)), true};
        }
        return std::nullopt;
      });
}

}  // namespace talvix
