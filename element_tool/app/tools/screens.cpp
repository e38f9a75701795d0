// dravik-screens PROGRAM_FOLDER OUT_FOLDER: starts the tool offscreen on the
// phone the link library finds (the simulated one without a phone), sends
// one element read so the status box shows a command's coloured lines, and
// writes each window as a PNG file into OUT_FOLDER, printing the paths.
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "dravik/app/main.h"
#include "dravik/core/report.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/frm_help.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tool.h"

namespace {

namespace fs = std::filesystem;

// Boxes go to the terminal: nobody is there to press OK.
class PrintingSink final : public dravik::core::MessageSink {
 public:
  void Show(const dravik::core::Message& message) override {
    std::cerr << "box [" << message.title << "] " << message.text << "\n";
  }
  void Beep() override {}
};

bool Save(QWidget& window, const fs::path& file) {
  window.repaint();
  const bool saved = window.grab().save(QString::fromStdString(file.string()), "PNG");
  std::cout << (saved ? "" : "could not write ") << file.string() << "\n";
  return saved;
}

// What the read button does: the flex table's first byte, judged and shown.
void ReadOneElement(dravik::windows::Tool& tool) {
  auto& s = tool.state;
  s.strRawData = "0032000100000001";
  const int32_t result = tool.objComm().TESTCMD("RDELEM", s.strRawData, s.strHexOut,
                                                s.strFullSendData, s.strFullReturnData);
  s.strStatusCode = result == 8 && s.strHexOut.size() >= 2 ? s.strHexOut.substr(0, 2) : "";
  const dravik::core::Rgb colour = dravik::core::ReportCommandResult(
      s, tool.sink(), s.strStatusCode, s.strRawData, s.strFullSendData, s.strFullReturnData);
  tool.main().SetStatus(colour, dravik::core::StatusBoxText(s));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dravik-screens PROGRAM_FOLDER OUT_FOLDER\n";
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const fs::path out = fs::absolute(argv[2]);
  fs::create_directories(out);

  PrintingSink sink;
  dravik::app::QtWaiter waiter;
  dravik::app::DesktopOpener opener;
  dravik::app::StartOptions options;
  options.programFolder = fs::absolute(argv[1]);
  options.sink = &sink;
  options.waiter = &waiter;
  options.opener = &opener;
  bool saved = true;
  options.started = [&](dravik::windows::Tool& tool) {
    ReadOneElement(tool);
    saved &= Save(tool.main(), out / "main_window.png");
    tool.help().ShowAbout();
    saved &= Save(tool.help(), out / "about.png");
    tool.help().cmdClose_Click();
    auto& progress = tool.progress();
    progress.SetOperation("Getting the File List...", "Please wait while the list of files is read...");
    for (int i = 0; i < 120; ++i) progress.StepProgressBar(20);
    saved &= Save(progress, out / "progress.png");
    progress.hide();
    tool.Exit();
  };
  const int status = dravik::app::Main(app, options);
  return status == 0 && saved ? 0 : 1;
}
