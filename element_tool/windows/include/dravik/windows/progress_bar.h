// The progress window of a file listing or save: the activity line, a track
// with its bar, and the warning not to disconnect. The bar's width is kept in
// twips, as the callers reckon it; the widget shows it in pixels. Its
// controls are described in progress_bar.ui.
#pragma once

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Ui {
class ProgressBar;
}

namespace dravik::windows {

class Tool;

class ProgressBar final : public QWidget {
 public:
  ProgressBar(Tool& tool, QWidget* opener);
  ~ProgressBar() override;

  // The window the progress belongs to (the main window for a listing, the
  // file tree for a save): it stays above it. Only while hidden.
  void SetOpener(QWidget* opener);

  // Caption and activity line, as the callers set them.
  void SetOperation(const std::string& caption, const std::string& activity);
  // Shows the window; after the person closed it, the bar starts again.
  void ShowWindow();
  // One step of the bar (shows the window first).
  void StepProgressBar(int16_t stepTwips);
  int32_t BarTwips() const noexcept { return barTwips_; }
  void SetBarTwips(int32_t twips);

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  Tool& tool_;
  std::unique_ptr<Ui::ProgressBar> ui_;
  int32_t barTwips_ = 0;
  bool closedByUser_ = false;
  std::chrono::steady_clock::time_point lastPump_{};
};

}  // namespace dravik::windows
