// Device paths as the device seam reports them: parsing a path (class,
// instance id, product id, interface number) and the text-buffer operations
// the parsing and the USB LAN code use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvel/testing/fuzz_input.h"
#include "device/suid.h"
#include "text/text_buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const std::string mfg = input.text();
  const std::string path(input.rest());

  zenlo::SUID record;
  record.properties[zenlo::kPropMfg].Assign(mfg.c_str());
  record.path.AssignBytes(path);
  record.path.ToLower();
  record.ParseDevicePath();
  if (record.type < 0 || record.type > zenlo::SUID_TYPE_EMPTY) __builtin_trap();
  if (record.instanceId.Length() > record.path.Length()) __builtin_trap();

  zenlo::TextBuf text;
  text.AssignBytes(path);
  int32_t steps = 0;
  for (int32_t at = text.FindFirst('#'); at >= 0; at = text.FindNext('#')) {
    if (at >= text.Length() || ++steps > text.Length()) __builtin_trap();
  }
  const int32_t found = text.Find(mfg.c_str());
  if (found >= 0 && found + static_cast<int32_t>(mfg.size()) > text.Length()) __builtin_trap();
  zenlo::TextBuf copy(text);
  copy.DropFront(static_cast<int32_t>(mfg.size()));
  copy.Truncate(static_cast<int32_t>(mfg.size()) - 1);
  copy.Reverse();
  copy.Append(text);
  if (copy.Storage() && copy.Storage()[copy.Length()] != '\0') __builtin_trap();
  return 0;
}
