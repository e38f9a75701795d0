// CommZ3R's function interface over arbitrary input texts: the key=value
// reading, the keyword dispatch, the argument conversions and the held-open
// log. Keywords that would reach a port, a driver library or the flashing
// program, and test commands that would be sent, are left out: they wait
// on transports, which is not what this target is about.
//
// Defined outcomes: a result with the answer that goes with the
// dispatcher's own codes, or an automation error of the conversions (6, 9,
// 13) or of the closed serial port (8018). Anything else is a fault.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "classes/comm_z3r.h"
#include "corvel/automation/error.h"
#include "corvel/testing/fuzz_input.h"
#include "corvel/testing/scoped.h"
#include "corvel/text/ascii.h"
#include "function_interface/dispatcher.h"
#include "state/library_paths.h"
#include "state/routines.h"

namespace {

namespace fi = talvix::function_interface;

using fuzzing::require;

// A program folder of the target's own: its log file and a small table.
struct Folder {
  Folder() {
    ::setenv("CORVEL_REGISTRY", (path / "registry.ini").c_str(), 1);
    std::ofstream(path / "CDMA.tci") << "1\tVERSION\t0x_0001_\n1\tRDELEM\t0x_0020_\n"
                                     << "1\tAT_MODE\t0x_41540D_\n";
    talvix::setLibraryFolderForTesting(path);
  }
  corvel::testing::TempFolder scratch{"fuzz-function-interface"};
  const std::filesystem::path& path = scratch.path();
};

Folder& folder() {
  static Folder f;
  return f;
}

talvix::CommZ3R& comm() {
  folder();
  static talvix::CommZ3R object;
  return object;
}

bool reachesATransport(const std::string& keyword) {
  static const char* const kTransportKeywords[] = {
      "SETUPCOMPORT", "CLOSECOMPORT",   "TOGGLEDTRLINE", "SETCOMMMODE",
      "PORT_POLLING", "USB_SETUPMODEM", "USB_FLASHFILE", "USB_GETINTERFACEHANDLE",
  };
  for (const char* k : kTransportKeywords) {
    if (keyword == k) return true;
  }
  return false;
}

// The value the dispatcher will read for `key`; "" when reading it fails,
// which makes the dispatcher fail on the same item before it acts.
std::string valueOf(const std::string& text, const char* key) {
  try {
    return corvel::text::upper(talvix::GetParameter(text, key, "|"));
  } catch (const corvel::automation::AutomationError&) {
    return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const std::string text = input.text();

  const std::string keyword = valueOf(text, "Function");
  if (reachesATransport(keyword)) return 0;
  if (keyword == "TESTCMD" && valueOf(text, "WritePort") == "TRUE") return 0;

  talvix::CommZ3R& object = comm();
  std::string out = "unset";
  try {
    const int32_t result = object.FunctionInterface(text, out);
    require(out != "unset");
    if (result == fi::kFunctionNotSpecified) require(out == fi::kFunctionNotSpecifiedText);
    if (result == fi::kUnknownFunction) require(out == fi::kUnknownFunctionText);
    if (result == fi::kCmdNotSpecified) require(out == fi::kCmdNotSpecifiedText);
    if (result == fi::kWritePortNotSpecified) require(out == fi::kWritePortNotSpecifiedText);
    if (keyword == "TESTCMD" && result != fi::kCmdNotSpecified &&
        result != fi::kWritePortNotSpecified) {
      require(out.rfind("Cmd=", 0) == 0);
    }
  } catch (const corvel::automation::AutomationError& e) {
    require(e.number() == corvel::automation::err::Overflow ||
            e.number() == corvel::automation::err::Subscript ||
            e.number() == corvel::automation::err::TypeMismatch || e.number() == 8018);
    require(out == "unset");
  }
  // Logged calls append to the log; keep it from growing without end.
  std::error_code ec;
  std::filesystem::remove(folder().path / "TalvixLogZ3R.txt", ec);
  return 0;
}
