// One QApplication for a whole test binary, on the offscreen platform, so
// window tests need no display. Include it in one source file per binary
// (it also carries the binary's leak-check exceptions).
#pragma once

#include <QApplication>
#include <QByteArray>

namespace dravik::testing {

inline QApplication& OffscreenApp() {
  static int argc = 1;
  static char name[] = "dravik_gui_tests";
  static char* argv[] = {name, nullptr};
  // Kept for the life of the process: widgets of a failed test may outlive
  // any scope we could give it.
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace dravik::testing

// The font configuration library keeps its process-wide caches until exit;
// the leak check under the sanitizers would count them against the test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
