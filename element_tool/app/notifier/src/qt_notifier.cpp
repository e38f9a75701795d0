#include "dravik/app/qt_notifier.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QThread>
#include <map>
#include <mutex>
#include <utility>

namespace dravik::app {

using corvel::notify::Buttons;
using corvel::notify::CommandHandler;
using corvel::notify::Icon;
using corvel::notify::MenuItem;
using corvel::notify::Message;
using corvel::notify::TrayIcon;

// What the callers' threads share with the helper object: the pointer to
// post to, cleared (under the lock) before the helper goes, so nothing is
// ever posted to a deleted object.
struct NotifierLink {
  std::mutex mutex;
  NotifierBridge* bridge = nullptr;
};

namespace {

QString FromLibrary(const std::string& text) {
  QString out = QString::fromStdString(text);
  // The libraries end their lines the Windows way; a label wants one "\n".
  out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return out;
}

QMessageBox::Icon BoxIconOf(Icon icon) {
  switch (icon) {
    case Icon::Information:
      return QMessageBox::Information;
    case Icon::Warning:
      return QMessageBox::Warning;
    case Icon::Error:
      return QMessageBox::Critical;
    case Icon::Question:
      return QMessageBox::Question;
    case Icon::None:
      break;
  }
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons BoxButtonsOf(Buttons buttons) {
  switch (buttons) {
    case Buttons::OkCancel:
      return QMessageBox::Ok | QMessageBox::Cancel;
    case Buttons::YesNo:
      return QMessageBox::Yes | QMessageBox::No;
    case Buttons::YesNoCancel:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case Buttons::RetryCancel:
      return QMessageBox::Retry | QMessageBox::Cancel;
    case Buttons::Ok:
      break;
  }
  return QMessageBox::Ok;
}

}  // namespace

// Lives on the application's thread and does all the widget work there.
class NotifierBridge final : public QObject {
 public:
  NotifierBridge(std::shared_ptr<NotifierLink> link, bool withTray,
                 std::shared_ptr<corvel::notify::Notifier> overflow)
      : link_(std::move(link)), overflow_(std::move(overflow)) {
    if (withTray) tray_ = new QSystemTrayIcon(this);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                     [this] { Shutdown(); });
  }

  ~NotifierBridge() override {
    {
      std::lock_guard lock(link_->mutex);
      if (link_->bridge == this) link_->bridge = nullptr;
    }
    Shutdown();
  }

  NotifierBridge(const NotifierBridge&) = delete;
  NotifierBridge& operator=(const NotifierBridge&) = delete;

  // Runs one queued call; `busy_` tells the owner's destructor not to delete
  // this object from under its own call.
  void Run(const std::function<void(NotifierBridge&)>& work) {
    if (closed_) return;
    Guarded([&] { work(*this); });
  }
  bool Busy() const { return busy_ > 0; }

  void ShowMessage(const Message& message) {
    std::erase_if(boxes_, [](const QPointer<QMessageBox>& box) { return box.isNull(); });
    if (boxes_.size() >= QtNotifier::kMostOpenBoxes) {
      if (overflow_) overflow_->showMessage(message);
      return;
    }
    auto* box = new QMessageBox(BoxIconOf(message.icon), FromLibrary(message.title),
                                FromLibrary(message.text), BoxButtonsOf(message.buttons));
    box->setObjectName(QStringLiteral("corvelNotifyBox"));
    // The libraries' texts are plain: a device name holding "<" is no markup.
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    boxes_.emplace_back(box);
    box->show();
  }

  void ShowTray(const TrayIcon& icon) {
    if (tray_ == nullptr) return;
    auto cached = icons_.find(icon.iconId);
    // The state changes with every transfer: each look is drawn once.
    if (cached == icons_.end()) cached = icons_.emplace(icon.iconId, TrayIconOf(icon.iconId)).first;
    tray_->setIcon(cached->second);
    tray_->setToolTip(FromLibrary(icon.tip));
    tray_->show();
  }

  void RemoveTray() {
    if (tray_ != nullptr) tray_->hide();
  }

  void SetMenu(const std::vector<MenuItem>& items, CommandHandler handler) {
    if (tray_ == nullptr) return;
    handler_ = std::move(handler);
    auto menu = std::make_unique<QMenu>();
    AddItems(*menu, items);
    tray_->setContextMenu(menu.get());
    if (menu_) menu_.release()->deleteLater();
    menu_ = std::move(menu);
  }

  QSystemTrayIcon* Tray() const { return tray_; }

