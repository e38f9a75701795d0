/*
 * Tests the conversion rules with tables of inputs and expected results. They cover half-even
 * rounding, narrowing with Overflow, parsing text, text forms, truth values and standard error
 * descriptions. Error numbers are compared as plain ints, with 0 meaning none.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "corvel/testing/automation_error.h"

using corvel::testing::automationErrorOf;

namespace automation = corvel::automation;
using automation::Variant;

TEST(RoundHalfEven, TiesGoToTheEvenNeighbour) {
  struct Case {
    double in, out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-0.5, 0}, {-1.5, -2}, {-2.5, -2},
               {2.4999, 2}, {2.5001, 3}, {-2.6, -3}, {7.0, 7}};
  // Negative ties also go to the even neighbour, so -2.5 gives -2 rather than -3.
  for (const auto& c : cases) EXPECT_EQ(automation::roundHalfEven(c.in), c.out) << c.in;
}

TEST(VariantConversion, ToInt16FollowsRoundingRangeAndTypeRules) {
  struct Case {
    Variant in;
    int16_t out;
    int error;
  } cases[] = {
      {Variant(), 0, 0},
      {Variant(int16_t{-7}), -7, 0},
      {Variant(int32_t{32767}), 32767, 0},
      {Variant(int32_t{32768}), 0, 6},
      {Variant(-32768.4), -32768, 0},
      {Variant(-32768.6), 0, 6},
      {Variant(2.5), 2, 0},
      {Variant(3.5f), 4, 0},
      {Variant::boolean(true), -1, 0},
      {Variant::boolean(false), 0, 0},
      {Variant("  12 "), 12, 0},
      {Variant("1.5"), 2, 0},
      {Variant("&H10"), 16, 0},
      {Variant("&HFFFF"), -1, 0},
      {Variant("&O17"), 15, 0},
      {Variant("1e3"), 1000, 0},
      {Variant("True"), -1, 0},
      {Variant(""), 0, 13},
      {Variant("12abc"), 0, 13},
      {Variant("0x10"), 0, 13},
      {Variant("inf"), 0, 13},
      {Variant("nan"), 0, 13},
      {Variant("99999"), 0, 6},
      {Variant::missing(), 0, 13},
  };
  // "&HFFFF" gives -1 because it fits 16 bits; empty text, trailing letters, "0x10", "inf" and
  // "nan" all give 13, while "99999" parses but overflows with 6.
  for (const auto& c : cases) {
    int16_t got = 0;
    int error = automationErrorOf([&] { got = automation::toInt16(c.in); });
    // toText raises on a missing value, so a placeholder text is printed for it.
    EXPECT_EQ(error, c.error) << automation::toText(c.in.isMissing() ? Variant("<missing>") : c.in);
    if (c.error == 0) {
      EXPECT_EQ(got, c.out) << automation::toText(c.in);
    }
  }
}

TEST(VariantConversion, ToInt32AndSingleRanges) {
  EXPECT_EQ(automation::toInt32(Variant(2147483647.0)), 2147483647);
  EXPECT_EQ(automationErrorOf([] { automation::toInt32(Variant(2147483647.5)); }), 6);
  // Written as -2147483647 - 1 to stay an int, since the literal 2147483648 does not fit one.
  EXPECT_EQ(automation::toInt32(Variant("-2147483648")), -2147483647 - 1);
  EXPECT_EQ(automation::toInt32(Variant("&HFFFFFFFF")), -1);
  // Just above 0xFFFF, a literal is no longer read as 16 bits.
  EXPECT_EQ(automation::toInt32(Variant("&H10000")), 65536);
  EXPECT_EQ(automationErrorOf([] { automation::toSingle(Variant(1e39)); }), 6);
  EXPECT_FLOAT_EQ(automation::toSingle(Variant("0.25")), 0.25f);
  // A decimal too large for double overflows rather than mismatching.
  EXPECT_EQ(automationErrorOf([] { automation::toDouble(Variant("1e999")); }), 6);
}

TEST(VariantConversion, ToTextWritesNumbersAsTheLanguageDoes) {
  struct Case {
    Variant in;
    const char* out;
  } cases[] = {
      {Variant(), ""},
      {Variant(int16_t{-12}), "-12"},
      {Variant(int32_t{70000}), "70000"},
      {Variant(0.5f), "0.5"},
      {Variant(1.0f / 3.0f), "0.3333333"},
      {Variant(0.0001f), "0.0001"},
      {Variant(0.00001f), "1E-05"},
      {Variant(12345678.0f), "1.234568E+07"},
      {Variant(15.0f), "15"},
      {Variant(0.0), "0"},
      {Variant(1.0 / 3.0), "0.333333333333333"},
      {Variant(-2.5), "-2.5"},
      {Variant::boolean(true), "True"},
      {Variant::boolean(false), "False"},
      {Variant("as is"), "as is"},
  };
  // Floats keep 7 significant digits and doubles 15, and very small or large floats switch to
  // exponent form.
  for (const auto& c : cases) EXPECT_EQ(automation::toText(c.in), c.out);
  EXPECT_EQ(automationErrorOf([] { automation::toText(Variant::missing()); }), 13);
}

TEST(VariantConversion, ToBool) {
  EXPECT_TRUE(automation::toBool(Variant(int16_t{-1})));
  EXPECT_TRUE(automation::toBool(Variant(int32_t{1})));
  EXPECT_TRUE(automation::toBool(Variant("true")));
  EXPECT_TRUE(automation::toBool(Variant(" -1 ")));
  EXPECT_FALSE(automation::toBool(Variant("False")));
  EXPECT_FALSE(automation::toBool(Variant("0")));
  EXPECT_FALSE(automation::toBool(Variant()));
  // "yes" is neither a truth word nor a number.
  EXPECT_EQ(automationErrorOf([] { automation::toBool(Variant("yes")); }), 13);
}

TEST(AutomationError, CarriesStandardDescriptions) {
  struct Case {
    int32_t number;
    const char* text;
  } cases[] = {{5, "Invalid procedure call or argument"},
               {6, "Overflow"},
               {9, "Subscript out of range"},
               {13, "Type mismatch"},
               {429, "ActiveX component can't create object"},
               {automation::err::ModuleNotFound, "The specified module could not be found."}};
  for (const auto& c : cases) {
    automation::AutomationError e(c.number);
    EXPECT_EQ(e.number(), c.number);
    EXPECT_EQ(e.description(), c.text);
  }
  // Pins the numeric value of ModuleNotFound, which creation failures return.
  EXPECT_EQ(automation::err::ModuleNotFound, -2147024770);
}
