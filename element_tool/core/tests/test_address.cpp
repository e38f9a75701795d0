#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dravik/core/address.h"
#include "dravik_test_support.h"

namespace dravik::core {
namespace {

using namespace testing;

struct BuildCase {
  const char* name;
  AddressPanel panel;
  bool cdma;
  std::optional<std::string> address;
  AddressPanel panelAfter;
};

class DravikBuildAddress : public ::testing::TestWithParam<BuildCase> {};

TEST_P(DravikBuildAddress, BuildsPadsAndWritesBack) {
  const auto& c = GetParam();
  ToolState state;
  AddressPanel panel = c.panel;
  EXPECT_EQ(BuildElementAddress(state, panel, c.cdma), c.address);
  EXPECT_EQ(panel, c.panelAfter);
  if (c.address) {
    EXPECT_EQ(state.strElementID + state.strRecordNo + state.strOffset + state.strLength,
              *c.address);
  }
}


INSTANTIATE_TEST_SUITE_P(
    Table, DravikBuildAddress,
    ::testing::Values(
        BuildCase{"HexPartsOfOneToFourDigits", Panel(H, "32", "1", "00C", "0001"), false,
                  "00320001000C0001", Panel(H, "0032", "0001", "000C", "0001")},
        BuildCase{"HexLowerCaseKept", Panel(H, "0032", "1", "c", "1"), false,
                  "00320001000c0001", Panel(H, "0032", "0001", "000c", "0001")},
        BuildCase{"HexFiveDigitIdStays", Panel(H, "1ABCD", "1", "0", "1"), false,
                  "1ABCD000100000001", Panel(H, "1ABCD", "0001", "0000", "0001")},
        BuildCase{"HexEmptyOffsetStays", Panel(H, "0032", "1", "", "1"), false,
                  "003200010001", Panel(H, "0032", "0001", "", "0001")},
        BuildCase{"CdmaFourDigitId", Panel(H, "2742", "1", "0", "1"), true,
                  "2742000100000001", Panel(H, "2742", "0001", "0000", "0001")},
        BuildCase{"CdmaShortIdUnpadded", Panel(H, "50", "1", "0", "1"), true,
                  "50000100000001", Panel(H, "50", "0001", "0000", "0001")},
        BuildCase{"DecimalBoxesKept", Panel(D, "50", "1", "12", "1"), false,
                  "00320001000C0001", Panel(D, "50", "1", "12", "1")},
        BuildCase{"DecimalCdmaIdUnpadded", Panel(D, "50", "1", "12", "1"), true,
                  "320001000C0001", Panel(D, "50", "1", "12", "1")},
        BuildCase{"DecimalLargeOffsetFiveDigits", Panel(D, "50", "1", "70000", "1"), false,
                  "00320001111700001", Panel(D, "50", "1", "70000", "1")},
        BuildCase{"DecimalErrorBoxFails", Panel(D, "50", "1", "Error", "1"), false,
                  std::nullopt, Panel(D, "50", "1", "Error", "1")},
        BuildCase{"DecimalEmptyBoxFails", Panel(D, "50", "", "12", "1"), false, std::nullopt,
                  Panel(D, "50", "", "12", "1")},
        BuildCase{"DecimalHexLettersFail", Panel(D, "50", "1", "1A", "1"), false, std::nullopt,
                  Panel(D, "50", "1", "1A", "1")},
        BuildCase{"DecimalSignFails", Panel(D, "50", "1", "+12", "1"), false, std::nullopt,
                  Panel(D, "50", "1", "+12", "1")}),
    testing::kRowName);

TEST(DravikSendAddress, SixteenHexDigitsPass) {
  ToolState state;
  AddressPanel panel = Panel(H, "32", "1", "c", "1");
  const auto send = PrepareElementAddress(state, panel, false);
  EXPECT_EQ(send.address, "00320001000c0001");
  EXPECT_FALSE(send.refusal.has_value());
}

struct RefusalCase {
  const char* name;
  AddressPanel panel;
  bool cdma;
};

class DravikSendRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DravikSendRefusal, RefusedWithErrorBox) {
  ToolState state;
  AddressPanel panel = GetParam().panel;
  const auto send = PrepareElementAddress(state, panel, GetParam().cdma);
  ASSERT_TRUE(send.refusal.has_value());
  EXPECT_EQ(send.refusal->title, "ERROR");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DravikSendRefusal,
    ::testing::Values(RefusalCase{"EmptyPart", Panel(H, "0032", "1", "", "1"), false},
                      RefusalCase{"FiveDigitId", Panel(H, "1ABCD", "1", "0", "1"), false},
                      RefusalCase{"CdmaIdBelow1000", Panel(H, "50", "1", "0", "1"), true},
                      RefusalCase{"ErrorInHexBox", Panel(H, "0032", "1", "Error", "1"), false},
                      RefusalCase{"NonHexInHexBox", Panel(H, "0032", "1", "12G", "1"), false},
                      RefusalCase{"DecimalNotANumber", Panel(D, "50", "1", "Error", "1"), false},
                      RefusalCase{"DecimalFiveHexDigits", Panel(D, "50", "1", "70000", "1"), false}),
    testing::kRowName);

TEST(DravikSendAddress, CheckAloneRefusesWrongLengthsAndNonHex) {
  EXPECT_FALSE(RefuseUnsafeAddress("00320001000C0001").has_value());
  EXPECT_TRUE(RefuseUnsafeAddress("00320001000C000").has_value());
  EXPECT_TRUE(RefuseUnsafeAddress("00320001000C00011").has_value());
  EXPECT_TRUE(RefuseUnsafeAddress("00320001000C000G").has_value());
  EXPECT_TRUE(RefuseUnsafeAddress("").has_value());
}

struct HexCase {
  const char* name;
  const char* text;
  HexValue::Kind kind;
  int32_t value;
  const char* shown;
};

class DravikHexToLong : public ::testing::TestWithParam<HexCase> {};

TEST_P(DravikHexToLong, ValueOrFailure) {
  const auto& c = GetParam();
  const HexValue v = HexToLong(c.text);
  EXPECT_EQ(v.kind, c.kind);
  if (c.kind == HexValue::Kind::Value) {
    EXPECT_EQ(v.value, c.value);
  }
  EXPECT_EQ(v.Text(), c.shown);
}

using K = HexValue::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, DravikHexToLong,
    ::testing::Values(HexCase{"Upper", "1F", K::Value, 31, "31"},
                      HexCase{"Lower", "1f", K::Value, 31, "31"},
                      HexCase{"LeadingZeros", "0012", K::Value, 18, "18"},
                      HexCase{"Empty", "", K::Value, 0, "0"},
                      HexCase{"Largest", "7FFFFFFF", K::Value, 2147483647, "2147483647"},
                      HexCase{"ZerosBeforeLargest", "00007FFFFFFF", K::Value, 2147483647,
                              "2147483647"},
                      HexCase{"Overflow", "80000000", K::Overflow, 0, "Error"},
                      HexCase{"FarOverflow", "FFFFFFFFFFFFFFFFFFFF", K::Overflow, 0, "Error"},
                      HexCase{"NonHexLast", "12G", K::Error, 0, "Error"},
                      HexCase{"NonHexFirst", "G12", K::Error, 0, "Error"},
                      HexCase{"Blank", "1 2", K::Error, 0, "Error"}),
    testing::kRowName);