 private:
  void AddItems(QMenu& menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
      if (item.separator) {
        menu.addSeparator();
      } else if (!item.children.empty()) {
        AddItems(*menu.addMenu(FromLibrary(item.caption)), item.children);
      } else {
        QAction* action = menu.addAction(FromLibrary(item.caption));
        const bool checked = item.checked;
        action->setCheckable(checked);
        action->setChecked(checked);
        const int command = item.command;
        QObject::connect(action, &QAction::triggered, this, [this, action, command, checked] {
          // The library owns the check marks: a pick does not toggle them
          // here, the library publishes the menu again with its own.
          action->setChecked(checked);
          if (closed_ || !handler_) return;
          const CommandHandler handler = handler_;
          Guarded([&] { handler(command); });
        });
      }
    }
  }

  // Nothing may leave through Qt's event delivery; a failed call has no one
  // to tell, so the icon or box simply stays as it was.
  template <typename Work>
  void Guarded(Work&& work) {
    ++busy_;
    try {
      work();
    } catch (...) {
    }
    --busy_;
  }

  void Shutdown() {
    closed_ = true;
    for (const QPointer<QMessageBox>& box : boxes_) delete box.data();
    boxes_.clear();
    handler_ = nullptr;
    if (tray_ != nullptr) {
      tray_->hide();
      tray_->setContextMenu(nullptr);
      delete tray_;
      tray_ = nullptr;
    }
    menu_.reset();
  }

  std::shared_ptr<NotifierLink> link_;
  std::shared_ptr<corvel::notify::Notifier> overflow_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  CommandHandler handler_;
  std::map<int, QIcon> icons_;
  std::vector<QPointer<QMessageBox>> boxes_;
  int busy_ = 0;
  bool closed_ = false;
};

QtNotifier::QtNotifier(Tray tray, std::shared_ptr<corvel::notify::Notifier> fallback)
    : tray_(tray),
      fallback_(fallback ? std::move(fallback) : corvel::notify::current()),
      link_(std::make_shared<NotifierLink>()) {
  if (QCoreApplication::instance() == nullptr) return;
  auto* bridge = new NotifierBridge(link_, tray_ == Tray::System, fallback_);
  std::lock_guard lock(link_->mutex);
  link_->bridge = bridge;
}

QtNotifier::~QtNotifier() {
  NotifierBridge* bridge = nullptr;
  {
    std::lock_guard lock(link_->mutex);
    bridge = std::exchange(link_->bridge, nullptr);
  }
  if (bridge == nullptr) return;
  // Widgets go on their own thread, and never from under the bridge's own
  // running call (a menu handler may drop the last reference).
  if (bridge->thread() == QThread::currentThread() && !bridge->Busy()) {
    delete bridge;
  } else {
    bridge->deleteLater();
  }
}

void QtNotifier::post(std::function<void(NotifierBridge&)> work) {
  std::lock_guard lock(link_->mutex);
  NotifierBridge* bridge = link_->bridge;
  if (bridge == nullptr) return;
  // Queued on the bridge: should it be deleted first, Qt drops the call.
  QMetaObject::invokeMethod(
      bridge, [bridge, work = std::move(work)] { bridge->Run(work); }, Qt::QueuedConnection);
}

void QtNotifier::showMessage(const Message& message) {
  post([message](NotifierBridge& bridge) { bridge.ShowMessage(message); });
}

bool QtNotifier::showTray(const TrayIcon& icon) {
  if (tray_ == Tray::Forwarded) return fallback_ ? fallback_->showTray(icon) : false;
  post([icon](NotifierBridge& bridge) { bridge.ShowTray(icon); });
  return true;
}

void QtNotifier::removeTray() {
  if (tray_ == Tray::Forwarded) {
    if (fallback_) fallback_->removeTray();
    return;
  }
  post([](NotifierBridge& bridge) { bridge.RemoveTray(); });
}

void QtNotifier::setTrayMenu(std::vector<MenuItem> menu, CommandHandler handler) {
  if (tray_ == Tray::Forwarded) {
    if (fallback_) fallback_->setTrayMenu(std::move(menu), std::move(handler));
    return;
  }
  post([menu = std::move(menu), handler = std::move(handler)](NotifierBridge& bridge) {
    bridge.SetMenu(menu, handler);
  });
}

QSystemTrayIcon* QtNotifier::trayIcon() const {
  std::lock_guard lock(link_->mutex);
  return link_->bridge != nullptr ? link_->bridge->Tray() : nullptr;
}

std::shared_ptr<QtNotifier> InstallDesktopNotifier(WithoutTray withoutTray) {
  const QString platform = QGuiApplication::platformName();
  // These platforms show no window at all: a box there would wait unseen.
  const bool showsWindows =
      platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
  if (!showsWindows) return nullptr;
  std::shared_ptr<QtNotifier> notifier;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    notifier = std::make_shared<QtNotifier>();
  } else if (withoutTray == WithoutTray::BoxesOnly) {
    notifier = std::make_shared<QtNotifier>(QtNotifier::Tray::Forwarded);
  } else {
    return nullptr;
  }
  corvel::notify::install(notifier);
  return notifier;
}

}  // namespace dravik::app
