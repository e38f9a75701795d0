/*
 * Tests that case mapping changes only 7-bit letters, that trimming removes only the characters
 * asked for, and that caseless comparison ignores only ASCII case.
 */
#include "corvel/text/ascii.h"

#include <gtest/gtest.h>

namespace corvel::text {
namespace {

TEST(AsciiText, CaseChangesOnlySevenBitLetters) {
  // Bytes above 0x7F are left as they are by both upper and lower.
  EXPECT_EQ(upper("abz-AZ 09\xc3\xa9"), "ABZ-AZ 09\xc3\xa9");
  EXPECT_EQ(lower("ABZ-az 09\xc3\x89"), "abz-az 09\xc3\x89");
  EXPECT_EQ(upper(""), "");
}

TEST(AsciiText, TrimTakesOnlyWhatItIsAsked) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  // trimSpaces removes spaces only, so the tabs inside them stay.
  EXPECT_EQ(trimSpaces(" \ta\t "), "\ta\t");
  EXPECT_EQ(trim("xxaxx", "x"), "a");
}

TEST(AsciiText, CaselessComparison) {
  EXPECT_TRUE(equalsCaseless("ZenloUSB", "ZENLOusb"));
  EXPECT_FALSE(equalsCaseless("ZENLO", "ZENLOUSB"));
  // These differ only in a non-ASCII byte, so they do not compare equal.
  EXPECT_FALSE(equalsCaseless("\xc3\xa9", "\xc3\x89"));
  EXPECT_TRUE(startsWithCaseless("Classes\\Talvix", "classes\\"));
  EXPECT_FALSE(startsWithCaseless("Cl", "Classes"));
}

}  // namespace
}  // namespace corvel::text
