// The desktop face of the libraries' notifier: their message boxes become
// non-modal Qt message boxes, and their tray icon a real system-tray icon
// with a look of our own per icon id and the menu they publish.
//
// Ownership: the notifier is held by shared pointer (the notify layer keeps
// the installed one). It owns one hidden helper object on the thread of the
// QApplication, which owns the tray icon, its menu and every open box. The
// boxes delete themselves when closed. The application's end (aboutToQuit)
// closes the boxes and removes the icon; later calls are dropped. The host
// uninstalls it (corvel::notify::install(nullptr)) and drops its reference
// before the QApplication is destroyed.
//
// Threading: it is constructed on the QApplication's thread, after the
// QApplication. Every Notifier member may then be called from any thread and
// returns at once: the work is queued onto the application's thread and runs
// when that thread next processes events. A chosen menu command reaches the
// handler on the application's thread. The last reference may be dropped on
// any thread.
//
// Without a tray: InstallDesktopNotifier() installs the Qt notifier only
// where a system tray is available and the platform shows windows (not
// "offscreen" or "minimal"); elsewhere it installs nothing, the headless
// notifier stays (boxes and tray become log lines) and it returns nullptr.
// With WithoutTray::BoxesOnly a desktop without a tray still gets Qt boxes,
// while the tray calls keep going to the notifier that was in use before
// (the headless one, which records and logs them).
//
// Install it before the link library starts (the first SetCommMode that
// binds it): the library's window keeps the notifier in use when it is made.
#pragma once

#include <QIcon>
#include <QImage>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "corvel/notify/notify.h"

class QSystemTrayIcon;

namespace dravik::app {

class NotifierBridge;
struct NotifierLink;

class QtNotifier final : public corvel::notify::Notifier {
 public:
  enum class Tray {
    System,    // the tray calls drive a QSystemTrayIcon
    Forwarded  // the tray calls go to the fallback
  };

  // At most this many of our boxes are open at once: a library that repeats
  // a message in a loop must not bury the desktop. Further messages go to
  // the fallback until boxes are closed.
  static constexpr std::size_t kMostOpenBoxes = 20;

  // Needs a QApplication; call it on the application's thread (without one
  // every call is dropped). `fallback` (default: the notifier in use when
  // this one is made, normally the headless one) serves the tray calls with
  // Tray::Forwarded and the messages beyond kMostOpenBoxes.
  explicit QtNotifier(Tray tray = Tray::System,
                      std::shared_ptr<corvel::notify::Notifier> fallback = {});
  ~QtNotifier() override;
  QtNotifier(const QtNotifier&) = delete;
  QtNotifier& operator=(const QtNotifier&) = delete;

  void showMessage(const corvel::notify::Message& message) override;
  // True once the change is queued; with Tray::Forwarded the fallback's answer.
  bool showTray(const corvel::notify::TrayIcon& icon) override;
  void removeTray() override;
  void setTrayMenu(std::vector<corvel::notify::MenuItem> menu,
                   corvel::notify::CommandHandler handler) override;

  // On the application's thread only, for the host and tests: the tray icon
  // (nullptr with Tray::Forwarded or after the application's end).
  QSystemTrayIcon* trayIcon() const;

 private:
  void post(std::function<void(NotifierBridge&)> work);

  Tray tray_;
  std::shared_ptr<corvel::notify::Notifier> fallback_;
  std::shared_ptr<NotifierLink> link_;
};

// The picture of one of the link library's tray icon ids: a phone with a
// colour and a mark of its own per id. Ids without a look of their own get
// a plain grey phone. Any thread may draw the image; the icon (several
// sizes) is made on the application's thread.
QImage TrayImage(int iconId, int size);
QIcon TrayIconOf(int iconId);

enum class WithoutTray { KeepHeadless, BoxesOnly };

// Installs a QtNotifier as the libraries' notifier where the desktop can
// show it (see above) and returns it; nullptr when it left the notifier in
// use. Call it on the QApplication's thread.
std::shared_ptr<QtNotifier> InstallDesktopNotifier(
    WithoutTray withoutTray = WithoutTray::KeepHeadless);

}  // namespace dravik::app
