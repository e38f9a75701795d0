/*
 * Tests QtNotifier from the outside: message boxes, the tray icon and its menu, the pictures
 * behind that icon, and what happens once the notifier or the application goes. Each fixture test
 * builds a fresh notifier in SetUp; TearDown drops it, flushes deferred deletes and expects none
 * of its boxes to stay open. Calls from other threads go through ReturnsWithoutEvents, which shows
 * they never wait on the window thread. Settle then lets the queued work run until a condition
 * holds. The tray cases go through the link library's own tray code and compare the icon with
 * TrayImage.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvel/notify/notify.h"
#include "corvel/testing/finishes_within.h"
#include "dravik/app/qt_notifier.h"
#include "dravik/testing/offscreen_app.h"
#include "windows/tray_icon.h"

namespace {

using corvel::notify::Buttons;
using corvel::notify::Icon;
using corvel::notify::MenuItem;
using corvel::notify::Message;
using dravik::app::QtNotifier;

// Bounds both the off-thread call in ReturnsWithoutEvents and each Settle, so a hang fails the
// test instead of stalling it.
constexpr int kPatienceMs = 30000;

// Call this before building any notifier: with no QCoreApplication the constructor makes no
// bridge, and every later call would be dropped.
QApplication& App() { return dravik::testing::OffscreenApp(); }

// Boxes are matched by the object name ShowMessage gives them and by visibility, so a box that is
// closed but still waiting for its deferred delete no longer counts.
std::vector<QMessageBox*> OpenBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->objectName() == QLatin1String("corvelNotifyBox") &&
        box->isVisible()) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

// Runs `call` on a thread of its own while this (the application's) thread
// processes no events: a call that waited for the window thread would never
// end. Should it hang, events are let through so the test fails instead.
bool ReturnsWithoutEvents(std::function<void()> call) {
  return corvel::testing::finishesWithin(
      std::chrono::milliseconds(kPatienceMs), [&] { std::thread(call).join(); },
      [] { QCoreApplication::processEvents(); });
}

class NotifierTest : public testing::Test {
 protected:
  // Only the bridge creates widgets; the test's own thread is the application's thread, which is
  // the thread that bridge lives on.
  void SetUp() override {
    App();
    notifier_ = std::make_shared<QtNotifier>();
  }
  // Order matters: reset runs the destructor, which either deletes the bridge directly or calls
  // deleteLater on it. Sending DeferredDelete then runs any pending delete, and the bridge's
  // Shutdown deletes its boxes before OpenBoxes is checked.
  void TearDown() override {
    notifier_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(OpenBoxes().empty()) << "the notifier's boxes go with it";
  }
  // Lets the queued calls run.
  bool Settle(const std::function<bool()>& done) { return QTest::qWaitFor(done, kPatienceMs); }

  std::shared_ptr<QtNotifier> notifier_;
};

// shownText is kept apart from message.text because FromLibrary rewrites line ends. The title is
// compared raw, since no case gives it a line end.
struct BoxCase {
  std::string name;
  Message message;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QString shownText;
};

class NotifierBox : public NotifierTest, public testing::WithParamInterface<BoxCase> {};

TEST_P(NotifierBox, ShowsNonModalOnTheWindowThread) {
  const BoxCase& c = GetParam();
  // showMessage only queues work on the bridge under the link's mutex, so it must return even
  // though no events run meanwhile.
  ASSERT_TRUE(ReturnsWithoutEvents([&] { notifier_->showMessage(c.message); }));
  ASSERT_TRUE(Settle([] { return OpenBoxes().size() == 1; }));
  QMessageBox* box = OpenBoxes().front();
  // The box is created inside Run, which the queued invoke runs on the bridge's thread, so the box
  // belongs to the application's thread.
  EXPECT_EQ(box->thread(), QApplication::instance()->thread());
  EXPECT_EQ(box->windowTitle(), QString::fromStdString(c.message.title));
  EXPECT_EQ(box->text(), c.shownText);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->icon(), c.icon);
  EXPECT_EQ(box->standardButtons(), c.buttons);
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_FALSE(box->isModal());

  // Answering closes and deletes it.
  QPointer<QMessageBox> watched(box);
  // Any standard button closes the box, and WA_DeleteOnClose turns that close into a deferred
  // delete. Deferred deletes only run when sent, hence the sendPostedEvents inside the wait.
  box->buttons().front()->click();
  EXPECT_TRUE(Settle([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return watched.isNull();
  }));
}

// In the line-end case, "\r\n" becomes "\n" first and the lone "\r" after it, giving "First
// line\nSecond line\nThird". The reverse order would leave two breaks after the first line.
// Because the text format is plain, "<b>X</b> & co" comes back from text() unchanged.
INSTANTIATE_TEST_SUITE_P(
    Boxes, NotifierBox,
    testing::Values(
        BoxCase{"PlainOk", Message("Zenlo is running.", "Zenlo"), QMessageBox::NoIcon,
                QMessageBox::Ok, "Zenlo is running."},
        BoxCase{"InformationOk", Message("Done", "Info", Icon::Information),
                QMessageBox::Information, QMessageBox::Ok, "Done"},
        BoxCase{"WarningOkCancel", Message("Careful", "Warn", Icon::Warning, Buttons::OkCancel),
                QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel, "Careful"},
        BoxCase{"ErrorIsCritical", Message("Failed", "ERROR", Icon::Error), QMessageBox::Critical,
                QMessageBox::Ok, "Failed"},
        BoxCase{"QuestionYesNo", Message("Go on?", "Ask", Icon::Question, Buttons::YesNo),
                QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, "Go on?"},
        BoxCase{"YesNoCancel", Message("Save?", "Ask", Icon::Question, Buttons::YesNoCancel),
                QMessageBox::Question, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                "Save?"},
        BoxCase{"RetryCancel", Message("Again?", "Busy", Icon::Warning, Buttons::RetryCancel),
                QMessageBox::Warning, QMessageBox::Retry | QMessageBox::Cancel, "Again?"},
        BoxCase{"WindowsLineEndsBecomeLines",
                Message("First line\r\nSecond line\rThird", "Lines", Icon::Information),
                QMessageBox::Information, QMessageBox::Ok, "First line\nSecond line\nThird"},
        BoxCase{"MarkupStaysText", Message("Device <b>X</b> & co", "Name", Icon::Information),
                QMessageBox::Information, QMessageBox::Ok, "Device <b>X</b> & co"}),
    [](const auto& p) { return p.param.name; });

// post holds the link's mutex only while queuing, so four senders racing never wait for the window
// thread. Four distinct texts show that no call was lost or doubled. The count must stay within
// kMostOpenBoxes, or the extra boxes would go to the fallback and the size check would never hold.
TEST_F(NotifierTest, BoxesFromManyThreadsAllShowAndNoneWaitsForAnother) {
  constexpr int kBoxes = 4;
  ASSERT_TRUE(ReturnsWithoutEvents([&] {
    std::vector<std::thread> senders;
    for (int i = 0; i < kBoxes; ++i) {
      senders.emplace_back(
          [this, i] { notifier_->showMessage(Message("Box " + std::to_string(i), "Many")); });
    }
    for (auto& sender : senders) sender.join();
  }));
  ASSERT_TRUE(Settle([] { return OpenBoxes().size() == kBoxes; }));
  std::set<QString> texts;
  for (QMessageBox* box : OpenBoxes()) texts.insert(box->text());
  EXPECT_EQ(texts.size(), static_cast<size_t>(kBoxes));
}

// The recorder given as fallback is also the bridge's overflow. Calls queued from one thread run
// in order, so with a limit of N the first N messages open boxes. "Again N", "Again N+1" and
// "Again N+2" go to the recorder, which is why its first message is "Again " plus the limit.
TEST_F(NotifierTest, BoxesBeyondTheLimitGoToTheFallbackUntilOneIsClosed) {
  auto recorder = std::make_shared<corvel::notify::RecordingNotifier>();
  notifier_ = std::make_shared<QtNotifier>(QtNotifier::Tray::System, recorder);
  const size_t limit = QtNotifier::kMostOpenBoxes;
  for (size_t i = 0; i < limit + 3; ++i) {
    notifier_->showMessage(Message("Again " + std::to_string(i), "Loop"));
  }
  ASSERT_TRUE(Settle([&] { return recorder->messages().size() == 3; }));
  EXPECT_EQ(OpenBoxes().size(), limit);
  EXPECT_EQ(recorder->messages().front().text, "Again " + std::to_string(limit));

  // close only hides the box. ShowMessage frees a slot only once its QPointer is null, which needs
  // the deferred delete to run first.
  OpenBoxes().front()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  notifier_->showMessage(Message("Room again", "Loop"));
  ASSERT_TRUE(Settle([] {
    for (QMessageBox* box : OpenBoxes()) {
      if (box->text() == "Room again") return true;
    }
    return false;
  }));
  // The new message took the freed slot, so the recorder still holds just the three overflowed
  // ones.
  EXPECT_EQ(recorder->messages().size(), 3u);
}

// Every tray state of the link library, driven through its own tray code.
struct TrayStateCase {
  std::string name;
  int state;
  int count;
};

class NotifierTray : public NotifierTest, public testing::WithParamInterface<TrayStateCase> {};

// QImage equality also compares formats, so the icon's picture is converted to the format
// TrayImage draws in. Asking for 32 pixels picks the 32-pixel picture TrayIconOf added, so no
// scaling enters the comparison.
bool SameImage(const QIcon& icon, int iconId) {
  return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied) ==
         dravik::app::TrayImage(iconId, 32);
}

TEST_P(NotifierTray, ShowsTheStatesLookAndTip) {
  const TrayStateCase& c = GetParam();
  zenlo::TrayIcon tray(notifier_);
  int added = 0;
  int changed = 0;
  ASSERT_TRUE(ReturnsWithoutEvents([&] {
    added = tray.Update(zenlo::kTrayAdd, 0);
    changed = tray.Update(c.state, c.count);
  }));
  EXPECT_EQ(added, 1);
  EXPECT_EQ(changed, 1);
  const auto look = zenlo::TrayLookOf(c.state);
  ASSERT_TRUE(look.has_value());
  std::string tip = look->tip;
  // Only these two states carry a count in their tip. For example, TestCommandWithCount with count
  // 3 expects the library's tip followed by " (3)".
  if (c.state == zenlo::kTrayTestCommand || c.state == zenlo::kTrayFlash) {
    tip += " (" + std::to_string(c.count) + ")";
  }
  // The bridge creates its QSystemTrayIcon in its constructor, so the pointer is there before any
  // queued call has run.
  QSystemTrayIcon* icon = notifier_->trayIcon();
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(Settle([&] { return icon->toolTip() == QString::fromStdString(tip); }))
      << icon->toolTip().toStdString();
  EXPECT_TRUE(icon->isVisible());
  EXPECT_TRUE(SameImage(icon->icon(), look->iconId));

  // Removing hides the icon; it comes back with the next add.
  EXPECT_EQ(tray.Update(zenlo::kTrayDelete, 0), 1);
  ASSERT_TRUE(Settle([&] { return !icon->isVisible(); }));
  EXPECT_EQ(tray.Update(zenlo::kTrayAdd, 0), 1);
  ASSERT_TRUE(Settle([&] { return icon->isVisible(); }));
  EXPECT_TRUE(SameImage(icon->icon(), zenlo::TrayLookOf(zenlo::kTrayAdd)->iconId));
}

INSTANTIATE_TEST_SUITE_P(
    States, NotifierTray,
    testing::Values(TrayStateCase{"Nothing", zenlo::kTrayNothing, 0},
                    TrayStateCase{"Modem", zenlo::kTrayModem, 0},
                    TrayStateCase{"MassStorage", zenlo::kTrayMassStorage, 0},
                    TrayStateCase{"TestCommandWithCount", zenlo::kTrayTestCommand, 3},
                    TrayStateCase{"TestAndDatalog", zenlo::kTrayTestAndDatalog, 0},
                    TrayStateCase{"FlashWithCount", zenlo::kTrayFlash, 2},
                    TrayStateCase{"LanConnected", zenlo::kTrayLanConnected, 0},
                    TrayStateCase{"LanDetected", zenlo::kTrayLanDetected, 0},
                    TrayStateCase{"Communicating", zenlo::kTrayCommunicating, 0},
                    TrayStateCase{"TiEtm", zenlo::kTrayTiEtm, 0},
                    TrayStateCase{"Mtp", zenlo::kTrayMtp, 0},
                    TrayStateCase{"ApFlash", zenlo::kTrayApFlash, 0},
                    TrayStateCase{"BpFlash", zenlo::kTrayBpFlash, 0},
                    TrayStateCase{"TrayCommunicating", zenlo::kTrayTrayCommunicating, 0}),
    [](const auto& p) { return p.param.name; });

// Ids come from library states 0 to 31, and the set merges states that share an id. Id 131 is
// absent from kLooks, so it gets the grey phone with a blank screen and no mark.
TEST(TrayPictures, EveryIconIdOfTheLinkLibraryLooksDifferentAtEverySize) {
  App();
  std::set<int> ids;
  for (int state = 0; state < 32; ++state) {
    if (const auto look = zenlo::TrayLookOf(state)) ids.insert(look->iconId);
  }
  ASSERT_GE(ids.size(), 2u);
  // An id the library does not use yet still gets a (plain) phone.
  const QImage unknown = dravik::app::TrayImage(131, 32);
  for (const int size : {16, 32}) {
    for (auto a = ids.begin(); a != ids.end(); ++a) {
      const QImage first = dravik::app::TrayImage(*a, size);
      // The handset spans 0.2 to 0.8 of the width and the screen covers the centre, so an opaque
      // centre pixel shows that the phone was drawn at all.
      EXPECT_NE(first.pixelColor(size / 2, size / 2).alpha(), 0) << *a << " is blank";
      if (size == 32) {
        EXPECT_NE(first, unknown) << *a;
      }
      for (auto b = std::next(a); b != ids.end(); ++b) {
        // Every pair must differ at both 16 and 32 pixels.
        EXPECT_NE(first, dravik::app::TrayImage(*b, size)) << *a << " and " << *b << " at " << size;
      }
    }
  }
  EXPECT_NE(unknown.pixelColor(16, 16).alpha(), 0);
}

// The menu the link library publishes, with a submenu, separators and checks.
std::vector<MenuItem> SampleMenu() {
  return {
      MenuItem::item(1, "&Documentation"), MenuItem::separatorItem(),
      MenuItem::submenu("Log", {MenuItem::item(2, "Enable", true), MenuItem::item(3, "Disable"),
                                MenuItem::separatorItem(), MenuItem::item(4, "Continuous", true)}),
      MenuItem::item(5, "&About")};
}

struct MenuPick {
  std::string name;
  // For example, {2, 3} goes into Log and picks Continuous, counting past that separator.
  std::vector<int> path;  // action index in the menu, then in its submenu
  int command;
  bool checked;
};

class NotifierMenu : public NotifierTest, public testing::WithParamInterface<MenuPick> {};

TEST_P(NotifierMenu, PickCallsTheHandlerWithItsCommandOnTheWindowThread) {
  const MenuPick& c = GetParam();
  std::vector<int> picked;
  std::vector<bool> onWindowThread;
  ASSERT_TRUE(ReturnsWithoutEvents([&] {
    notifier_->setTrayMenu(SampleMenu(), [&](int command) {
      picked.push_back(command);
      onWindowThread.push_back(QThread::currentThread() == App().thread());
    });
  }));
  QSystemTrayIcon* icon = notifier_->trayIcon();
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(Settle([&] { return icon->contextMenu() != nullptr; }));

  QMenu* menu = icon->contextMenu();
  QAction* action = nullptr;
  for (const int index : c.path) {
    ASSERT_LT(index, menu->actions().size());
    action = menu->actions().at(index);
    if (action->menu() != nullptr) menu = action->menu();
  }
  ASSERT_NE(action, nullptr);
  // SetMenu makes an action checkable only when its item is checked, so unchecked items show false
  // either way.
  EXPECT_EQ(action->isChecked(), c.checked);
  // trigger emits triggered on this thread before it returns. For a checkable action Qt flips the
  // check first, and the connected lambda then puts the library's value back.
  action->trigger();
  EXPECT_EQ(picked, std::vector<int>{c.command});
  EXPECT_EQ(onWindowThread, std::vector<bool>{true});
  // The library, not the click, decides the check marks.
  EXPECT_EQ(action->isChecked(), c.checked);
}

INSTANTIATE_TEST_SUITE_P(Picks, NotifierMenu,
                         testing::Values(MenuPick{"TopLevelItem", {0}, 1, false},
                                         MenuPick{"CheckedSubmenuItem", {2, 0}, 2, true},
                                         MenuPick{"UncheckedSubmenuItem", {2, 1}, 3, false},
                                         MenuPick{"ItemAfterSubmenuSeparator", {2, 3}, 4, true},
                                         MenuPick{"LastItem", {3}, 5, false}),
                         [](const auto& p) { return p.param.name; });

TEST_F(NotifierTest, MenuKeepsTheLibrarysShape) {
  notifier_->setTrayMenu(SampleMenu(), [](int) {});
  QSystemTrayIcon* icon = notifier_->trayIcon();
  ASSERT_TRUE(Settle([&] { return icon->contextMenu() != nullptr; }));
  const QList<QAction*> top = icon->contextMenu()->actions();
  ASSERT_EQ(top.size(), 4);
  // FromLibrary leaves "&" alone, so mnemonic markers reach QAction::text as the library gave
  // them.
  EXPECT_EQ(top[0]->text(), "&Documentation");
  EXPECT_TRUE(top[1]->isSeparator());
  ASSERT_NE(top[2]->menu(), nullptr);
  EXPECT_EQ(top[2]->text(), "Log");
  const QList<QAction*> sub = top[2]->menu()->actions();
  ASSERT_EQ(sub.size(), 4);
  EXPECT_TRUE(sub[0]->isCheckable());
  EXPECT_FALSE(sub[1]->isChecked());
  EXPECT_TRUE(sub[2]->isSeparator());
  EXPECT_EQ(top[3]->text(), "&About");
}

TEST_F(NotifierTest, ANewMenuReplacesTheOldAndAClearedMenuCallsNoOne) {
  std::vector<int> first;
  std::vector<int> second;
  notifier_->setTrayMenu(SampleMenu(), [&](int command) { first.push_back(command); });
  // Both calls are queued and run in order. The second swaps handler_ and the menu, and hands the
  // old menu to deleteLater, so only "Only" can reach a handler.
  notifier_->setTrayMenu({MenuItem::item(9, "Only")},
                         [&](int command) { second.push_back(command); });
  QSystemTrayIcon* icon = notifier_->trayIcon();
  ASSERT_TRUE(Settle([&] {
    return icon->contextMenu() != nullptr && icon->contextMenu()->actions().size() == 1;
  }));
  icon->contextMenu()->actions().front()->trigger();
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<int>{9});

  // The library clears its menu when its window goes.
  QPointer<QAction> stale(icon->contextMenu()->actions().front());
  // An empty item list and an empty handler yield an empty menu and a null handler_. The stale
  // action is guarded by QPointer, and if it still lives, its lambda returns because handler_ is
  // empty.
  notifier_->setTrayMenu({}, {});
  ASSERT_TRUE(Settle([&] { return icon->contextMenu()->actions().isEmpty(); }));
  if (stale) stale->trigger();
  EXPECT_EQ(second, std::vector<int>{9});
}

TEST_F(NotifierTest, CallsAfterTheNotifierIsGoneOrTheApplicationEndsAreDropped) {
  notifier_->showMessage(Message("Before", "Queued"));
  // The destructor runs on this thread with the bridge idle, so it deletes the bridge at once. Qt
  // then discards the invoke still queued for it, and "Before" never shows.
  notifier_.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(OpenBoxes().empty());

  notifier_ = std::make_shared<QtNotifier>();
  notifier_->showMessage(Message("Open", "Shown"));
  ASSERT_TRUE(Settle([] { return OpenBoxes().size() == 1; }));
  // The application's end closes what is open and shows nothing more.
  ASSERT_TRUE(QMetaObject::invokeMethod(&App(), "aboutToQuit", Qt::DirectConnection));
  EXPECT_TRUE(OpenBoxes().empty());
  EXPECT_EQ(notifier_->trayIcon(), nullptr);
  notifier_->showMessage(Message("After", "Dropped"));
  // The bridge is still linked, so calls are still queued and showTray still returns true. Run
  // drops them because closed_ is set.
  EXPECT_TRUE(notifier_->showTray({125, "tip"}));
  QCoreApplication::processEvents();
  EXPECT_TRUE(OpenBoxes().empty());
}

TEST(DesktopNotifier, OffscreenKeepsTheHeadlessNotifier) {
  App();
  const auto before = corvel::notify::current();
  // BoxesOnly only avoids the null returned when the system has no tray. For this call to be null
  // as well, the application's platform must be one that shows no windows, and the installed
  // notifier is left as it was.
  EXPECT_EQ(dravik::app::InstallDesktopNotifier(), nullptr);
  EXPECT_EQ(dravik::app::InstallDesktopNotifier(dravik::app::WithoutTray::BoxesOnly), nullptr);
  EXPECT_EQ(corvel::notify::current(), before);
}

TEST(DesktopNotifier, ForwardedTrayKeepsTheHeadlessBehaviourWhileBoxesShow) {
  App();
  auto recorder = std::make_shared<corvel::notify::RecordingNotifier>();
  // Forwarded builds the bridge without a tray, so trayIcon is null. Tray and menu calls reach the
  // recorder synchronously, which is why they are checked without waiting.
  auto notifier = std::make_shared<QtNotifier>(QtNotifier::Tray::Forwarded, recorder);
  EXPECT_EQ(notifier->trayIcon(), nullptr);
  {
    zenlo::TrayIcon tray(notifier);
    EXPECT_EQ(tray.Update(zenlo::kTrayAdd, 0), 1);
    EXPECT_EQ(tray.Update(zenlo::kTrayModem, 0), 1);
    ASSERT_TRUE(recorder->tray().has_value());
    EXPECT_EQ(recorder->tray()->iconId, zenlo::TrayLookOf(zenlo::kTrayModem)->iconId);
    notifier->setTrayMenu({MenuItem::item(7, "Seven")}, [](int) {});
    EXPECT_EQ(recorder->trayMenu().size(), 1u);
    EXPECT_EQ(tray.Update(zenlo::kTrayDelete, 0), 1);
    EXPECT_FALSE(recorder->tray().has_value());
  }
  notifier->showMessage(Message("Boxes still show", "Forwarded"));
  ASSERT_TRUE(QTest::qWaitFor([] { return OpenBoxes().size() == 1; }, kPatienceMs));
  // Boxes still go to the bridge; the recorder sees messages only as overflow, and a single box is
  // far from the limit.
  EXPECT_TRUE(recorder->messages().empty());
  notifier.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(OpenBoxes().empty());
}

}  // namespace
