// The splash at start and the About window: one picture, and a Close button
// that only the About shows. The window has no caption and no close box
// (nothing the window manager draws): Close is the way back to the main
// window. Its controls are described in frm_help.ui.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class frmHelp;
}

namespace dravik::windows {

class Tool;

class frmHelp final : public QWidget {
 public:
  frmHelp(Tool& tool, const QPixmap& picture, QWidget* opener);
  ~frmHelp() override;

  // Shown for one second with an empty caption, window events going on.
  void ShowSplash();
  // Shown with Close; the caller disables the main window.
  void ShowAbout();
  void cmdClose_Click();

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  Tool& tool_;
  std::unique_ptr<Ui::frmHelp> ui_;
};

}  // namespace dravik::windows