TEST(DravikContainsNonHex, ChecksOnlyTheGivenLength) {
  EXPECT_EQ(ContainsNonHex(6, "09afAF"), 0);
  EXPECT_EQ(ContainsNonHex(3, "12G"), 1);
  EXPECT_EQ(ContainsNonHex(2, "12G"), 0);
  EXPECT_EQ(ContainsNonHex(10, "12"), 0);
  EXPECT_EQ(ContainsNonHex(4, "1 2 "), 1);
}

struct SetterCase {
  const char* name;
  int which;  // 0 flex bit, 1 feature state, 2 feature value
  NumberBase base;
  int32_t n;
  const char* record;
  const char* offset;
  const char* length;
  int16_t bitIndex;
};

class DravikAddressSetters : public ::testing::TestWithParam<SetterCase> {};

TEST_P(DravikAddressSetters, RecordOffsetLengthInPanelBase) {
  const auto& c = GetParam();
  ToolState state;
  state.intBitIndex = -1;
  AddressPanel panel = Panel(c.base, "ID", "x", "x", "x");
  switch (c.which) {
    case 0: SetFlexBitAddress(state, panel, c.n); break;
    case 1: SetFeatureStateAddress(panel, c.n); break;
    default: SetFeatureValueAddress(panel, c.n); break;
  }
  EXPECT_EQ(panel, Panel(c.base, "ID", c.record, c.offset, c.length));
  EXPECT_EQ(state.intBitIndex, c.bitIndex);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DravikAddressSetters,
    ::testing::Values(
        SetterCase{"FlexBit1Hex", 0, H, 1, "1", "0", "1", 0},
        SetterCase{"FlexBit8Hex", 0, H, 8, "1", "0", "1", 7},
        SetterCase{"FlexBit9Hex", 0, H, 9, "1", "1", "1", 0},
        SetterCase{"FlexBit97Hex", 0, H, 97, "1", "C", "1", 0},
        SetterCase{"FlexBit9999Hex", 0, H, 9999, "1", "4E1", "1", 6},
        SetterCase{"FlexBit9999Decimal", 0, D, 9999, "1", "1249", "1", 6},
        SetterCase{"FlexBit1Decimal", 0, D, 1, "1", "0", "1", 0},
        SetterCase{"FeatureState1Hex", 1, H, 1, "1", "0", "1", -1},
        SetterCase{"FeatureState8Hex", 1, H, 8, "1", "7", "1", -1},
        SetterCase{"FeatureState9Decimal", 1, D, 9, "1", "8", "1", -1},
        SetterCase{"FeatureState9999Hex", 1, H, 9999, "1", "270E", "1", -1},
        SetterCase{"FeatureState9999Decimal", 1, D, 9999, "1", "9998", "1", -1},
        SetterCase{"FeatureValue1Hex", 2, H, 1, "1", "0", "4", -1},
        SetterCase{"FeatureValue8Hex", 2, H, 8, "1", "1C", "4", -1},
        SetterCase{"FeatureValue9Decimal", 2, D, 9, "1", "32", "4", -1},
        SetterCase{"FeatureValue9999Hex", 2, H, 9999, "1", "9C38", "4", -1},
        SetterCase{"FeatureValue9999Decimal", 2, D, 9999, "1", "39992", "4", -1}),
    testing::kRowName);

