/*
 * Holds the notifier choice and the two notifiers shown in the header. RecordingNotifier keeps
 * messages, current icon, icon history, menu and handler under one mutex. HeadlessNotifier runs
 * that recording step first and then writes one line built with toString and oneLine. current()
 * returns whatever install() last set, else one headless notifier made on first need.
 */
#include "corvel/notify/notify.h"

#include <cstdio>

namespace corvel::notify {

namespace {

std::mutex installMutex;
std::shared_ptr<Notifier> installed;

// A log line keeps to one line: line ends in message texts become " | ".
std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A run of any mix of CR and LF becomes one separator, a trailing run included: "A\r\n\r\nB\r\n"
  // gives "A | B | ".
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const char* toString(Icon icon) {
  switch (icon) {
    case Icon::None:
      return "none";
    case Icon::Information:
      return "information";
    case Icon::Warning:
      return "warning";
    case Icon::Error:
      return "error";
    case Icon::Question:
      return "question";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "none";
}

void RecordingNotifier::showMessage(const Message& message) {
  std::lock_guard lock(mutex_);
  // At kKept the oldest entry, at the front, goes before the new one is added, so the list never
  // grows past kKept.
  if (messages_.size() >= kKept) messages_.erase(messages_.begin());
  messages_.push_back(message);
}

bool RecordingNotifier::showTray(const TrayIcon& icon) {
  std::lock_guard lock(mutex_);
  tray_ = icon;
  if (history_.size() >= kKept) history_.erase(history_.begin());
  history_.push_back(icon);
  return true;
}

void RecordingNotifier::removeTray() {
  std::lock_guard lock(mutex_);
  // Only the current icon is cleared; history_, the menu and the handler stay as they were.
  tray_.reset();
}

void RecordingNotifier::setTrayMenu(std::vector<MenuItem> menu, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  handler_ = std::move(handler);
}

std::vector<Message> RecordingNotifier::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::optional<TrayIcon> RecordingNotifier::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<TrayIcon> RecordingNotifier::trayHistory() const {
  std::lock_guard lock(mutex_);
  return history_;
}

std::vector<MenuItem> RecordingNotifier::trayMenu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

bool RecordingNotifier::choose(int command) {
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The copy matters: a handler that calls setTrayMenu replaces handler_ while it runs, and the
    // copy keeps the running function alive.
    handler = handler_;
  }
  // Called without the lock, so the handler may change the menu.
  if (!handler) return false;
  handler(command);
  return true;
}

HeadlessNotifier::HeadlessNotifier(LogSink sink) : sink_(std::move(sink)) {}

void HeadlessNotifier::log(const std::string& line) {
  if (sink_) {
    sink_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void HeadlessNotifier::showMessage(const Message& message) {
  RecordingNotifier::showMessage(message);
  log("message [" + std::string(toString(message.icon)) + "] " + oneLine(message.title) + ": " +
      oneLine(message.text));
}

bool HeadlessNotifier::showTray(const TrayIcon& icon) {
  RecordingNotifier::showTray(icon);
  log("tray [" + std::to_string(icon.iconId) + "] " + oneLine(icon.tip));
  return true;
}

void HeadlessNotifier::removeTray() {
  RecordingNotifier::removeTray();
  log("tray removed");
}

std::shared_ptr<Notifier> current() {
  std::lock_guard lock(installMutex);
  if (installed) return installed;
  // Made on the first call with nothing installed and kept for the process; install(nullptr) leads
  // back to this same instance and its records.
  static auto headless = std::make_shared<HeadlessNotifier>();
  return headless;
}

void install(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(installMutex);
  installed = std::move(notifier);
}

void showMessage(const Message& message) { current()->showMessage(message); }

}  // namespace corvel::notify
