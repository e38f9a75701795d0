// The program's start, in-process: against the real program folder and the
// simulated phone, and against a copy of the folder without the command
// library.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvel/notify/notify.h"
#include "corvel/testing/scoped.h"
#include "corvel/settings/settings.h"
#include "dravik/app/files_folder.h"
#include "dravik/app/main.h"
#include "dravik/core/startup.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/form12.h"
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

TEST(DravikStart, NamesTheProgramItsOrganisationAndItsIcon) {
  StartFixture f(CORVEL_BIN_DIR);
  f.options.started = [&](windows::Tool& tool) {
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "dravik");
    EXPECT_EQ(QCoreApplication::organizationName().toStdString(), "Corvel");
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    // Every window shows it, the main window's title bar first.
    EXPECT_FALSE(tool.main().windowIcon().isNull());
    EXPECT_FALSE(tool.main().windowIcon().availableSizes().isEmpty());
    tool.main().close();
  };
  EXPECT_EQ(f.Run(), 0);
}

// A flex table and no flex bit number: the main window's read is refused
// with a box; an empty search in the element list is refused with one too.
void ClickThroughTwoRefusals(windows::Tool& tool) {
  tool.main().findChild<QPushButton*>("cmd11Rdelem")->click();
  tool.main().findChild<QPushButton*>("cmd113GAll")->click();
  windows::Form12& list = tool.elementList();
  auto* search = list.findChild<QLineEdit*>("txtsearch");
  search->setText("x");
  search->clear();
  list.findChild<QPushButton*>("Bsearch")->click();
  list.findChild<QPushButton*>("cmd12Back")->click();
  tool.main().close();
}

// The program's message boxes sit on the window whose handler shows them:
// the main window's refusals on it, the element list's on the list.
TEST(DravikStart, BoxesBelongToTheWindowThatOpensThem) {
  StartFixture f(CORVEL_BIN_DIR);
  QtMessageSink boxes;
  f.options.sink = &boxes;
  std::vector<std::pair<std::string, const QWidget*>> seen;
  QTimer closer;
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen.emplace_back(box->text().toStdString(), box->parentWidget());
      box->accept();
    }
  });
  closer.start();
  const QWidget* mainWindow = nullptr;
  const QWidget* listWindow = nullptr;
  f.options.started = [&](windows::Tool& tool) {
    mainWindow = &tool.main();
    listWindow = &tool.elementList();
    // The person's clicks come once the program runs its events.
    QTimer::singleShot(0, [&tool] { ClickThroughTwoRefusals(tool); });
  };
  EXPECT_EQ(f.Run(), 0);
  closer.stop();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "Enter Flex Bit No.");
  EXPECT_EQ(seen[0].second, mainWindow);
  EXPECT_EQ(seen[1].first, "Please enter a string to search");
  EXPECT_EQ(seen[1].second, listWindow);
}

TEST(DravikFilesFolder, FsFilesInTheProgramFolderUnlessTheSettingNamesAnother) {
  corvel::testing::TempFolder registryFolder;
  corvel::testing::ScopedEnv registry{"CORVEL_REGISTRY",
                                      (registryFolder.path() / "registry.ini").string()};
  const fs::path program = "/opt/dravik";
  EXPECT_EQ(FilesFolderSetting(program), program / "FS_Files");
  corvel::settings::registry().set("ElementTool", "FilesFolder", "/srv/phone-files");
  // Read at each call: a setting changed while the tool runs counts.
  EXPECT_EQ(FilesFolderSetting(program), fs::path("/srv/phone-files"));
  corvel::settings::registry().set("ElementTool", "FilesFolder", "");
  EXPECT_EQ(FilesFolderSetting(program), program / "FS_Files");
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
