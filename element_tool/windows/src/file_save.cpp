// Saving the selected phone file: the core runs the open, the reads and the
// close and writes the file; this window shows the progress and the boxes
// and takes the failure paths. Window events run during every wait and at
// most every few milliseconds while the bar is stepped.
#include <QApplication>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

#include "dravik/core/element_commands.h"
#include "dravik/core/file_save.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/tree.h"
#include "dravik/windows/widgets.h"
#include "phone_files.h"
#include "ui_tree.h"

namespace dravik::windows {

namespace {

constexpr core::Rgb kRed{255, 0, 0};
// Steps drawn at once while thousands come (one per hex digit).
constexpr size_t kStepsPerDraw = 16384;

constexpr const char* kUnhandledError =
    "An unhandled error has occurred. The tool may stop responding.";
constexpr const char* kConnectionRemoved =
    "The connection with the phone has been removed. Please RESET the tool to start again. In "
    "case of RS232 mode, you may have to power cycle the phone and try again...";

}  // namespace

std::filesystem::path Tree::FilesFolder() const {
  if (tool_.ports().filesFolder) return tool_.ports().filesFolder();
  return tool_.ports().programFolder / core::kFilesFolderName;
}

void Tree::cmdSaveFile_Click() {
  const auto hold = tool_.EnterCommand();
  if (!hold) return;
  core::ToolState& s = tool_.state;
  ProgressBar& bar = tool_.progress();
  bar.SetOpener(this);
  auto* save = ui_->cmdSaveFile;
  save->setEnabled(false);
  HourGlass hourGlass;
  auto endOfSave = [&] {
    bar.SetBarTwips(6000);
    bar.hide();
    bar.SetBarTwips(10);
    save->setEnabled(true);
  };
  try {
    bar.SetOperation("Saving File on Disk...", "Please wait while the file is being saved...");
    bar.ShowWindow();

    core::SaveRequest request;
    request.entries = Entries();
    const QTreeWidgetItem* node = ui_->tvwFiles->currentItem();
    // The tree shows the phone's Latin-1 names; the look-up compares them so.
    request.selectedPath = node ? ToLatin1(ToQt(FullPath(node))) : std::string();
    request.usb = tool_.main().IsUsbChecked();
    request.folder = FilesFolder();

    core::SaveIo io;
    io.send = [&](const std::string& hexIn) { return SendFsac(tool_, hexIn); };
    io.wait = [&](double seconds) { tool_.waiter().WaitSeconds(seconds); };
    io.step = [&](int16_t step) { bar.StepProgressBar(step); };
    io.steps = [&](int16_t step, size_t count) {
      // The bar looks as if stepped one by one; it is drawn once per batch.
      while (count > 0) {
        const size_t batch = std::min(count, kStepsPerDraw);
        bar.SetBarTwips(core::AdvanceBar(bar.BarTwips(), step, batch - 1));
        bar.StepProgressBar(step);
        count -= batch;
      }
    };
    io.barTwips = [&] { return bar.BarTwips(); };
    io.showProgress = [&] { bar.ShowWindow(); };

    const core::SaveResult result = core::RunFileSave(s, io, request);
    switch (result.outcome) {
      case core::SaveOutcome::Saved:
        tool_.sink().Show({"File Saved As", result.path.string(), core::MessageIcon::Information});
        endOfSave();
        return;
      case core::SaveOutcome::Folder:
        tool_.sink().Show({"ERROR!",
                           "You have selected a folder. Select a file to save it on the disk.",
                           core::MessageIcon::Critical});
        endOfSave();
        return;
      case core::SaveOutcome::BadName:
        tool_.sink().Show({"ERROR!",
                           "The phone gives this file the name \"" + result.phoneName +
                               "\", which cannot be used on the disk. Nothing has been saved.",
                           core::MessageIcon::Critical});
        endOfSave();
        return;
      case core::SaveOutcome::WriteFailed:
        tool_.sink().Show({"ERROR!",
                           "The file could not be saved on the disk (" + result.error +
                               "). Nothing has been saved.",
                           core::MessageIcon::Critical});
        endOfSave();
        return;
      case core::SaveOutcome::Disconnected: {
        tool_.sink().Show({"ERROR!", core::kPhoneDisconnected, core::MessageIcon::Critical});
        bar.SetBarTwips(100);
        bar.hide();
        save->setEnabled(true);
        hide();
        Form11& main = tool_.main();
        main.setEnabled(true);
        main.SetStatus(kRed, kConnectionRemoved);
        tool_.waiter().WaitSeconds(0.25);
        s.strHexOut.clear();
        return;
      }
      case core::SaveOutcome::Unhandled: {
        tool_.sink().Show({"ERROR!", kUnhandledError, core::MessageIcon::Critical});
        tool_.waiter().WaitSeconds(1);
        // The file may still be open on the phone; this close is not judged
        // and leaves the last reply as it was.
        s.lngFsacResult = 0;
        std::string scratchOut;
        std::string scratchReturn;
        tool_.objComm().TESTCMD(core::kFsacCommand, core::kFsacClose, scratchOut,
                                s.strFullSendData, scratchReturn);
        tool_.sink().Show({"Info", "Power cycle the phone, reset the tool and try again...",
                           core::MessageIcon::Information});
        save->setEnabled(true);
        bar.hide();
        bar.SetBarTwips(100);
        return;
      }
    }
  } catch (const std::exception&) {
    tool_.sink().Show(core::UnforeseenErrorMessage());
    endOfSave();
  }
}

}  // namespace dravik::windows
