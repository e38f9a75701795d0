// What the libraries show a person: message boxes and the notification-area
// (tray) icon with its menu. The libraries never block on either: a host
// with a desktop (the element tool) installs a notifier that shows real
// dialogs and a tray icon; without one the headless notifier writes each
// event as a log line.
//
// Every member may be called from any thread and must return at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel::notify {

enum class Icon { None, Information, Warning, Error, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };

struct Message {
  Message() = default;
  Message(std::string text_, std::string title_, Icon icon_ = Icon::None,
          Buttons buttons_ = Buttons::Ok)
      : text(std::move(text_)), title(std::move(title_)), icon(icon_), buttons(buttons_) {}

  std::string text;
  std::string title;
  Icon icon = Icon::None;
  Buttons buttons = Buttons::Ok;
};

// The tray icon's look: an icon by the library's own id and the tip text.
struct TrayIcon {
  int iconId = 0;
  std::string tip;
};

// One entry of the tray icon's menu: a command, a separator, or a submenu
// (when `children` is not empty).
struct MenuItem {
  static MenuItem item(int command, std::string caption, bool checked = false) {
    MenuItem m;
    m.command = command;
    m.caption = std::move(caption);
    m.checked = checked;
    return m;
  }
  static MenuItem separatorItem() {
    MenuItem m;
    m.separator = true;
    return m;
  }
  static MenuItem submenu(std::string caption, std::vector<MenuItem> children) {
    MenuItem m;
    m.caption = std::move(caption);
    m.children = std::move(children);
    return m;
  }

  int command = 0;
  std::string caption;
  bool checked = false;
  bool separator = false;
  std::vector<MenuItem> children;
};

using CommandHandler = std::function<void(int command)>;

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Shows a message box and returns without waiting for the answer.
  virtual void showMessage(const Message& message) = 0;

  // Adds the tray icon, or changes it when it is shown; false when it cannot
  // be shown.
  virtual bool showTray(const TrayIcon& icon) = 0;
  virtual void removeTray() = 0;
  // The menu that the tray icon offers; a chosen command goes to `handler`
  // (on a thread of the notifier's choosing).
  virtual void setTrayMenu(std::vector<MenuItem> menu, CommandHandler handler) = 0;
};

// Keeps what was shown, so tests can look at it and pick menu commands.
// Messages and icon changes are kept up to the latest kKept of each: the
// headless default records for the life of the process.
class RecordingNotifier : public Notifier {
 public:
  static constexpr std::size_t kKept = 1000;

  void showMessage(const Message& message) override;
  bool showTray(const TrayIcon& icon) override;
  void removeTray() override;
  void setTrayMenu(std::vector<MenuItem> menu, CommandHandler handler) override;

  std::vector<Message> messages() const;
  // The icon as shown now; nullopt when no icon is shown.
  std::optional<TrayIcon> tray() const;
  // Every icon change in order (removals not included).
  std::vector<TrayIcon> trayHistory() const;
  std::vector<MenuItem> trayMenu() const;
  // Acts as if the person picked a menu command; false without a handler.
  bool choose(int command);

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::optional<TrayIcon> tray_;
  std::vector<TrayIcon> history_;
  std::vector<MenuItem> menu_;
  CommandHandler handler_;
};

// The default: records like the recorder and writes one line per event to
// the log sink (standard error unless another sink is given).
class HeadlessNotifier final : public RecordingNotifier {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  explicit HeadlessNotifier(LogSink sink = {});

  void showMessage(const Message& message) override;
  bool showTray(const TrayIcon& icon) override;
  void removeTray() override;

 private:
  void log(const std::string& line);
  LogSink sink_;
};

// The notifier in use: the installed one, else a process-wide headless one.
std::shared_ptr<Notifier> current();
// nullptr returns to the headless notifier.
void install(std::shared_ptr<Notifier> notifier);

// Shorthand for current()->showMessage(...).
void showMessage(const Message& message);

const char* toString(Icon icon);

}  // namespace corvel::notify
