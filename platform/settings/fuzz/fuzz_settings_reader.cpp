// The settings reader over arbitrary file contents: sections, keys, values,
// comments, line ends and stray bytes, read through every query, then one
// write and a read-back.
//
// Input: a section name, a key (each up to a NUL byte), then the file.
//
// Defined outcomes: a key that get() finds is among keys() of its section,
// and a value written with set() is read back as written (with line breaks
// made spaces, and as the reader trims it). Anything else is a fault.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvel/settings/settings.h"
#include "corvel/testing/fuzz_input.h"
#include "corvel/testing/scoped.h"
#include "corvel/text/ascii.h"

namespace {

using fuzzing::require;

// Every input rewrites the file, and a set() replaces it by rename: on a
// disk each of those waits for the disk, and the run does little else. The
// file lies in memory wherever the system offers a memory file system.
std::filesystem::path memoryOrTempFolder() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

const std::filesystem::path& folder() {
  static corvel::testing::TempFolder scratch{"fuzz-settings-reader", memoryOrTempFolder()};
  return scratch.path();
}

// A name the file format can hold: no line break, no bracket or '=', not
// starting a comment, and no spaces around it to be trimmed.
bool plainName(const std::string& name) {
  if (name.empty() || name.front() == ';' || name.front() == '#' || name.front() == '[')
    return false;
  if (corvel::text::trim(name) != name) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '\n' || c == '\r' || c == '[' || c == ']' || c == '=' || c == '\0';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input input(data, size);
  const std::string section = input.text();
  const std::string key = input.text();
  const std::filesystem::path file = folder() / "registry.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << input.rest();
  }

  corvel::settings::IniFile ini(file);
  const auto value = ini.get(section, key);
  const auto keys = ini.keys(section);
  if (value) {
    const std::string wanted = corvel::text::upper(key);
    require(std::any_of(keys.begin(), keys.end(),
                        [&](const std::string& k) { return corvel::text::upper(k) == wanted; }));
  }
  ini.getInt(section, key, 7);
  ini.sections();

  if (plainName(section) && plainName(key)) {
    ini.set(section, key, "written value");
    require(ini.get(section, key) == std::string("written value"));
    ini.remove(section, key);
  }
  return 0;
}
