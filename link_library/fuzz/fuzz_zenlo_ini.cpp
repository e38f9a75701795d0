// "Zenlo.ini" as any file may hold it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "instance/zenlo_ini.h"

// Parses any bytes as the ini text and traps when a parsed field leaves its range: logger mode
// 0-9, ring and datalog sizes not negative, and a modem switch only ever zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zenlo::ZenloIni ini =
      zenlo::ParseZenloIni(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ini.loggerMode && (*ini.loggerMode < 0 || *ini.loggerMode > 9)) __builtin_trap();
  if (ini.ringSize && *ini.ringSize < 0) __builtin_trap();
  if (ini.datalogFileSize && *ini.datalogFileSize < 0) __builtin_trap();
  if (ini.modemSwitch && *ini.modemSwitch != 0) __builtin_trap();
  return 0;
}
