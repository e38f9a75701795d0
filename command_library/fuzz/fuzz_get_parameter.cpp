// The key=value reader over arbitrary texts and keys. The subscript error
// (9) is its defined answer to an empty item or a matching item without "=";
// any other failure is a fault.
#include <cstdint>
#include <string>

#include "corvel/automation/error.h"
#include "corvel/testing/fuzz_input.h"
#include "state/routines.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  static const char* const kDelimiters[] = {"|", "|", ",", ""};
  const std::string delimiter = kDelimiters[input.byte() & 3U];
  const std::string key = input.text();
  const std::string text = input.text();

  try {
    const std::string value = talvix::GetParameter(text, key, delimiter);
    require(value.empty() || (value.front() != ' ' && value.back() != ' '));
    require(value.find('=') == std::string::npos);
    require(delimiter.empty() || value.find(delimiter) == std::string::npos);
    require(text.find(value) != std::string::npos);
  } catch (const corvel::automation::AutomationError& e) {
    require(e.number() == corvel::automation::err::Subscript);
  }
  return 0;
}
