// The user manual through the program's document opener: stand-in opener
// programs that succeed, fail on standard error, are missing or keep
// running, and the main window's Help > User Manual on top of them.
#include <QAction>
#include <QTimer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "corvel/testing/scoped.h"
#include "dravik/app/main.h"
#include "window_test_support.h"

namespace dravik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct OpenerFixture {
  // An opener program: a shell script with the given body.
  std::string Opener(const std::string& body) {
    const fs::path script = folder.path() / ("opener" + std::to_string(++openers));
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  fs::path Manual() {
    const fs::path manual = folder.path() / windows::kUserManualFile;
    std::ofstream(manual) << "<html></html>";
    return manual;
  }
  corvel::testing::TempFolder folder{"dravik-opener"};
  int openers = 0;
};

TEST(DravikDocumentOpener, TheOpenersExitDecidesAndTheWindowLivesMeanwhile) {
  OpenerFixture f;
  const fs::path manual = f.Manual();
  const fs::path seen = f.folder.path() / "seen";
  // The window's timers run while the opener works.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  EXPECT_TRUE(DesktopOpener(f.Opener("sleep 0.3; echo \"$1\" > " + seen.string())).Open(manual));
  EXPECT_GE(ticks, 5);
  std::ifstream in(seen);
  std::string argument;
  std::getline(in, argument);
  EXPECT_EQ(argument, "file://" + manual.string());

  const std::string noViewer =
      f.Opener("echo 'xdg-open: no method available for opening' >&2; exit 3");
  EXPECT_FALSE(DesktopOpener(noViewer).Open(manual));
  EXPECT_FALSE(DesktopOpener(f.Opener("kill -9 $$")).Open(manual));
  EXPECT_FALSE(DesktopOpener((f.folder.path() / "no-such-opener").string()).Open(manual));
}

TEST(DravikDocumentOpener, AnOpenerThatRunsTheViewerItselfIsTakenAsOpen) {
  OpenerFixture f;
  const fs::path closed = f.folder.path() / "closed";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DesktopOpener(f.Opener("sleep 1; touch " + closed.string()), 200ms)
                  .Open(f.Manual()));
  EXPECT_FALSE(fs::exists(closed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The viewer is left running until it is closed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(closed); }, 10000));
  QTest::qWait(100);
}

TEST(DravikDocumentOpener, UserManualShowsTheBoxWhenTheOpenerFails) {
  OpenerFixture f;
  f.Manual();
  DesktopOpener failing(f.Opener("echo 'no viewer' >&2; exit 3"));
  windows::testing::ToolFixture withFailing(f.folder.path());
  // The tool again, on the program's opener.
  withFailing.ports.opener = &failing;
  withFailing.tool.emplace(withFailing.ports, windows::Pictures{});
  withFailing.main().findChild<QAction*>("mnu11UserManual")->trigger();
  ASSERT_EQ(withFailing.sink.shown.size(), 1u);
  EXPECT_EQ(withFailing.sink.shown[0].title, "ERROR");
  EXPECT_NE(withFailing.sink.shown[0].text.find("could not be opened"), std::string::npos)
      << withFailing.sink.shown[0].text;
}

}  // namespace
}  // namespace dravik::app
