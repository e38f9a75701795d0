// The element tool as one object: the shared variables, the ports through
// which it reaches the phone and the person, the one-command gate and its
// windows. `Main` creates one Tool and shows its main window; window tests
// create one with recorders in place of the ports.
//
// Everything here lives on the window thread.
#pragma once

#include <QPixmap>

class QWidget;
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvel/automation/error.h"
#include "dravik/core/ports.h"
#include "dravik/core/state.h"
#include "dravik/windows/busy_gate.h"
#include "dravik/windows/command_object.h"

namespace dravik::windows {

class Form11;
class Form12;
class frmHelp;
class ProgressBar;
class Tree;

// Opens a document with the desktop's viewer; false when it could not.
class DocumentOpener {
 public:
  virtual ~DocumentOpener() = default;
  virtual bool Open(const std::filesystem::path& document) = 0;
};

struct ToolPorts {
  CommandObject* objComm = nullptr;
  core::MessageSink* sink = nullptr;
  core::Waiter* waiter = nullptr;
  DocumentOpener* opener = nullptr;
  std::filesystem::path programFolder;
  // The folder saved phone files go into, asked at every save; without it,
  // "FS_Files" in the program folder.
  std::function<std::filesystem::path()> filesFolder;
  // Ends the program at once with the status; no window handler runs after.
  std::function<void(int status)> endProgram;
};

struct Pictures {
  QPixmap splash;  // fills the splash and About window
  QPixmap logo;    // the main window's top right corner
};

inline constexpr const char* kUserManualFile = "The_Corvel_UM_v5.0.html";

class Tool {
 public:
  Tool(ToolPorts ports, const Pictures& pictures);
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  core::ToolState state;
  BusyGate gate;
  const ToolPorts& ports() const noexcept { return ports_; }
  CommandObject& objComm() { return *ports_.objComm; }
  core::MessageSink& sink() { return *ports_.sink; }
  core::Waiter& waiter() { return *ports_.waiter; }

  Form11& main() { return *main_; }
  Form12& elementList() { return *elementList_; }
  frmHelp& help() { return *help_; }
  ProgressBar& progress() { return *progress_; }
  Tree& tree() { return *tree_; }
  // The window whose handlers run now and so open the boxes: the element
  // list or the file tree while one is shown (the main window is hidden or
  // disabled then), else the main window.
  QWidget& FrontWindow();

  // The hold of the one-command gate for a phone command; when another
  // command runs, a beep and nullopt: the click is refused.
  std::optional<BusyGate::Hold> EnterCommand();

  // Runs calls on the command object. An automation failure there is one the
  // tool cannot go on from (a driver library that cannot be bound): it is
  // shown and the program ends with a non-zero status. False then.
  bool Guarded(const std::function<void()>& calls);
  // Shows the failure and ends the program.
  void Fail(const corvel::automation::AutomationError& error);
  // Ends the program: `USB_Shutdown`, then the end at once. When a command is
  // running, this happens as soon as it returns.
  void Exit();

 private:
  ToolPorts ports_;
  bool ending_ = false;
  // Each window goes before the window it belongs to: the main window last,
  // the progress window (which may belong to the file tree) first.
  std::unique_ptr<Form11> main_;
  std::unique_ptr<frmHelp> help_;
  std::unique_ptr<Tree> tree_;
  std::unique_ptr<Form12> elementList_;
  std::unique_ptr<ProgressBar> progress_;
};

// The box for an automation failure: its number and description.
core::Message FailureMessage(const corvel::automation::AutomationError& error);

}  // namespace dravik::windows
