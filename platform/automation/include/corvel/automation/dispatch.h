// Late binding: an object exposes its members by name through one ordered
// member table per class. Names are matched without regard to case.
//
// A member receives its arguments as a span of variants in the caller's
// order; a member that takes an argument by reference writes the new value
// into that variant, and the caller decides whether to copy it back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "corvel/automation/variant.h"

namespace corvel::automation {

class Dispatch;

struct Member {
  std::string name;
  int minArgs = 0;
  int maxArgs = 0;
  std::function<Variant(Dispatch&, std::span<Variant>)> call;
};

class ClassInfo {
 public:
  ClassInfo(std::string className, std::vector<Member> members);

  const std::string& name() const noexcept { return name_; }
  // Members in their declared order.
  const std::vector<Member>& members() const noexcept { return members_; }
  const Member* find(std::string_view memberName) const;

 private:
  std::string name_;
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t> index_;  // upper-cased name -> position
};

class Dispatch : public std::enable_shared_from_this<Dispatch> {
 public:
  virtual ~Dispatch() = default;
  virtual const ClassInfo& classInfo() const = 0;
};

// Calls a member by name. Raises 438 for an unknown member and 450 for a
// wrong number of arguments; whatever the member raises passes through.
Variant invoke(Dispatch& object, std::string_view member, std::span<Variant> args);

// ---------------------------------------------------------------------------
// Typed binding: method<&Class::Fn>("Name") builds a Member whose arguments
// are converted from the variants by the parameter types:
//   std::string_view, const std::string&  text, by value
//   std::string&                          text, by reference
//   int16_t, int32_t, float, double, bool numbers and flags, by value
//   int16_t&, int32_t&                    by reference
//   const Variant&, Variant               the raw variant
//   Variant&                              the raw variant, by reference
//   std::optional<T>                      optional (nullopt when left out)
// and whose result is converted back (void gives an empty variant).
// ---------------------------------------------------------------------------
namespace binding {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
T convertIn(const Variant& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Variant>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    static_assert(std::is_same_v<U, std::string>, "bind text arguments as std::string");
    return toText(v);
  } else if constexpr (std::is_same_v<U, int16_t>) {
    return toInt16(v);
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return toInt32(v);
  } else if constexpr (std::is_same_v<U, float>) {
    return toSingle(v);
  } else if constexpr (std::is_same_v<U, double>) {
    return toDouble(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return toBool(v);
  } else if constexpr (std::is_same_v<U, Object>) {
    if (v.type() != VarType::ObjectRef) raise(err::TypeMismatch);
    return v.object();
  } else {
    static_assert(sizeof(U) == 0, "unsupported argument type");
  }
}

inline Variant convertOut() { return Variant(); }
template <typename R>
Variant convertOut(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, bool>) {
    return Variant::boolean(r);
  } else {
    return Variant(std::forward<R>(r));
  }
}

// Holds the converted value of one argument for the duration of the call and
// writes it back when the parameter is a non-const reference. A text viewed
// by a std::string_view parameter is held as a string here, so the view
// stays valid for the whole call.
template <typename P>
struct ArgSlot {
  using Param = P;
  using Stored = std::conditional_t<std::is_same_v<std::remove_cvref_t<P>, std::string_view>,
                                    std::string, std::remove_cvref_t<P>>;
  static constexpr bool byRef =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  static constexpr bool optional = IsOptional<Stored>::value;

  Stored value;

  explicit ArgSlot(Variant* arg) : value(make(arg)) {}

  static Stored make(Variant* arg) {
    if constexpr (optional) {
      if (arg == nullptr || arg->isMissing()) return std::nullopt;
      return convertIn<typename Stored::value_type>(*arg);
    } else {
      if (arg == nullptr || arg->isMissing()) raise(err::WrongArgCount);
      return convertIn<Stored>(*arg);
    }
  }

  void writeBack(Variant* arg) {
    if constexpr (byRef) {
      // Through the result conversion, so that a flag goes back as a
      // boolean (True is -1), not as the number 1.
      if (arg != nullptr) *arg = convertOut(value);
    }
  }
};


template <typename T>
struct MethodTraits;
template <typename C, typename R, typename... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  using Args = std::tuple<A...>;
};

template <typename A>
constexpr bool isOptionalParam() {
  return IsOptional<std::remove_cvref_t<A>>::value;
}

template <auto Fn, typename C, typename R, typename... A, std::size_t... I>
Variant callWith(Dispatch& self, std::span<Variant> args, std::index_sequence<I...>) {
  auto& obj = static_cast<C&>(self);
  [[maybe_unused]] auto argAt = [&](std::size_t i) -> Variant* { return i < args.size() ? &args[i] : nullptr; };
  std::tuple<ArgSlot<A>...> slots{ArgSlot<A>(argAt(I))...};
  Variant result;
  if constexpr (std::is_void_v<R>) {
    (obj.*Fn)(std::get<I>(slots).value...);
  } else {
    result = convertOut((obj.*Fn)(std::get<I>(slots).value...));
  }
  (std::get<I>(slots).writeBack(argAt(I)), ...);
  return result;
}

template <auto Fn, typename C, typename R, typename... A>
Member makeMember(std::string name, R (C::*)(A...)) {
  constexpr int total = static_cast<int>(sizeof...(A));
  constexpr int optionalCount = (0 + ... + (isOptionalParam<A>() ? 1 : 0));
  Member m;
  m.name = std::move(name);
  m.minArgs = total - optionalCount;
  m.maxArgs = total;
  m.call = [](Dispatch& self, std::span<Variant> args) {
    return callWith<Fn, C, R, A...>(self, args, std::index_sequence_for<A...>{});
  };
  return m;
}

}  // namespace binding

template <auto Fn>
Member method(std::string name) {
  return binding::makeMember<Fn>(std::move(name), Fn);
}

}  // namespace corvel::automation
