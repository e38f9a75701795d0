#include <gtest/gtest.h>

#include <string>

#include "dravik/core/number_base.h"
#include "dravik_test_support.h"

namespace dravik::core {
namespace {

using namespace testing;


struct ToDecimalCase {
  const char* name;
  AddressPanel before;
  AddressPanel after;
};

class DravikSwitchToDecimal : public ::testing::TestWithParam<ToDecimalCase> {};

TEST_P(DravikSwitchToDecimal, BoxesBecomeDecimal) {
  AddressPanel panel = GetParam().before;
  SwitchToDecimal(panel);
  EXPECT_EQ(panel, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DravikSwitchToDecimal,
    ::testing::Values(
        ToDecimalCase{"PaddedBoxes", Panel(H, "0000", "0001", "000C", "0001"),
                      Panel(D, "0", "1", "12", "1")},
        ToDecimalCase{"LowerCaseOffset", Panel(H, "0032", "0001", "c", "0001"),
                      Panel(D, "50", "1", "12", "1")},
        ToDecimalCase{"EmptyAndZerosReadZero", Panel(H, "", "00000", "0", "00"),
                      Panel(D, "0", "0", "0", "0")},
        ToDecimalCase{"NonHexShowsError", Panel(H, "0032", "0001", "12G", "0001"),
                      Panel(D, "50", "1", "Error", "1")},
        ToDecimalCase{"FiveDigitId", Panel(H, "1ABCD", "0001", "0000", "0001"),
                      Panel(D, "109517", "1", "0", "1")},
        ToDecimalCase{"AlreadyDecimalUnchanged", Panel(D, "50", "1", "c", "1"),
                      Panel(D, "50", "1", "c", "1")}),
    testing::kRowName);

struct ToHexCase {
  const char* name;
  AddressPanel before;
  bool cdma;
  AddressPanel after;
};

class DravikSwitchToHex : public ::testing::TestWithParam<ToHexCase> {};

TEST_P(DravikSwitchToHex, BoxesBecomePaddedHex) {
  ToolState state;
  AddressPanel panel = GetParam().before;
  EXPECT_FALSE(SwitchToHex(state, panel, GetParam().cdma).has_value());
  EXPECT_EQ(panel, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DravikSwitchToHex,
    ::testing::Values(
        ToHexCase{"Plain", Panel(D, "50", "1", "12", "1"), false,
                  Panel(H, "0032", "0001", "000C", "0001")},
        ToHexCase{"CdmaIdUnpadded", Panel(D, "50", "1", "12", "1"), true,
                  Panel(H, "32", "0001", "000C", "0001")},
        ToHexCase{"CdmaZeroIdStillFourZeros", Panel(D, "0", "1", "12", "1"), true,
                  Panel(H, "0000", "0001", "000C", "0001")},
        ToHexCase{"LargeOffsetKeepsFiveDigits", Panel(D, "50", "1", "70000", "1"), false,
                  Panel(H, "0032", "0001", "11170", "0001")},
        ToHexCase{"AlreadyHexUnchanged", Panel(H, "32", "1", "c", "1"), false,
                  Panel(H, "32", "1", "c", "1")}),
    testing::kRowName);

struct NotDecimalCase {
  const char* name;
  AddressPanel panel;
  const char* boxName;
};

class DravikSwitchToHexRefused : public ::testing::TestWithParam<NotDecimalCase> {};

TEST_P(DravikSwitchToHexRefused, BoxesKeptAndErrorShown) {
  ToolState state;
  AddressPanel panel = GetParam().panel;
  const auto box = SwitchToHex(state, panel, false);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->title, "ERROR");
  EXPECT_NE(box->text.find(GetParam().boxName), std::string::npos) << box->text;
  EXPECT_EQ(panel, GetParam().panel);
  EXPECT_TRUE(state.strOffset.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DravikSwitchToHexRefused,
    ::testing::Values(NotDecimalCase{"ErrorText", Panel(D, "50", "1", "Error", "1"), "Offset"},
                      NotDecimalCase{"Empty", Panel(D, "", "1", "12", "1"), "Element ID"},
                      NotDecimalCase{"HexLetters", Panel(D, "50", "1A", "12", "1"), "Record #"},
                      NotDecimalCase{"Negative", Panel(D, "50", "1", "12", "-1"), "Length"},
                      NotDecimalCase{"TooLarge", Panel(D, "50", "1", "99999999999", "1"),
                                     "Offset"}),
    testing::kRowName);

}  // namespace
}  // namespace dravik::core
