// A small automation server for the registration and scripting-host tests:
// one class "AutoTest.Calculator" with by-reference and optional arguments.
#include <array>
#include <cstdint>
#include <optional>

#include "corvel/automation/server.h"

namespace {

namespace automation = corvel::automation;

// Scripts reach each method through the ClassInfo table below, by the name it is registered under;
// Add and Total share total_.
class Calculator final : public automation::Dispatch {
 public:
  static automation::Object create() { return std::make_shared<Calculator>(); }

  const automation::ClassInfo& classInfo() const override {
    // A function-local static is built once, on the first call, and every Calculator then returns
    // the same table.
    static const automation::ClassInfo info(
        "Calculator", {
                          automation::method<&Calculator::Add>("Add"),
                          automation::method<&Calculator::Swap>("Swap"),
                          automation::method<&Calculator::Greet>("Greet"),
                          automation::method<&Calculator::Total>("Total"),
                          automation::method<&Calculator::Fail>("Fail"),
                      });
    return info;
  }

  int16_t Add(int16_t a, int16_t b) {
    // The sum is formed in 64 bits, so it cannot overflow before toInt16 narrows it. For example,
    // 32767 + 1 gives 32768 here.
    int16_t r = automation::toInt16(static_cast<int64_t>(a) + b);
    total_ += r;
    return r;
  }
  // Both arguments are by reference, so the caller gets its two strings back exchanged.
  void Swap(std::string& a, std::string& b) { std::swap(a, b); }
  std::string Greet(std::string name, std::optional<std::string> greeting) {
    // When the optional argument is left out, "Hello" is used. Greet("World") gives "Hello,
    // World", and Greet("World", "Hi") gives "Hi, World".
    return greeting.value_or("Hello") + ", " + name;
  }
  int32_t Total() { return total_; }
  int32_t Fail(int32_t number) { automation::raise(number); }

 private:
  int32_t total_ = 0;
};

// The one class table, used by all three exported entries. It pairs the prog id with its factory.
const std::array<automation::ServerClass, 1> kClasses{{{"AutoTest.Calculator", &Calculator::create}}};

}  // namespace

extern "C" {
int32_t DllRegisterServer() {
  // Along with the table, this passes an address that lies inside this library.
  return automation::registerServer(kClasses, reinterpret_cast<const void*>(&DllRegisterServer));
}
int32_t DllUnregisterServer() { return automation::unregisterServer(kClasses); }
int32_t DllGetClassObject(const char* progId, automation::CreateFn* out) {
  return automation::getClassObject(kClasses, progId, out);
}
}
