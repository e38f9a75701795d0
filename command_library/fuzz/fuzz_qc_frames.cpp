// The diagnostic reply check and the escape converters over arbitrary
// texts. A check returns 8 or -4, or raises the invalid-argument error only
// for a "NORMAL" reply too short to hold its FCS and flag; the converters
// undo each other on whole upper-case hex bytes and never grow a text by
// more than one escape per byte.
#include <cstdint>
#include <string>

#include "corvel/automation/error.h"
#include "corvel/testing/fuzz_input.h"
#include "qc/frames.h"
#include "state/global_module_vars.h"

namespace {

bool upperHexBytes(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  static const char* const kTypes[] = {"NORMAL", "RAW", "DIAGMODE", "normal"};
  const std::string type = kTypes[input.byte() & 3U];
  const std::string cmdCode = input.text();
  const std::string cmdData = input.text();
  const std::string reply(input.rest());

  talvix::GlobalModuleVars& state = talvix::threadState();
  std::string hexOut = "untouched";
  try {
    const int16_t r = talvix::qc::ValidateCmdQC(state, type, cmdCode, cmdData, reply, hexOut);
    fuzzing::require(r == 8 || r == -4);
    if (type == "DIAGMODE") fuzzing::require(hexOut.empty());
    if (r == 8 && type != "DIAGMODE") fuzzing::require(hexOut.size() <= reply.size());
  } catch (const corvel::automation::AutomationError& e) {
    fuzzing::require(e.number() == 5);
    fuzzing::require(type != "RAW" && type != "DIAGMODE");
    fuzzing::require(reply.size() < 2 || reply.size() <= 14);  // under 6 digits unescaped
  }

  std::string escaped, back;
  talvix::qc::Convert_To_Escape(reply, escaped);
  fuzzing::require(escaped.size() <= reply.size() * 2);
  talvix::qc::Convert_From_Escape(escaped, back);
  if (upperHexBytes(reply)) fuzzing::require(back == reply);
  talvix::qc::Convert_From_Escape(reply, back);
  fuzzing::require(back.size() <= reply.size());

  std::string fcs;
  talvix::qc::CalculateCRC(state, reply, fcs, false);
  fuzzing::require(fcs.size() == 4);
  return 0;
}
