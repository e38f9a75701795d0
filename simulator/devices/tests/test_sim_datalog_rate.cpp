// The datalog streams' rate from the environment, for hosts that cannot set
// the backend's options themselves.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvel/sim/devices.h"
#include "corvel/testing/scoped.h"

namespace {

using corvel::testing::ScopedEnv;

// Each case sets only the rate variable and checks whether the options are accepted. Unset and
// empty both give the 65536 default, while zero, negative, non-numeric and suffixed text such as
// "100k" are refused.
TEST(SimDatalogRate, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool accepted;
    std::size_t rate;
  };
  const Case cases[] = {
      {"Unset", std::nullopt, true, 65536},
      {"Empty", std::string(""), true, 65536},
      {"Set", std::string("1048576"), true, 1048576},
      {"Zero", std::string("0"), false, 0},
      {"Negative", std::string("-5"), false, 0},
      {"NotANumber", std::string("fast"), false, 0},
      {"TrailingText", std::string("100k"), false, 0},
  };
  for (const Case& c : cases) {
    // The phones variable is cleared so that a layout left in the surrounding environment cannot
    // make the options fail for a reason other than the rate.
    ScopedEnv phones("ZENLO_SIM_PHONES", std::nullopt);
    ScopedEnv rate("ZENLO_SIM_DATALOG_RATE", c.value);
    std::string error;
    const auto o = corvel::sim::optionsFromEnvironment(&error);
    ASSERT_EQ(o.has_value(), c.accepted) << c.name;
    if (o) {
      EXPECT_EQ(o->datalogBytesPerSecond, c.rate) << c.name;
    } else {
      // A refused value must leave an error naming the variable, so a host knows which setting to
      // change.
      EXPECT_NE(error.find("ZENLO_SIM_DATALOG_RATE"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
