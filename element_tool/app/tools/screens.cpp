// dravik-screens PROGRAM_FOLDER OUT_FOLDER: starts the tool offscreen on the
// phone the link library finds (the simulated one without a phone), clicks
// through a flex-bit read and enable, an IMEI read and a refused read, and
// writes the windows as PNG files into OUT_FOLDER, printing the paths.
//
// The run keeps its settings and the file it saves from the phone in a
// scratch folder of its own, removed at its end: the program folder and the
// person's settings stay as they were. Each box the tool shows is printed
// with the step that asked for it; one picture shows a failure on purpose.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "corvel/settings/settings.h"
#include "dravik/app/main.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/form12.h"
#include "dravik/windows/frm_help.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/tree.h"

namespace {

namespace fs = std::filesystem;

// Boxes go to the terminal: nobody is there to press OK. A box that a step
// asks for is printed as that step's; any other is unexpected and fails the
// run.
class PrintingSink final : public dravik::core::MessageSink {
 public:
  void Show(const dravik::core::Message& message) override {
    if (expected_.empty()) {
      std::cerr << "unexpected box \"" << message.title << "\": " << message.text << "\n";
      unexpected = true;
      return;
    }
    std::cout << "  " << expected_ << ", as intended: \"" << message.title
              << "\": " << message.text << "\n";
  }
  void Beep() override {}
  // Boxes from now on belong to this step (empty: none is expected).
  void Expect(std::string step) { expected_ = std::move(step); }
  bool unexpected = false;

 private:
  std::string expected_;
};

// The offscreen platform has no windows to raise; the tool raises its
// windows as it should under a window manager. Qt's note of that says
// nothing about the pictures.
QtMessageHandler standardNotes = nullptr;

void QuietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith("This plugin does not support ")) return;
  if (standardNotes != nullptr) {
    standardNotes(type, context, text);
  } else {
    std::cerr << qFormatLogMessage(type, context, text).toStdString() << "\n";
  }
}

bool Save(QWidget& window, const fs::path& file) {
  window.repaint();
  const bool saved = window.grab().save(QString::fromStdString(file.string()), "PNG");
  std::cout << (saved ? "" : "could not write ") << file.string() << "\n";
  return saved;
}

void Click(dravik::windows::Tool& tool, const char* button) {
  tool.main().findChild<QPushButton*>(button)->click();
}

void Type(dravik::windows::Tool& tool, const char* box, const char* text) {
  tool.main().findChild<QLineEdit*>(box)->setText(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dravik-screens PROGRAM_FOLDER OUT_FOLDER\n";
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  standardNotes = qInstallMessageHandler(QuietOffscreenNotes);
  QApplication app(argc, argv);
  const fs::path out = fs::absolute(argv[2]);
  fs::create_directories(out);
  const QTemporaryDir scratch(QDir::tempPath() + "/dravik-screens-XXXXXX");
  if (!scratch.isValid()) {
    std::cerr << "no scratch folder: " << scratch.errorString().toStdString() << "\n";
    return 1;
  }
  const fs::path scratchFolder = scratch.path().toStdString();
  qputenv("CORVEL_REGISTRY", QByteArray::fromStdString((scratchFolder / "registry.ini").string()));
  corvel::settings::registry().set("ElementTool", "FilesFolder",
                                   (scratchFolder / "FS_Files").string());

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
    // A flex bit read, enabled, and read again: the blue "Enabled" state.
    Type(tool, "txt11FlexBitNo", "3");
    Click(tool, "cmd11Rdelem");
    Click(tool, "cmd11Enable");
    Click(tool, "cmd11Rdelem");
    saved &= Save(tool.main(), out / "main_window.png");
    Click(tool, "cmd11IMEI");
    saved &= Save(tool.main(), out / "main_imei.png");
    // A record the element does not have: the phone refuses, the lines are red.
    Click(tool, "cmd11Clear");
    Type(tool, "txt11ElementID", "0032");
    Type(tool, "txt11RecordNo", "0005");
    Type(tool, "txt11Length", "0001");
    std::cout << "main_failed.png shows a failure on purpose: a read of a record the element "
                 "does not have, which the phone refuses\n";
    sink.Expect("the refused read's box");
    Click(tool, "cmd11Rdelem");
    sink.Expect("");
    saved &= Save(tool.main(), out / "main_failed.png");
    // The element list of the technology, after a search.
    Click(tool, "cmd113GAll");
    auto& list = tool.elementList();
    list.findChild<QLineEdit*>("txtsearch")->setText("flex");
    list.findChild<QPushButton*>("Bsearch")->click();
    list.findChild<QPushButton*>("cmd12Rdelem")->click();
    saved &= Save(list, out / "element_list.png");
    list.findChild<QPushButton*>("cmd12Back")->click();
    tool.help().ShowAbout();
    saved &= Save(tool.help(), out / "about.png");
    tool.help().cmdClose_Click();
    auto& progress = tool.progress();
    progress.SetOperation("Getting the File List...", "Please wait while the list of files is read...");
    for (int i = 0; i < 120; ++i) progress.StepProgressBar(20);
    saved &= Save(progress, out / "progress.png");
    progress.hide();
    // The file tree after a listing, and the progress window during a save.
    tool.main().mnu11GSM_Click();
    Click(tool, "cmdViewFiles");
    auto& tree = tool.tree();
    tree.SelectPath("/a/audio/ring1.mid");
    saved &= Save(tree, out / "file_tree.png");
    // Window events run while the save steps its bar: the picture is taken
    // from there once the bar has grown a little.
    bool grabbed = false;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (grabbed || !progress.isVisible() || progress.BarTwips() < 400) return;
      grabbed = true;
      saved &= Save(progress, out / "progress_save.png");
    });
    watch.start();
    sink.Expect("the save's box (into the scratch folder)");
    tree.cmdSaveFile_Click();
    sink.Expect("");
    watch.stop();
    if (!grabbed) {
      std::cerr << "no progress window seen during the save\n";
      saved = false;
    }
    tree.cmdClose_Click();
    tool.Exit();
  };
  const int status = dravik::app::Main(app, options);
  return status == 0 && saved && !sink.unexpected ? 0 : 1;
}
