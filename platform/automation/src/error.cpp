/*
 * Maps automation error numbers to their standard descriptions and defines the exception carrying
 * a number and a description, which raise throws.
 */
#include "corvel/automation/error.h"

namespace corvel::automation {

const char* standardDescription(int32_t number) {
  switch (number) {
    case err::InvalidCall: return "Invalid procedure call or argument";
    case err::Overflow: return "Overflow";
    case err::Subscript: return "Subscript out of range";
    case err::TypeMismatch: return "Type mismatch";
    case err::DllLoad: return "Error in loading DLL";
    case err::FileNotFound: return "File not found";
    case err::ObjectNotSet: return "Object variable or With block variable not set";
    case err::CantCreateObject: return "ActiveX component can't create object";
    case err::NoSuchMember: return "Object doesn't support this property or method";
    case err::WrongArgCount: return "Wrong number of arguments or invalid property assignment";
    case err::EntryNotFound: return "Specified DLL function not found";
    case err::ModuleNotFound: return "The specified module could not be found.";
    // Numbers without a standard text get an empty description.
    default: return "";
  }
}

// Delegates so that a number alone gets its standard description.
AutomationError::AutomationError(int32_t number)
    : AutomationError(number, standardDescription(number)) {}

// what() falls back to "Automation error" when the description is empty, while description() keeps
// the empty text as given.
AutomationError::AutomationError(int32_t number, std::string description)
    : std::runtime_error(description.empty() ? "Automation error" : description),
      number_(number),
      description_(std::move(description)) {}

void raise(int32_t number) { throw AutomationError(number); }
void raise(int32_t number, std::string description) {
  throw AutomationError(number, std::move(description));
}

}  // namespace corvel::automation
