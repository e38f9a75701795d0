#include "dravik/windows/progress_bar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "dravik/core/progress.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"

namespace dravik::windows {

namespace {
// Thousands of steps come in a save: window events run at most this often.
constexpr auto kPumpEvery = std::chrono::milliseconds(15);
}  // namespace

ProgressBar::ProgressBar(Tool& tool) : tool_(tool) {
  setObjectName("ProgressBar");
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(core::TwipsToPixels(6345), core::TwipsToPixels(1635));
  lblName_ = new QLabel(this);
  lblName_->setObjectName("lblName");
  lblName_->setGeometry(7, 6, 409, 18);

  auto* track = new QLineEdit(this);
  track->setObjectName("Text1");
  track->setEnabled(false);
  track->setGeometry(7, 28, core::TwipsToPixels(core::kTrackTwips), core::TwipsToPixels(495));
  SetBoxColour(track, {255, 255, 255});

  picBar_ = new QWidget(this);
  picBar_->setObjectName("picBar");
  picBar_->setAutoFillBackground(true);
  QPalette p = picBar_->palette();
  p.setColor(QPalette::Window,
             QColor(core::kBarColour.r, core::kBarColour.g, core::kBarColour.b));
  picBar_->setPalette(p);
  SetBarTwips(core::kBarStartTwips);

  auto* warning = new QLabel("WARNING!! Do not disconnect the phone till the process is complete...",
                             this);
  warning->setObjectName("lblDoNotDisconnect");
  warning->setGeometry(7, 64, 409, 42);
  warning->setWordWrap(true);
  QFont font = warning->font();
  font.setBold(true);
  font.setPointSizeF(9.75);
  warning->setFont(font);
  SetTextColour(warning, {192, 0, 0});
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void ProgressBar::SetOperation(const std::string& caption, const std::string& activity) {
  setWindowTitle(ToQt(caption));
  lblName_->setText(ToQt(activity));
}

void ProgressBar::SetBarTwips(int32_t twips) {
  barTwips_ = twips;
  const int pixels = std::max(1, core::TwipsToPixels(twips));
  // Repaint only when the bar's drawn width changes.
  if (picBar_->width() != pixels || picBar_->height() != core::TwipsToPixels(495)) {
    picBar_->setGeometry(7, 28, pixels, core::TwipsToPixels(495));
  }
}

void ProgressBar::ShowWindow() {
  if (closedByUser_) {
    closedByUser_ = false;
    SetBarTwips(core::kBarStartTwips);
  }
  if (!isVisible()) show();
}

void ProgressBar::StepProgressBar(int16_t stepTwips) {
  ShowWindow();
  SetBarTwips(core::StepProgressBar(barTwips_, stepTwips));
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPump_ >= kPumpEvery) {
    lastPump_ = now;
    QApplication::processEvents();
  }
}

void ProgressBar::closeEvent(QCloseEvent* event) {
  // The operation goes on; only the window goes away until its next step.
  event->ignore();
  hide();
  closedByUser_ = true;
  tool_.sink().Show({"Important!",
                     "Though you have closed the progress bar, the last command will continue to "
                     "be executed and the main form may not be enabled till the previous command "
                     "has been executed.",
                     core::MessageIcon::Information});
}

}  // namespace dravik::windows
