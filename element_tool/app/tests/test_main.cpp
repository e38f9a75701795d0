// The program's start, in-process: against the real program folder and the
// simulated phone, and against a copy of the folder without the command
// library.
#include <QPushButton>
#include <gtest/gtest.h>

#include <filesystem>

#include "corvel/notify/notify.h"
#include "corvel/testing/scoped.h"
#include "dravik/app/main.h"
#include "dravik/core/startup.h"
#include "dravik/windows/form11.h"
#include "window_test_support.h"

namespace dravik::app {
namespace {

namespace fs = std::filesystem;
using windows::testing::NotingWaiter;
using windows::testing::RecordingOpener;
using windows::testing::RecordingSink;

struct StartFixture {
  explicit StartFixture(fs::path folder) {
    options.programFolder = std::move(folder);
    options.sink = &sink;
    options.waiter = &waiter;
    options.opener = &opener;
  }
  int Run() { return Main(*qApp, options); }

  corvel::testing::TempFolder registryFolder;
  corvel::testing::ScopedEnv registry{"CORVEL_REGISTRY",
                                     (registryFolder.path() / "registry.ini").string()};
  corvel::testing::ScopedEnv backend{"ZENLO_DEVICE_BACKEND", "simulated"};
  RecordingSink sink;
  NotingWaiter waiter;
  RecordingOpener opener;
  StartOptions options;
};

TEST(DravikStart, OnTheSimulatedPhoneTheMainWindowComesUpOnTheLinkDriverAndEndsCleanly) {
  StartFixture f(CORVEL_BIN_DIR);
  auto notifier = std::make_shared<corvel::notify::RecordingNotifier>();
  corvel::notify::install(notifier);
  bool started = false;
  f.options.started = [&](windows::Tool& tool) {
    started = true;
    windows::Form11& main = tool.main();
    EXPECT_TRUE(main.isVisible());
    EXPECT_EQ(windows::ToStd(main.findChild<QLineEdit*>("txtMode")->text()), "ZENLO USB");
    EXPECT_TRUE(main.findChild<QPushButton*>("cmd11Rdelem")->isEnabled());
    // The link library came up on the simulated phone: its tray shows it.
    EXPECT_TRUE(notifier->tray().has_value());
    main.close();
  };
  EXPECT_EQ(f.Run(), 0);
  EXPECT_TRUE(started);
  EXPECT_TRUE(f.sink.shown.empty());
  EXPECT_EQ(f.waiter.waits, (std::vector<double>{1.0}));
  EXPECT_FALSE(notifier->trayHistory().empty());
  // Closing shut the driver down: its tray icon is gone.
  EXPECT_FALSE(notifier->tray().has_value());
  corvel::notify::install(nullptr);
}

TEST(DravikStart, WithoutTheCommandLibraryTheFirstMessageShowsAndNoWindow) {
  corvel::testing::TempFolder copy("dravik-folder");
  for (const auto& entry : fs::directory_iterator(CORVEL_BIN_DIR)) {
    if (entry.is_regular_file() && entry.path().filename() != "libTalvix.so") {
      fs::copy_file(entry.path(), copy.path() / entry.path().filename());
      fs::permissions(copy.path() / entry.path().filename(), entry.status().permissions());
    }
  }
  StartFixture f(copy.path());
  bool started = false;
  f.options.started = [&](windows::Tool&) { started = true; };
  EXPECT_EQ(f.Run(), 1);
  EXPECT_FALSE(started);
  ASSERT_EQ(f.sink.shown.size(), 1u);
  EXPECT_EQ(f.sink.shown[0], core::StartupFailureMessage(core::kErrorCannotCreateObject));
  EXPECT_EQ(f.sink.shown[0].text,
            "Can't find the Talvix.dll file on the system.  Program cannot continue.");
  EXPECT_TRUE(f.waiter.waits.empty());
}

}  // namespace
}  // namespace dravik::app
