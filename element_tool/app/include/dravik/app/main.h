// The program's start: registers the command library, creates the command
// object as a script would, shows the splash and then the main window, and
// runs the window events until the tool ends.
#pragma once

#include <QApplication>
#include <chrono>
#include <filesystem>

#include "dravik/core/ports.h"
#include "dravik/windows/tool.h"

namespace dravik::app {

struct StartOptions {
  // Holds libTalvix.so, regsvr and the tool's files.
  std::filesystem::path programFolder;
  // The ports; the program passes the desktop's, tests their recorders.
  core::MessageSink* sink = nullptr;
  core::Waiter* waiter = nullptr;
  windows::DocumentOpener* opener = nullptr;
  // Called with the tool once its main window is shown (tests drive it).
  std::function<void(windows::Tool&)> started;
};

// Runs the tool; the program's exit status: 0 after Exit or closing the main
// window, 1 after a start-up failure or a failure the tool cannot go on from.
int Main(QApplication& app, const StartOptions& options);

// Ends the run as closing the main window does, at whatever moment it comes:
// an open message box goes as if closed and no other is shown, a running
// command ends first, then the phone driver is shut down and Main returns 0.
// Before the main window exists the start goes no further (a start-up
// failure still returns 1). On the window thread; the program calls it for
// SIGTERM and SIGINT.
void RequestEnd();

// Message boxes as modal Qt boxes on the window thread.
class QtMessageSink final : public core::MessageSink {
 public:
  void Show(const core::Message& message) override;
  void Beep() override;
};

// Waits on a monotonic deadline while window events run.
class QtWaiter final : public core::Waiter {
 public:
  void WaitSeconds(double seconds) override;
};

// Opens documents with the desktop's viewer through its opener program,
// judged by the opener's exit: a desktop with no viewer for the document
// fails there, not at the start. Window events run while the opener works.
// An opener still running after `patience` runs the viewer itself (it
// waits for the viewer to close): the document is taken as open, and the
// viewer is left running.
class DesktopOpener final : public windows::DocumentOpener {
 public:
  explicit DesktopOpener(std::string opener = "xdg-open",
                         std::chrono::milliseconds patience = std::chrono::seconds(10))
      : opener_(std::move(opener)), patience_(patience) {}
  bool Open(const std::filesystem::path& document) override;

 private:
  std::string opener_;
  std::chrono::milliseconds patience_;
};

}  // namespace dravik::app
