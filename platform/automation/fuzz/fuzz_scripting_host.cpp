// The scripting-host C ABI over arbitrary calls: member names (the test
// class's own in any case, and arbitrary texts), argument counts, argument
// variants of every type a caller can make (left out, empty, numbers, flags,
// texts) and by-reference flags, against the registration tests' small
// server ("AutoTest.Calculator": numbers by value, texts by reference, an
// optional argument, any error raised on request).
//
// Input: one byte picks a member (or the next NUL-ended text is the name),
// one byte the argument count; per argument a type byte, the value's bytes
// and a by-reference byte.
//
// Defined outcomes: 0 or an error number, and a description to read (empty
// for a number without a standard text); results and arguments of a known
// type, readable as text; a failed call leaves the result untouched. Anything else is a fault (no
// C++ exception may cross the interface).
#include <stdlib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corvel/automation/scripting_host.h"
#include "corvel/settings/settings.h"
#include "corvel/testing/fuzz_input.h"
#include "corvel/testing/scoped.h"

namespace {

using fuzzing::require;

constexpr const char* kProgId = "AutoTest.Calculator";
constexpr std::array<const char*, 6> kMembers{"Add", "Swap", "Greet", "Total", "Fail", "Nope"};

// The server registered in a registry of the target's own, and one object.
struct World {
  World() {
    ::setenv("CORVEL_REGISTRY", (scratch.path() / "registry.ini").c_str(), 1);
    corvel::settings::registry().set(std::string("Classes\\") + kProgId, "InprocServer32",
                                     std::filesystem::canonical(TEST_SERVER_PATH).string());
    require(AutoCreateObject(kProgId, &object) == 0 && object != nullptr);
  }
  ~World() { AutoRelease(object); }
  corvel::testing::TempFolder scratch{"fuzz-scripting-host"};
  AutoObject* object = nullptr;
};

World& world() {
  static World w;
  return w;
}

std::string memberName(fuzzing::Input& input) {
  const uint8_t pick = input.byte();
  if (pick >= 0xF0) return input.text();
  std::string name = kMembers[pick % kMembers.size()];
  // The upper bits change the case of letters: any case names a member.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((pick >> (4 + i % 4)) & 1) {
      name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
  }
  return name;
}

uint32_t fourBytes(fuzzing::Input& input) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | input.byte();
  return v;
}

// One argument as the input describes it; nullptr for one left out.
AutoVariant* makeArgument(fuzzing::Input& input) {
  const uint8_t type = input.byte() % 8;
  if (type == 0) return nullptr;
  AutoVariant* v = AutoVariantNew();
  switch (type) {
    case 1:
      AutoVariantSetEmpty(v);
      break;
    case 2:
      AutoVariantSetInt(v, 2, static_cast<int16_t>(fourBytes(input)));
      break;
    case 3:
      AutoVariantSetInt(v, 3, static_cast<int32_t>(fourBytes(input)));
      break;
    case 4:
      AutoVariantSetInt(v, 11, static_cast<int32_t>(fourBytes(input)));
      break;
    case 5: {
      const uint32_t bits = fourBytes(input);
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      AutoVariantSetReal(v, 4, static_cast<double>(f));
      break;
    }
    case 6: {
      const uint64_t high = fourBytes(input);
      const uint64_t bits = (high << 32) | fourBytes(input);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      AutoVariantSetReal(v, 5, d);
      break;
    }
    default:
      AutoVariantSetText(v, input.text().c_str());
      break;
  }
  return v;
}

void checkVariant(AutoVariant* v) {
  if (v == nullptr) return;
  const int32_t type = AutoVariantType(v);
  require(type == 0 || type == 2 || type == 3 || type == 4 || type == 5 || type == 8 ||
          type == 10 || type == 11);
  require(AutoVariantText(v) != nullptr);
  AutoVariantInt(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  fuzzing::Input input(data, size);
  const std::string member = memberName(input);
  const int32_t argc = input.byte() % 7;
  std::vector<AutoVariant*> args;
  std::vector<int32_t> byRef;
  for (int32_t i = 0; i < argc; ++i) {
    args.push_back(makeArgument(input));
    byRef.push_back(input.byte() & 1);
  }
  AutoVariant* result = AutoVariantNew();
  const int32_t code =
      AutoInvoke(w.object, member.c_str(), argc, args.data(), byRef.data(), result);
  require(AutoLastError() != nullptr);
  // A failed call leaves the result as it was.
  if (code != 0) require(AutoVariantType(result) == 0);
  checkVariant(result);
  for (AutoVariant* a : args) {
    checkVariant(a);
    AutoVariantFree(a);
  }
  AutoVariantFree(result);
  return 0;
}
