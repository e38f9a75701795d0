/*
 * Tests invoke against Probe, whose members, bound with method<>, take plain, reference, optional
 * and text-view parameters and return results of several types. The tests check lookup without
 * case, write-back of reference arguments, conversion of arguments and results, and the numbers
 * raised for bad calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "corvel/automation/dispatch.h"

namespace automation = corvel::automation;
using automation::Variant;

namespace {

class Probe final : public automation::Dispatch {
 public:
  const automation::ClassInfo& classInfo() const override {
    // Built once, on the first call, and shared by every Probe.
    static const automation::ClassInfo info(
        "Probe", {
                     automation::method<&Probe::Sum>("Sum"),
                     automation::method<&Probe::Fill>("Fill"),
                     automation::method<&Probe::Count>("Count"),
                     automation::method<&Probe::Describe>("Describe"),
                     automation::method<&Probe::Flag>("Flag"),
                     automation::method<&Probe::Nothing>("Nothing"),
                     automation::method<&Probe::Raw>("Raw"),
                     automation::method<&Probe::Echo>("Echo"),
                     automation::method<&Probe::Toggle>("Toggle"),
                 });
    return info;
  }
  int32_t Sum(int16_t a, int32_t b) { return a + b; }
  // out and counter are reference parameters and are written back into the caller's variants;
  // prefix is not.
  int16_t Fill(std::string prefix, std::string& out, int16_t& counter) {
    out = prefix + out;
    ++counter;
    return 1;
  }
  int16_t Count(std::optional<int16_t> skip, std::optional<std::string> what) {
    // Left-out or missing optionals arrive empty, so a call with no arguments gives 0.
    return static_cast<int16_t>(skip.value_or(0) * 10 + (what ? static_cast<int16_t>(what->size()) : int16_t{0}));
  }
  std::string Describe(float f, double d, bool b) {
    return automation::formatSingle(f) + "/" + automation::formatDouble(d) + "/" + (b ? "T" : "F");
  }
  bool Flag() { return true; }
  void Nothing() {}
  Variant Raw(Variant& v) {
    Variant before = v;
    v = Variant("changed");
    return before;
  }
  std::string Echo(std::string_view text) { return std::string(text) + "!"; }
  void Toggle(bool& flag) { flag = !flag; }
};

// Returns the number the call raised, or 0 if it succeeded.
int errorOf(automation::Dispatch& o, const char* name, std::vector<Variant> args) {
  try {
    automation::invoke(o, name, args);
  } catch (const automation::AutomationError& e) {
    return e.number();
  }
  return 0;
}

}  // namespace

TEST(Dispatch, MembersAreFoundWithoutRegardToCaseAndKeepTheirOrder) {
  Probe p;
  std::vector<Variant> args{Variant(int16_t{2}), Variant("40")};
  // "40" is converted to int32_t for b, and the result keeps Sum's return type.
  EXPECT_EQ(automation::invoke(p, "sUm", args), Variant(int32_t{42}));
  const auto& members = p.classInfo().members();
  // Members keep the order given in classInfo.
  ASSERT_EQ(members.size(), 9u);
  EXPECT_EQ(members.front().name, "Sum");
  EXPECT_EQ(members.back().name, "Toggle");
}

TEST(Dispatch, ByReferenceArgumentsAreWrittenIntoTheCallersVariants) {
  Probe p;
  std::vector<Variant> args{Variant("pre-"), Variant("fix"), Variant(int32_t{4})};
  EXPECT_EQ(automation::invoke(p, "Fill", args), Variant(int16_t{1}));
  EXPECT_EQ(args[1], Variant("pre-fix"));
  // The counter came in as Int32 4 and goes back as Int16 5, the type of the reference parameter.
  EXPECT_EQ(args[2], Variant(int16_t{5}));
  EXPECT_EQ(args[0], Variant("pre-"));  // by value: untouched

  std::vector<Variant> raw{Variant(int32_t{7})};
  EXPECT_EQ(automation::invoke(p, "Raw", raw), Variant(int32_t{7}));
  // A Variant& parameter receives the argument as it is and writes its new value back.
  EXPECT_EQ(raw[0], Variant("changed"));

  // A flag goes back as a boolean, True being -1.
  std::vector<Variant> flag{Variant::boolean(false)};
  automation::invoke(p, "Toggle", flag);
  EXPECT_EQ(flag[0], Variant::boolean(true));
  // A text viewed by the member lives for the whole call.
  std::vector<Variant> number{Variant(int32_t{12345})};
  // The Int32 12345 is turned into text for the string_view parameter.
  EXPECT_EQ(automation::invoke(p, "Echo", number), Variant("12345!"));
}

TEST(Dispatch, OptionalArgumentsMayBeLeftOutOrMissing) {
  Probe p;
  std::vector<Variant> none;
  EXPECT_EQ(automation::invoke(p, "Count", none), Variant(int16_t{0}));
  std::vector<Variant> first{Variant(int16_t{3})};
  EXPECT_EQ(automation::invoke(p, "Count", first), Variant(int16_t{30}));
  std::vector<Variant> gap{Variant::missing(), Variant("abcd")};
  // A missing first argument leaves skip empty while what still receives "abcd", whose 4
  // characters give the result.
  EXPECT_EQ(automation::invoke(p, "Count", gap), Variant(int16_t{4}));
}

TEST(Dispatch, ResultsAndArgumentsAreConverted) {
  Probe p;
  std::vector<Variant> args{Variant("0.5"), Variant(int16_t{3}), Variant(int32_t{-1})};
  // "0.5" becomes a float, Int16 3 a double written as "3", and Int32 -1 a true bool.
  EXPECT_EQ(automation::invoke(p, "Describe", args), Variant("0.5/3/T"));
  std::vector<Variant> none;
  EXPECT_EQ(automation::invoke(p, "Flag", none), Variant::boolean(true));
  // A void member returns an empty Variant.
  EXPECT_TRUE(automation::invoke(p, "Nothing", none).isEmpty());
}

TEST(Dispatch, CallErrorsCarryTheirNumbers) {
  Probe p;
  struct Case {
    const char* member;
    std::vector<Variant> args;
    int error;
  } cases[] = {
      {"NoSuchThing", {}, 438},
      {"Sum", {Variant(int16_t{1})}, 450},
      {"Sum", {Variant(int16_t{1}), Variant(int16_t{2}), Variant(int16_t{3})}, 450},
      {"Sum", {Variant::missing(), Variant(int16_t{2})}, 450},
      {"Sum", {Variant("x"), Variant(int16_t{2})}, 13},
      {"Sum", {Variant(int32_t{40000}), Variant(int16_t{2})}, 6},
  };
  // 438 is an unknown member and 450 a count outside Sum's limits, which the tests also expect for
  // a required argument passed as missing; text that is not a number gives 13, and 40000 for an
  // int16 parameter gives 6.
  for (auto& c : cases) EXPECT_EQ(errorOf(p, c.member, c.args), c.error) << c.member;
}
