// Report descriptors as a HID device hands them over: whatever the bytes,
// the reading ends, and the lengths it gives are ones a report can have.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvel/devices/hid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto caps = corvel::devices::parseReportDescriptor(std::span<const uint8_t>(data, size));
  if (caps) {
    for (uint16_t length : {caps->inputReportByteLength, caps->outputReportByteLength,
                            caps->featureReportByteLength}) {
      // Never a report of the id byte alone: 0 (none) or more.
      if (length == 1) __builtin_trap();
    }
  }
  return 0;
}