TEST(DravikAddressSetters, FlexBitAddressBuildsPadded) {
  ToolState state;
  AddressPanel panel = Panel(H, "00F6", "0000", "0000", "0000");
  SetFlexBitAddress(state, panel, 97);
  EXPECT_EQ(BuildElementAddress(state, panel, false), "00F60001000C0001");
}

struct FlexCase {
  const char* name;
  int byteRead;
  int16_t bitIndex;
  int16_t bit;
  int16_t result;
};

class DravikComposeFlexByte : public ::testing::TestWithParam<FlexCase> {};

TEST_P(DravikComposeFlexByte, ForcesOneBitAndKeepsIt) {
  const auto& c = GetParam();
  ToolState state;
  for (size_t i = 0; i < 8; ++i) state.intFlexBits[i] = static_cast<int16_t>((c.byteRead >> i) & 1);
  state.intBitIndex = c.bitIndex;
  EXPECT_EQ(ComposeFlexByte(state, c.bit), c.result);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(state.intFlexBits[i], (c.result >> i) & 1) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DravikComposeFlexByte,
    ::testing::Values(FlexCase{"SetBit0Of84", 0x84, 0, 1, 133},
                      FlexCase{"ClearBit2Of85", 0x85, 2, 0, 129},
                      FlexCase{"SetBitAlreadySet", 0x85, 0, 1, 0x85},
                      FlexCase{"SetBit7OfZero", 0x00, 7, 1, 128},
                      FlexCase{"ClearBit7OfFF", 0xFF, 7, 0, 127}),
    testing::kRowName);

}  // namespace
}  // namespace dravik::core
