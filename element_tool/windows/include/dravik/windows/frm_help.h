// The splash at start and the About window: one picture, and a Close button
// that only the About shows. The window has no close box: Close is the way
// back to the main window.
#pragma once

#include <QWidget>

class QPushButton;

namespace dravik::windows {

class Tool;

class frmHelp final : public QWidget {
 public:
  frmHelp(Tool& tool, const QPixmap& picture);

  // Shown for one second with an empty caption, window events going on.
  void ShowSplash();
  // Shown with Close; the caller disables the main window.
  void ShowAbout();
  void cmdClose_Click();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Tool& tool_;
  QPushButton* cmdClose_ = nullptr;
};

}  // namespace dravik::windows
