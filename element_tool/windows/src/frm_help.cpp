#include "dravik/windows/frm_help.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "dravik/core/progress.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"

namespace dravik::windows {

frmHelp::frmHelp(Tool& tool, const QPixmap& picture) : tool_(tool) {
  setObjectName("frmHelp");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowTitle("");
  setFixedSize(core::TwipsToPixels(8385), core::TwipsToPixels(5865));
  auto* image = new QLabel(this);
  image->setObjectName("imgHelp");
  image->setGeometry(rect());
  image->setScaledContents(true);
  image->setPixmap(picture);

  cmdClose_ = new QPushButton("&Close", this);
  cmdClose_->setObjectName("cmdClose");
  cmdClose_->setGeometry((width() - 110) / 2, height() - 42, 110, 30);
  QFont font = cmdClose_->font();
  font.setBold(true);
  font.setPointSizeF(9.75);
  cmdClose_->setFont(font);
  QPalette p = cmdClose_->palette();
  p.setColor(QPalette::Button, QColor(128, 128, 255));
  cmdClose_->setPalette(p);
  cmdClose_->setAutoFillBackground(true);
  cmdClose_->setVisible(false);
  connect(cmdClose_, &QPushButton::clicked, this, [this] { cmdClose_Click(); });
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void frmHelp::ShowSplash() {
  setWindowTitle("");
  show();
  tool_.waiter().WaitSeconds(1.0);
  hide();
}

void frmHelp::ShowAbout() {
  cmdClose_->setVisible(true);
  show();
  raise();
}

void frmHelp::cmdClose_Click() {
  hide();
  Form11& main = tool_.main();
  main.setEnabled(true);
  main.raise();
  main.activateWindow();
}

void frmHelp::closeEvent(QCloseEvent* event) {
  // No close box: a window manager's close request is taken as Close, so the
  // main window never stays disabled behind a window that is gone.
  event->ignore();
  if (cmdClose_->isVisible()) cmdClose_Click();
}

}  // namespace dravik::windows
