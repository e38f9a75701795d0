// CommZenlo's function interface over arbitrary input texts: the key=value
// reading, the gate on a started link, the keyword dispatch and each
// keyword's argument conversions, which all run before the link library is
// called. The program folder holds no link library, so every call that gets
// that far ends in the missing-library error instead of reaching a phone.
// The first input byte says whether the link counts as started.
//
// Defined outcomes: the dispatcher's own exits with their texts, or an
// automation error of the conversions (6, 9, 13) or of the missing library
// (53), with the answer left as it was. Anything else is a fault.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "classes/comm_zenlo.h"
#include "classes/comm_zenlo_keywords.h"
#include "corvel/automation/error.h"
#include "corvel/testing/fuzz_input.h"
#include "corvel/testing/scoped.h"
#include "function_interface/dispatcher.h"
#include "state/library_paths.h"

namespace {

namespace automation = corvel::automation;
namespace fi = talvix::function_interface;

using fuzzing::require;

// A program folder of the target's own, without the link library.
struct Folder {
  Folder() {
    ::setenv("CORVEL_REGISTRY", (path / "registry.ini").c_str(), 1);
    talvix::setLibraryFolderForTesting(path);
  }
  corvel::testing::TempFolder scratch{"fuzz-zenlo-function-interface"};
  const std::filesystem::path& path = scratch.path();
};

Folder& folder() {
  static Folder f;
  return f;
}

talvix::CommZenlo& comm() {
  folder();
  static talvix::CommZenlo object;
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const bool started = (input.byte() & 1) != 0;
  const std::string text = input.text();

  talvix::CommZenlo& object = comm();
  object.state().bZenloActive = started;
  std::string out = "unset";
  try {
    const int32_t result = object.FunctionInterface(text, out);
    require(out != "unset");
    if (result == fi::kFunctionNotSpecified) require(out == fi::kFunctionNotSpecifiedText);
    // Without the library only the dispatcher's exits come back as results.
    require(result == fi::kFunctionNotSpecified || result == fi::kZenloNotStarted);
    if (result == fi::kZenloNotStarted) require(!started && out == fi::kZenloNotStartedText);
  } catch (const automation::AutomationError& e) {
    require(e.number() == automation::err::Overflow || e.number() == automation::err::Subscript ||
            e.number() == automation::err::TypeMismatch ||
            e.number() == automation::err::FileNotFound);
    require(out == "unset");
  }
  require(object.state().bZenloActive == started);
  // Logged calls append to the log; keep it from growing without end.
  std::error_code ec;
  std::filesystem::remove(folder().path / "TalvixLogZENLO.txt", ec);
  return 0;
}
