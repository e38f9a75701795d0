// What a test-command receive is told about the command it waits for.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

namespace talvix {

// Whether a whole reply (hex text as the receive hands it over) may answer
// the command that was sent. A receive drops a reply it says no to and waits
// on for the next within the command's time-out; an empty filter takes
// every reply.
//
// The filter refers to the caller's callable and owns nothing: it is made
// for one receive call, from a callable that outlives that call, so that a
// command neither allocates nor copies anything to judge its replies.
// Keep it no longer than the callable it was made from.
class ReplyFilter {
 public:
  ReplyFilter() = default;

  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ReplyFilter> &&
             std::is_invocable_r_v<bool, const F&, std::string_view>)
  ReplyFilter(const F& check)  // NOLINT(google-explicit-constructor): a filter stands for it
      : object_(&check), call_([](const void* object, std::string_view reply) -> bool {
          return (*static_cast<const F*>(object))(reply);
        }) {}

  explicit operator bool() const noexcept { return call_ != nullptr; }
  bool operator()(std::string_view reply) const { return call_(object_, reply); }

 private:
  const void* object_ = nullptr;
  bool (*call_)(const void*, std::string_view) = nullptr;
};

}  // namespace talvix
