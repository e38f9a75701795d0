// regsvr [/s] [/u] FILE
//
// Registers (or with /u unregisters) the automation classes of a server
// library by calling its DllRegisterServer (DllUnregisterServer) entry.
// /s suppresses the report on standard output; failures still go to
// standard error. Exit status: 0 done, 1 bad arguments, 3 the library does
// not load, 4 it lacks the entry point, 5 the entry point failed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>

#include "corvel/automation/server.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/text/ascii.h"

namespace {

// `letter` (lower case) after "/" or "-", in either case.
bool isSwitch(const char* arg, char letter) {
  return (arg[0] == '/' || arg[0] == '-') && corvel::text::toLower(arg[1]) == letter &&
         arg[2] == '\0';
}

int usage() {
  std::fprintf(stderr, "usage: regsvr [/s] [/u] FILE\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false;
  bool unregister = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (isSwitch(argv[i], 's')) {
      silent = true;
    } else if (isSwitch(argv[i], 'u')) {
      unregister = true;
    } else if (file == nullptr) {
      file = argv[i];
    } else {
      return usage();
    }
  }
  if (file == nullptr) return usage();

  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(file, ec);
  if (ec) path = file;

  const corvel::dynlib::Library* library = nullptr;
  try {
    library = &corvel::dynlib::load(path);
  } catch (const corvel::dynlib::LoadError& e) {
    std::fprintf(stderr, "The module \"%s\" failed to load: %s\n", file, e.what());
    return 3;
  }
  // Both entries have the same type.
  static_assert(std::is_same_v<decltype(&DllRegisterServer), decltype(&DllUnregisterServer)>);
  auto* entry = reinterpret_cast<decltype(&DllRegisterServer)>(library->findSymbol(entryName));
  if (entry == nullptr) {
    std::fprintf(stderr, "The module \"%s\" was loaded but the entry-point %s was not found.\n",
                 file, entryName);
    return 4;
  }
  int32_t hr = entry();
  if (hr != 0) {
    std::fprintf(stderr, "The module \"%s\" was loaded but the call to %s failed with error code 0x%08X.\n",
                 file, entryName, static_cast<unsigned>(hr));
    return 5;
  }
  if (!silent) std::printf("%s in %s succeeded.\n", entryName, file);
  return 0;
}
