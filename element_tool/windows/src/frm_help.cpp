/*
 * Shows one frameless window in two roles: a splash that hides itself after a one-second wait
 * through the tool's waiter, and an about box that stays up until its Close button hides it and
 * hands the enabled state and focus back to the main window.
 */
#include "dravik/windows/frm_help.h"

#include <QCloseEvent>
#include <QPushButton>
#include <QScreen>

#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"
#include "ui_frm_help.h"

namespace dravik::windows {

frmHelp::frmHelp(Tool& tool, const QPixmap& picture, QWidget* opener)
    : QWidget(opener, Qt::Dialog), tool_(tool), ui_(std::make_unique<Ui::frmHelp>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowTitle("");
  ui_->imgHelp->setPixmap(picture);
  QFont font = ui_->cmdClose->font();
  font.setBold(true);
  font.setPointSizeF(9.75);
  ui_->cmdClose->setFont(font);
  QPalette p = ui_->cmdClose->palette();
  p.setColor(QPalette::Button, QColor(128, 128, 255));
  ui_->cmdClose->setPalette(p);
  connect(ui_->cmdClose, &QPushButton::clicked, this, [this] { cmdClose_Click(); });
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

frmHelp::~frmHelp() = default;

void frmHelp::ShowSplash() {
  setWindowTitle("");
  show();
  // Blocks for one second through the tool's waiter, then hides; the Close button plays no part in
  // this role.
  tool_.waiter().WaitSeconds(1.0);
  hide();
}

void frmHelp::ShowAbout() {
  ui_->cmdClose->setVisible(true);
  show();
  raise();
}

// Hides the box first, then enables the main window, raises it and gives it focus.
void frmHelp::cmdClose_Click() {
  hide();
  Form11& main = tool_.main();
  main.setEnabled(true);
  main.raise();
  main.activateWindow();
}

void frmHelp::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  KeepEnabledWithOpener(this, event);
}

void frmHelp::closeEvent(QCloseEvent* event) {
  // No close box: a window manager's close request is taken as Close, so the
  // main window never stays disabled behind a window that is gone.
  event->ignore();
  // The request does anything only while the Close button is visible; otherwise it is ignored and
  // the window stays as it is.
  if (ui_->cmdClose->isVisible()) cmdClose_Click();
}

}  // namespace dravik::windows
