// The automation variant: the value type of every late-bound argument and
// result. Type codes match the values that scripting hosts pass through the
// C ABI (2 = 16-bit, 3 = 32-bit, 4 = single, 5 = double, 8 = text,
// 9 = object, 10 = missing optional argument, 11 = boolean).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace corvel::automation {

class Dispatch;
using Object = std::shared_ptr<Dispatch>;

enum class VarType : int32_t {
  Empty = 0,
  Int16 = 2,
  Int32 = 3,
  Single = 4,
  Double = 5,
  Text = 8,
  ObjectRef = 9,
  Missing = 10,
  Bool = 11,
};

// Booleans are -1 (True) and 0 (False) when seen as numbers.
inline constexpr int16_t True = -1;
inline constexpr int16_t False = 0;

class Variant {
 public:
  Variant() = default;
  Variant(int16_t v) : value_(v) {}
  Variant(int32_t v) : value_(v) {}
  Variant(float v) : value_(v) {}
  Variant(double v) : value_(v) {}
  Variant(std::string v) : value_(std::move(v)) {}
  Variant(const char* v) : value_(std::string(v)) {}
  Variant(Object v) : value_(std::move(v)) {}

  static Variant boolean(bool v) {
    Variant r;
    r.value_ = BoolValue{v};
    return r;
  }
  // The placeholder for an optional argument the caller left out.
  static Variant missing() {
    Variant r;
    r.value_ = MissingValue{};
    return r;
  }

  VarType type() const noexcept;
  bool isEmpty() const noexcept { return type() == VarType::Empty; }
  bool isMissing() const noexcept { return type() == VarType::Missing; }
  bool isNumeric() const noexcept;

  // Exact accessors: valid only for the matching type().
  int16_t int16() const { return std::get<int16_t>(value_); }
  int32_t int32() const { return std::get<int32_t>(value_); }
  float single() const { return std::get<float>(value_); }
  double dbl() const { return std::get<double>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const Object& object() const { return std::get<Object>(value_); }
  bool boolValue() const { return std::get<BoolValue>(value_).v; }

  friend bool operator==(const Variant&, const Variant&) = default;

 private:
  struct BoolValue {
    bool v;
    friend bool operator==(BoolValue, BoolValue) = default;
  };
  struct MissingValue {
    friend bool operator==(MissingValue, MissingValue) = default;
  };
  std::variant<std::monostate, int16_t, int32_t, float, double, std::string, Object, MissingValue,
               BoolValue>
      value_;
};

}  // namespace corvel::automation
