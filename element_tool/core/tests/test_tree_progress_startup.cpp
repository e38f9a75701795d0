#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dravik/core/path_tree.h"
#include "dravik/core/progress.h"
#include "dravik/core/startup.h"
#include "dravik/core/waiter.h"

namespace dravik::core {
namespace {

using Node = PathTree::Node;

TEST(DravikPathTree, PhonePathGivesRootThenChildren) {
  PathTree tree;
  std::string path = "/a/b";
  AddPathToTree(tree, path);
  EXPECT_EQ(path, "/a/b/");
  EXPECT_EQ(tree.nodes(), (std::vector<Node>{{"/", "", ""}, {"//a", "/", "a"},
                                             {"//a/b", "//a", "b"}}));
}

TEST(DravikPathTree, SharedBeginningsShareNodes) {
  PathTree tree;
  for (std::string path : {"/a/b/", "/a/c", "/a/b/d", "/a/b"}) AddPathToTree(tree, path);
  EXPECT_EQ(tree.nodes(),
            (std::vector<Node>{{"/", "", ""}, {"//a", "/", "a"}, {"//a/b", "//a", "b"},
                               {"//a/c", "//a", "c"}, {"//a/b/d", "//a/b", "d"}}));
}

TEST(DravikPathTree, RelativePathAndEmptyParts) {
  PathTree tree;
  std::string path = "x//y";
  AddPathToTree(tree, path);
  EXPECT_EQ(tree.nodes(), (std::vector<Node>{{"/x", "", "x"}, {"/x/", "/x", ""},
                                             {"/x//y", "/x/", "y"}}));
}

TEST(DravikPathTree, ExistingKeyOrMissingParentChangesNothing) {
  PathTree tree;
  EXPECT_TRUE(tree.Add("/", "", ""));
  EXPECT_FALSE(tree.Add("/", "", "other"));
  EXPECT_FALSE(tree.Add("//z", "//missing", "z"));
  EXPECT_EQ(tree.nodes(), (std::vector<Node>{{"/", "", ""}}));
}

TEST(DravikPathTree, KeysAreFoundWholeNeverByTheirBeginning) {
  PathTree tree;
  for (std::string path : {"/a/bc", "/a/b"}) AddPathToTree(tree, path);
  EXPECT_EQ(tree.IndexOf("/"), std::optional<size_t>(0));
  EXPECT_EQ(tree.IndexOf("//a/bc"), std::optional<size_t>(2));
  EXPECT_EQ(tree.IndexOf("//a/b"), std::optional<size_t>(3));
  for (const char* missing : {"", "//a/", "//a/b/", "//a/bcd", "/a"}) {
    EXPECT_EQ(tree.IndexOf(missing), std::nullopt) << missing;
    EXPECT_FALSE(tree.Contains(missing)) << missing;
  }
}

TEST(DravikProgressBar, StepsSlowDownAndStop) {
  struct Step { int32_t before; int16_t step; int32_t after; };
  for (const Step s : {Step{kBarStartTwips, 20, 40}, Step{5680, 20, 5700}, Step{5690, 20, 5710},
                       Step{5710, 20, 5715}, Step{5945, 20, 5950}, Step{5949, 20, 5954},
                       Step{5950, 20, 5950}, Step{6000, 20, 6000}}) {
    EXPECT_EQ(StepProgressBar(s.before, s.step), s.after) << s.before;
  }
}

TEST(DravikProgressBar, RepeatedStepsEndInsideTheTrack) {
  int32_t width = kBarStartTwips;
  int steps = 0;
  for (int32_t next = StepProgressBar(width, 100); next != width;
       width = next, next = StepProgressBar(width, 100)) {
    ++steps;
  }
  EXPECT_GE(width, kBarFullTwips);
  EXPECT_LT(width, kTrackTwips);
  EXPECT_EQ(steps, 57 + 46);  // 20 to 5720 by 100, then 5720 to 5950 by 5
}

TEST(DravikStartupFailure, MessageChosenByErrorNumber) {
  const std::string notFound =
      "Can't find the Talvix.dll file on the system.  Program cannot continue.";
  struct Case { int32_t number; std::string text; };
  for (const auto& c : {Case{429, notFound}, Case{-2147024770, notFound},
                        Case{5, "Unknown error in finding the Talvix.dll.  Error number: 5"},
                        Case{-2147221005,
                             "Unknown error in finding the Talvix.dll.  Error number: "
                             "-2147221005"}}) {
    EXPECT_EQ(StartupFailureMessage(c.number),
              (Message{"ERROR", c.text, MessageIcon::Critical}))
        << c.number;
  }
}

TEST(DravikWaiter, PumpsUntilTheDeadlineOnTheGivenClock) {
  using Clock = PumpingWaiter::Clock;
  Clock::time_point now{};
  int pumps = 0;
  PumpingWaiter waiter([&] { ++pumps; now += std::chrono::milliseconds(100); },
                       [&] { return now; });
  waiter.WaitSeconds(1.0);
  EXPECT_EQ(pumps, 10);
  pumps = 0;
  waiter.WaitSeconds(0.0);
  EXPECT_EQ(pumps, 0);
}

}  // namespace
}  // namespace dravik::core
