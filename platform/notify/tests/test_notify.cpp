/*
 * Checks the headless notifier's log lines and records, menu commands reaching the installed
 * recorder, concurrent callers, and the kKept limit on kept entries.
 */
#include <gtest/gtest.h>

#include <thread>

#include "corvel/notify/notify.h"

using namespace corvel::notify;

TEST(HeadlessNotifier, LogsOneLinePerEventAndRecords) {
  std::vector<std::string> lines;
  HeadlessNotifier headless([&](const std::string& line) { lines.push_back(line); });
  // The CR/LF runs collapse to single " | " separators, the trailing one included, as the expected
  // first line shows.
  headless.showMessage(
      {"USB CONFLICT!\r\n\r\nclose these\r\n", "WARNING", Icon::Warning, Buttons::Ok});
  EXPECT_TRUE(headless.showTray({125, "Zenlo: Test Command Interface enabled. (1)"}));
  headless.removeTray();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "message [warning] WARNING: USB CONFLICT! | close these | ");
  EXPECT_EQ(lines[1], "tray [125] Zenlo: Test Command Interface enabled. (1)");
  EXPECT_EQ(lines[2], "tray removed");
  ASSERT_EQ(headless.messages().size(), 1u);
  EXPECT_EQ(headless.messages()[0].title, "WARNING");
  EXPECT_FALSE(headless.tray().has_value());
  // The removal cleared the current icon but added nothing to the history, which still holds the
  // one change.
  EXPECT_EQ(headless.trayHistory().size(), 1u);
}

TEST(RecordingNotifier, MenuCommandsReachTheHandlerWhichMayChangeTheMenu) {
  auto recorder = std::make_shared<RecordingNotifier>();
  // Installed globally so current() and the free showMessage reach this recorder; install(nullptr)
  // at the end undoes it.
  install(recorder);
  std::vector<int> chosen;
  std::vector<MenuItem> menu = {
      MenuItem::item(40006, "Zenlo Documentation"), MenuItem::separatorItem(),
      MenuItem::submenu("Comm / Enum Log",
                        {MenuItem::item(40009, "Enable"), MenuItem::item(40010, "Disable", true)})};
  // No handler is set yet, so choose reports false and calls nothing.
  EXPECT_FALSE(recorder->choose(40009));
  current()->setTrayMenu(menu, [&](int command) {
    chosen.push_back(command);
    // A handler checks items by setting the menu again.
    auto changed = recorder->trayMenu();
    changed[2].children[0].checked = command == 40009;
    changed[2].children[1].checked = command == 40010;
    // Replacing the handler from inside the handler works because choose calls a copy without the
    // lock; the new one records commands negated.
    recorder->setTrayMenu(changed, [&](int c) { chosen.push_back(-c); });
  });
  EXPECT_TRUE(recorder->choose(40009));
  // Reaches the replacement handler, hence -40010 in the expected list.
  EXPECT_TRUE(recorder->choose(40010));
  EXPECT_EQ(chosen, (std::vector<int>{40009, -40010}));
  EXPECT_TRUE(recorder->trayMenu()[2].children[0].checked);

  showMessage({"text", "About Zenlo", Icon::Question});
  EXPECT_EQ(recorder->messages().size(), 1u);
  install(nullptr);
  EXPECT_NE(dynamic_cast<HeadlessNotifier*>(current().get()), nullptr);
}

TEST(RecordingNotifier, TakesCallsFromManyThreads) {
  RecordingNotifier recorder;
  {
    std::vector<std::jthread> threads;
    // Four threads of 100 calls each give 400 entries, below kKept, so nothing is dropped; the
    // jthreads join when the block ends.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&recorder, t] {
        for (int i = 0; i < 100; ++i) {
          recorder.showTray({t, std::to_string(i)});
          recorder.showMessage({"m", "t"});
        }
      });
    }
  }
  EXPECT_EQ(recorder.trayHistory().size(), 400u);
  EXPECT_EQ(recorder.messages().size(), 400u);
}

// The headless default records for the life of the process: it keeps the
// latest changes, not every one.
TEST(RecordingNotifier, KeepsTheLatestChangesOnly) {
  RecordingNotifier recorder;
  // kKept + 5 changes, so the oldest five (ids 0 to 4) are dropped and the history starts at 5.
  const int shown = static_cast<int>(RecordingNotifier::kKept) + 5;
  for (int i = 0; i < shown; ++i) {
    recorder.showTray({i, std::to_string(i)});
    recorder.showMessage({"m", std::to_string(i)});
  }
  const auto history = recorder.trayHistory();
  ASSERT_EQ(history.size(), RecordingNotifier::kKept);
  EXPECT_EQ(history.front().iconId, 5);
  EXPECT_EQ(history.back().iconId, shown - 1);
  EXPECT_EQ(recorder.messages().size(), RecordingNotifier::kKept);
  EXPECT_EQ(recorder.messages().back().title, std::to_string(shown - 1));
  EXPECT_EQ(recorder.tray()->iconId, shown - 1);
}
