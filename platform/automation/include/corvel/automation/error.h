// Automation errors: the number/description pair that late-bound callers see
// when a member fails with a run-time error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvel::automation {

// Run-time error numbers used across the deliverables.
namespace err {
inline constexpr int32_t InvalidCall = 5;
inline constexpr int32_t Overflow = 6;
inline constexpr int32_t Subscript = 9;
inline constexpr int32_t TypeMismatch = 13;
inline constexpr int32_t DllLoad = 48;
inline constexpr int32_t FileNotFound = 53;
inline constexpr int32_t ObjectNotSet = 91;
inline constexpr int32_t CantCreateObject = 429;
inline constexpr int32_t NoSuchMember = 438;
inline constexpr int32_t WrongArgCount = 450;
inline constexpr int32_t EntryNotFound = 453;
// HRESULT of "module not found" (Windows error 126) as the automation caller sees it.
inline constexpr int32_t ModuleNotFound = static_cast<int32_t>(0x8007007EU);
}  // namespace err

// Text that goes with a standard error number ("" for unknown numbers).
const char* standardDescription(int32_t number);

class AutomationError : public std::runtime_error {
 public:
  // Standard error with its standard description.
  explicit AutomationError(int32_t number);
  AutomationError(int32_t number, std::string description);

  int32_t number() const noexcept { return number_; }
  const std::string& description() const noexcept { return description_; }

 private:
  int32_t number_;
  std::string description_;
};

[[noreturn]] void raise(int32_t number);
[[noreturn]] void raise(int32_t number, std::string description);

}  // namespace corvel::automation
