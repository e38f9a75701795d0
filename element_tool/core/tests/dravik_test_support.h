// Helpers of the core's tests: a sink that keeps every box, and panels
// written as one line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dravik/core/address.h"
#include "dravik/core/ports.h"

namespace dravik::core::testing {

class RecordingSink : public MessageSink {
 public:
  void Show(const Message& message) override { shown.push_back(message); }
  void Beep() override { ++beeps; }
  std::vector<Message> shown;
  int beeps = 0;
};

inline constexpr auto H = NumberBase::Hex;
inline constexpr auto D = NumberBase::Decimal;

inline AddressPanel Panel(NumberBase base, std::string id, std::string rec, std::string off,
                          std::string len) {
  return {base, std::move(id), std::move(rec), std::move(off), std::move(len)};
}

// Names each row of a table after its `name`.
inline constexpr auto kRowName = [](const auto& row) { return std::string(row.param.name); };

}  // namespace dravik::core::testing
