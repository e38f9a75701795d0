// Stand-in for the host ("parent") application's automation objects that
// the command library's Initialize attaches to: the utilities object (token
// look-up and spy lines) and the global storage object (driver-family
// notice), under the plain class names and the "Class" names of managed
// hosts:
//   VRN.Utilities, VRN.ClassUtilities          GetTokenValue, DisplaySerialSpyMessage
//   VRN.GlobalStorage, VRN.ClassGlobalStorage  SetVRNGlobalData
//
// Test controls (environment, read at every call):
//   VRN_HOST_LOG     file that gets one line per call: the class name, ".",
//                    the member name, then each argument after a tab
//   VRN_HOST_TOKENS  file of "Name=Value" lines: GetTokenValue answers from
//                    it first (names in any case); a name it does not hold is
//                    looked up in the caller's own key=value text, as the
//                    host does ("" when absent there too)
//   VRN_HOST_FAIL    comma-separated member names that fail with the
//                    automation error 1004 instead of doing their work
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/automation/server.h"
#include "corvel/text/ascii.h"

namespace {

namespace automation = corvel::automation;

// The error a member fails with on request (an application-defined number).
constexpr int32_t kRefused = 1004;

using corvel::text::upper;
// Spaces only: a tab belongs to the name or value.
constexpr std::string_view trim(std::string_view s) noexcept { return corvel::text::trimSpaces(s); }

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void record(const std::string& line) {
  const char* file = std::getenv("VRN_HOST_LOG");
  if (file == nullptr || *file == '\0') return;
  std::lock_guard lock(logMutex());
  std::ofstream(file, std::ios::app | std::ios::binary) << line << '\n';
}

// The value of `name` among "key=value" pieces split at `separator`.
std::optional<std::string> lookUp(std::string_view pieces, char separator, std::string_view name) {
  const std::string wanted = upper(trim(name));
  std::size_t pos = 0;
  while (pos <= pieces.size()) {
    std::size_t end = pieces.find(separator, pos);
    if (end == std::string_view::npos) end = pieces.size();
    std::string_view piece = pieces.substr(pos, end - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && upper(trim(piece.substr(0, eq))) == wanted) {
      return std::string(trim(piece.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Fails the member when the test asked for it.
void failIfAsked(std::string_view member) {
  const char* failures = std::getenv("VRN_HOST_FAIL");
  if (failures == nullptr) return;
  const std::string list = "," + std::string(failures) + ",";
  if (list.find("," + std::string(member) + ",") != std::string::npos) {
    automation::raise(kRefused, "The host refused " + std::string(member));
  }
}

std::optional<std::string> configuredToken(std::string_view name) {
  const char* file = std::getenv("VRN_HOST_TOKENS");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lookUp(table, '\n', name);
}

class Utilities final : public automation::Dispatch {
 public:
  explicit Utilities(const char* className) : className_(className) {}

  const automation::ClassInfo& classInfo() const override {
    static const automation::ClassInfo info(
        "Utilities", {
                         automation::method<&Utilities::GetTokenValue>("GetTokenValue"),
                         automation::method<&Utilities::DisplaySerialSpyMessage>(
                             "DisplaySerialSpyMessage"),
                     });
    return info;
  }

  std::string GetTokenValue(std::string text, std::string name) {
    record(className_ + ".GetTokenValue\t" + name);
    failIfAsked("GetTokenValue");
    if (auto configured = configuredToken(name)) return *configured;
    return lookUp(text, '|', name).value_or("");
  }

  void DisplaySerialSpyMessage(std::string message) {
    record(className_ + ".DisplaySerialSpyMessage\t" + message);
    failIfAsked("DisplaySerialSpyMessage");
  }

 private:
  std::string className_;
};

class GlobalStorage final : public automation::Dispatch {
 public:
  explicit GlobalStorage(const char* className) : className_(className) {}

  const automation::ClassInfo& classInfo() const override {
    static const automation::ClassInfo info(
        "GlobalStorage",
        {automation::method<&GlobalStorage::SetVRNGlobalData>("SetVRNGlobalData")});
    return info;
  }

  void SetVRNGlobalData(std::string action, std::string data) {
    record(className_ + ".SetVRNGlobalData\t" + action + "\t" + data);
    failIfAsked("SetVRNGlobalData");
  }

 private:
  std::string className_;
};

automation::Object utilities() { return std::make_shared<Utilities>("Utilities"); }
automation::Object classUtilities() { return std::make_shared<Utilities>("ClassUtilities"); }
automation::Object globalStorage() { return std::make_shared<GlobalStorage>("GlobalStorage"); }
automation::Object classGlobalStorage() {
  return std::make_shared<GlobalStorage>("ClassGlobalStorage");
}

const std::array<automation::ServerClass, 4> kClasses{{
    {"VRN.Utilities", &utilities},
    {"VRN.ClassUtilities", &classUtilities},
    {"VRN.GlobalStorage", &globalStorage},
    {"VRN.ClassGlobalStorage", &classGlobalStorage},
}};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DllRegisterServer() {
  return automation::registerServer(kClasses, reinterpret_cast<const void*>(&DllRegisterServer));
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  return automation::unregisterServer(kClasses);
}

__attribute__((visibility("default"))) int32_t DllGetClassObject(const char* progId,
                                                                  automation::CreateFn* out) {
  return automation::getClassObject(kClasses, progId, out);
}

}  // extern "C"
