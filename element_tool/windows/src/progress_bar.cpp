/*
 * Draws a progress window whose bar is a coloured widget laid over the left end of a white box,
 * with its width kept in twips and converted to pixels. StepProgressBar grows the bar through core
 * arithmetic, brings back a window the user closed with the bar reset to its start width, and lets
 * pending window events run at most every 15 milliseconds so the screen keeps up during long
 * operations. SetOpener moves the window under the window it works for, but only while the bar is
 * hidden.
 */
#include "dravik/windows/progress_bar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "dravik/core/progress.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"
#include "ui_progress_bar.h"

namespace dravik::windows {

namespace {
// Thousands of steps come in a save: window events run at most this often.
constexpr auto kPumpEvery = std::chrono::milliseconds(15);
}  // namespace

ProgressBar::ProgressBar(Tool& tool, QWidget* opener)
    : QWidget(opener, Qt::Tool), tool_(tool), ui_(std::make_unique<Ui::ProgressBar>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  SetBoxColour(ui_->Text1, {255, 255, 255});
  QPalette p = ui_->picBar->palette();
  p.setColor(QPalette::Window,
             QColor(core::kBarColour.r, core::kBarColour.g, core::kBarColour.b));
  ui_->picBar->setPalette(p);
  SetBarTwips(core::kBarStartTwips);

  QFont font = ui_->lblDoNotDisconnect->font();
  font.setBold(true);
  font.setPointSizeF(9.75);
  ui_->lblDoNotDisconnect->setFont(font);
  SetTextColour(ui_->lblDoNotDisconnect, {192, 0, 0});
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

ProgressBar::~ProgressBar() = default;

void ProgressBar::SetOpener(QWidget* opener) {
  // Reparenting a widget hides it, so a shown bar keeps its parent; the position is saved and
  // restored around setParent.
  if (parentWidget() == opener || isVisible()) return;
  const QPoint place = pos();
  setParent(opener, windowFlags());
  move(place);
}

void ProgressBar::SetOperation(const std::string& caption, const std::string& activity) {
  setWindowTitle(ToQt(caption));
  ui_->lblName->setText(ToQt(activity));
}

void ProgressBar::SetBarTwips(int32_t twips) {
  barTwips_ = twips;
  // At least one pixel wide, so a width of zero twips still leaves a visible bar.
  const int pixels = std::max(1, core::TwipsToPixels(twips));
  // Repaint only when the bar's drawn width changes.
  // The bar lies over the left end of the track, as high as it.
  const QRect track = ui_->Text1->geometry();
  if (ui_->picBar->width() != pixels || ui_->picBar->height() != track.height()) {
    ui_->picBar->setGeometry(track.x(), track.y(), pixels, track.height());
  }
}

void ProgressBar::ShowWindow() {
  // A window the user closed starts again from the start width, not from the width it had when it
  // was closed.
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
  // Steps closer than 15 ms to the last pump skip processEvents, so events run at most about 66
  // times a second however many steps arrive.
  if (now - lastPump_ >= kPumpEvery) {
    lastPump_ = now;
    QApplication::processEvents();
  }
}

void ProgressBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  KeepEnabledWithOpener(this, event);
}

void ProgressBar::closeEvent(QCloseEvent* event) {
  // The operation goes on; only the window goes away until its next step.
  event->ignore();
  // closedByUser_ makes the next ShowWindow reset the bar before showing the window again.
  hide();
  closedByUser_ = true;
  tool_.sink().Show({"Important!",
                     "Though you have closed the progress bar, the last command will continue to "
                     "be executed and the main form may not be enabled till the previous command "
                     "has been executed.",
                     core::MessageIcon::Information});
}

}  // namespace dravik::windows
