#include "dravik/app/main.h"

#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

#include "corvel/automation/error.h"
#include "corvel/process/process.h"
#include "dravik/app/command_thread.h"
#include "dravik/app/files_folder.h"
#include "dravik/app/pictures.h"
#include "dravik/app/qt_notifier.h"
#include "dravik/core/startup.h"
#include "dravik/core/waiter.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/frm_help.h"
#include "dravik/windows/widgets.h"

namespace dravik::app {

namespace {

// A registration that hangs must not keep the tool from starting; the
// creation after it then reports what is missing.
constexpr auto kRegistrationWait = std::chrono::seconds(30);

void RegisterCommandLibrary(const std::filesystem::path& folder) {
  corvel::process::LaunchRequest request;
  request.program = folder / "regsvr";
  request.arguments = {"/s", (folder / "libTalvix.so").string()};
  request.detached = false;
  const auto started = corvel::process::current()->launch(request);
  if (started.ok()) corvel::process::waitForExit(started.pid, kRegistrationWait);
}

// The run under way: a termination request may come at any moment of it.
bool endRequested = false;
windows::Tool* runningTool = nullptr;
CommandThread* runningCommands = nullptr;

// Window events for the tool's own waits.
void PumpOnce() {
  QEventLoop loop;
  QTimer::singleShot(5, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

void RequestEnd() {
  endRequested = true;
  // A box open now would keep its handler, and with it the end, waiting for
  // the person: it goes as if they had closed it, and no other comes.
  QWidget* last = nullptr;
  while (QWidget* modal = QApplication::activeModalWidget()) {
    auto* box = qobject_cast<QDialog*>(modal);
    if (box == nullptr || box == last) break;
    last = box;
    box->reject();
  }
  // An operation of many commands ends after the one under way.
  if (runningCommands != nullptr) runningCommands->RefuseCommands();
  if (runningTool != nullptr) runningTool->Exit();
}

namespace {

QMessageBox::Icon BoxIcon(core::MessageIcon icon) {
  switch (icon) {
    case core::MessageIcon::None:
      return QMessageBox::NoIcon;
    case core::MessageIcon::Information:
      return QMessageBox::Information;
    case core::MessageIcon::Exclamation:
      return QMessageBox::Warning;
    case core::MessageIcon::Critical:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void QtMessageSink::Show(const core::Message& message) {
  if (endRequested) return;
  QMessageBox box(BoxIcon(message.icon), windows::ToQt(message.title),
                  windows::ToQt(message.text), QMessageBox::Ok,
                  runningTool != nullptr ? &runningTool->FrontWindow() : nullptr);
  // The texts carry what the person typed, folder names and the phone's file
  // names: markup in them is shown as typed, never rendered.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtMessageSink::Beep() { QApplication::beep(); }

void QtWaiter::WaitSeconds(double seconds) { core::PumpingWaiter(&PumpOnce).WaitSeconds(seconds); }

bool DesktopOpener::Open(const std::filesystem::path& document) {
  auto opener = std::make_unique<QProcess>();
  QEventLoop loop;
  bool failedToStart = false;
  QObject::connect(opener.get(), &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(opener.get(), &QProcess::errorOccurred, &loop,
                   [&](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     failedToStart = true;
                     loop.quit();
                   });
  QTimer::singleShot(patience_, &loop, &QEventLoop::quit);
  // What the opener says goes to the tool's own standard error.
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  opener->start(QString::fromStdString(opener_),
                {QUrl::fromLocalFile(QString::fromStdString(document.string())).toString()});
  if (!failedToStart && opener->state() != QProcess::NotRunning) loop.exec();
  if (failedToStart) return false;
  if (opener->state() == QProcess::NotRunning) {
    return opener->exitStatus() == QProcess::NormalExit && opener->exitCode() == 0;
  }
  // The viewer runs in the opener: it is left to run, and the process object
  // goes when it ends.
  QProcess* running = opener.release();
  QObject::disconnect(running, nullptr, &loop, nullptr);
  QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
  return true;
}

int Main(QApplication& app, const StartOptions& options) {
  endRequested = false;
  QCoreApplication::setApplicationName(QStringLiteral("dravik"));
  QCoreApplication::setApplicationVersion(QStringLiteral("5.0"));
  QCoreApplication::setOrganizationName(QStringLiteral("Corvel"));
  QApplication::setWindowIcon(ProgramIcon());
  RegisterCommandLibrary(options.programFolder);
  // Every phone command waits on the command thread; the window thread only
  // runs window events meanwhile and needs no pump hook of its own.
  std::optional<CommandThread> objComm;
  try {
    objComm.emplace("Talvix.CommZ3R");
  } catch (const corvel::automation::AutomationError& error) {
    options.sink->Show(core::StartupFailureMessage(error.number()));
    return 1;
  }
  const auto notifier = InstallDesktopNotifier();

  bool ended = false;
  int status = 0;
  windows::ToolPorts ports;
  ports.objComm = &*objComm;
  ports.sink = options.sink;
  ports.waiter = options.waiter;
  ports.opener = options.opener;
  ports.programFolder = options.programFolder;
  ports.filesFolder = [folder = options.programFolder] { return FilesFolderSetting(folder); };
  ports.endProgram = [&](int code) {
    ended = true;
    status = code;
    QCoreApplication::exit(code);
  };
  int result = 0;
  {
    // Drawn for the sharpest screen, so that no window shows them stretched.
    const double ratio = app.devicePixelRatio();
    windows::Tool tool(ports, {SplashPicture(ratio), LogoPicture(QSize(386, 56), ratio)});
    runningTool = &tool;
    runningCommands = &*objComm;
    // Asked to end while the object was being made.
    if (endRequested) {
      objComm->RefuseCommands();
      tool.Exit();
    }
    if (!ended) tool.help().ShowSplash();
    if (!ended) tool.main().Form_Load();
    if (!ended) {
      tool.main().show();
      if (options.started) options.started(tool);
    }
    result = ended ? status : app.exec();
    runningTool = nullptr;
    runningCommands = nullptr;
  }
  if (notifier) corvel::notify::install(nullptr);
  return result;
}

}  // namespace dravik::app
