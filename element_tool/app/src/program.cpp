// dravik: the element tool's program.
#include <QApplication>
#include <QSocketNotifier>
#include <memory>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "dravik/app/main.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  // A termination request (the desktop session ending) ends the tool the
  // way the person would, so the phone driver is shut down; a box left open
  // does not hold it up.
  std::unique_ptr<QSocketNotifier> terminate;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    terminate = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(terminate.get(), &QSocketNotifier::activated, &app, [] {
      char byte = 0;
      [[maybe_unused]] const auto got = read(signalPipe[0], &byte, 1);
      dravik::app::RequestEnd();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    // Any thread may take the signal, the command thread in the middle of a
    // phone transfer among them: its calls go on.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  dravik::app::QtMessageSink sink;
  dravik::app::QtWaiter waiter;
  dravik::app::DesktopOpener opener;
  dravik::app::StartOptions options;
  options.programFolder = QCoreApplication::applicationDirPath().toStdString();
  options.sink = &sink;
  options.waiter = &waiter;
  options.opener = &opener;
  return dravik::app::Main(app, options);
}
