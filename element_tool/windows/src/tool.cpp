/*
 * Owns the tool's windows and its way out. The constructor builds the main window first and the
 * other four windows as its children; FrontWindow picks, in order, the element list, then the
 * tree, then the main window, whichever is visible first. Guarded runs command-object calls and
 * turns an automation error into one failure box and an exit with code 1, and ending_ makes every
 * later failure or exit do nothing.
 */
#include "dravik/windows/tool.h"

#include "dravik/windows/form11.h"
#include "dravik/windows/form12.h"
#include "dravik/windows/frm_help.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tree.h"

namespace dravik::windows {

// For error number 429 with the description "cannot create", the text is "Run-time error '429':",
// then a blank line, then "cannot create".
core::Message FailureMessage(const corvel::automation::AutomationError& error) {
  return {"ERROR",
          "Run-time error '" + std::to_string(error.number()) + "':\r\n\r\n" + error.description(),
          core::MessageIcon::Critical};
}

Tool::Tool(ToolPorts ports, const Pictures& pictures) : ports_(std::move(ports)) {
  // The main window opens every other window: they belong to it, and it
  // outlives them.
  main_ = std::make_unique<Form11>(*this, pictures.logo);
  help_ = std::make_unique<frmHelp>(*this, pictures.splash, main_.get());
  progress_ = std::make_unique<ProgressBar>(*this, main_.get());
  tree_ = std::make_unique<Tree>(*this, main_.get());
  elementList_ = std::make_unique<Form12>(*this, pictures.logo, main_.get());
}

Tool::~Tool() = default;

QWidget& Tool::FrontWindow() {
  if (elementList_->isVisible()) return *elementList_;
  if (tree_->isVisible()) return *tree_;
  return *main_;
}

// An empty result means a command is already running; the caller must return, and the user's only
// sign is the beep.
std::optional<BusyGate::Hold> Tool::EnterCommand() {
  auto hold = gate.Enter();
  if (!hold) sink().Beep();
  return hold;
}

bool Tool::Guarded(const std::function<void()>& calls) {
  if (ending_) return false;
  try {
    calls();
    return true;
  } catch (const corvel::automation::AutomationError& error) {
    Fail(error);
    return false;
  }
}

void Tool::Fail(const corvel::automation::AutomationError& error) {
  if (ending_) return;
  ending_ = true;
  sink().Show(FailureMessage(error));
  ports_.endProgram(1);
}

// Waits until the gate is idle so shutdown never cuts into a running command; a failed USB
// shutdown ends through Fail with code 1, a clean one ends with code 0.
void Tool::Exit() {
  gate.WhenIdle([this] {
    if (ending_) return;
    if (!Guarded([this] { objComm().USB_Shutdown(); })) return;
    ending_ = true;
    ports_.endProgram(0);
  });
}

}  // namespace dravik::windows
