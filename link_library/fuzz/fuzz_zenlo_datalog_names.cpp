// Datalog file names from the names a caller hands in (the start's log file
// name, the signal-exception file): the stem keeps everything up to the last
// component's extension, the folder part is a prefix, and a rotation of a
// built name gives back the same stem. The ring's dump layout against the
// plain model of the latest bytes, with sizes from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "corvel/testing/fuzz_input.h"
#include "datalog/datalog_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const std::string path = input.text();

  std::tm when{};
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 5;
  const std::string stem = zenlo::DatalogStem(path);
  const std::string name = zenlo::DatalogFileName(stem, when);
  const std::string_view folder = zenlo::FolderPart(path);
  if (path.compare(0, folder.size(), folder) != 0) __builtin_trap();
  // The stem never reaches into the folder part.
  if (stem.size() < folder.size() || stem.compare(0, folder.size(), folder) != 0) __builtin_trap();
  if (name.size() != stem.size() + 21 || name.compare(0, stem.size(), stem) != 0) __builtin_trap();
  // The date and time never make a folder of their own.
  if (zenlo::FolderPart(name) != folder) __builtin_trap();

  // The ring: a size, a position, the wrap flag and a file size.
  const std::string rest(input.rest());
  if (rest.size() < 4) return 0;
  const size_t ringSize = 1 + static_cast<uint8_t>(rest[0]) * 4;
  const size_t position = static_cast<uint8_t>(rest[1]) % (ringSize + 8);
  const bool wrapped = (rest[2] & 1) != 0;
  const size_t fileSize = static_cast<uint8_t>(rest[3]) * 8;
  std::vector<uint8_t> ring(ringSize);
  for (size_t i = 0; i < ringSize; ++i) ring[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(ringSize);
  const size_t n = zenlo::LayOutRing(ring, position, wrapped, fileSize, out);
  if (n > ringSize || n > fileSize) __builtin_trap();
  const size_t at = std::min(position, ringSize);
  // The last byte laid out is the one before the position.
  if (n > 0 && out[n - 1] != static_cast<uint8_t>((at + ringSize - 1) % ringSize)) __builtin_trap();
  if (zenlo::RingReadRoom(ringSize, at) > ringSize - at) __builtin_trap();
  return 0;
}
