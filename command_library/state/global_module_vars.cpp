#include "state/global_module_vars.h"

#include <fstream>
#include <system_error>

#include "corvel/serial/serial_control.h"
#include "state/library_paths.h"
#include "state/routines.h"

namespace talvix {

namespace {

thread_local std::shared_ptr<ThreadContext> currentContext;

// The start-up clears the logs of an earlier run: each file is created
// empty, given one empty line and removed. A folder we cannot write to (a
// read-only program folder) must not stop the library from working, so
// failures here are passed over.
void clearLogFiles() {
  std::filesystem::path folder = logFolder();
  for (const char* name : {"TalvixLogQC.txt", "TalvixLogZ3R.txt", "TalvixLogZENLO.txt"}) {
    std::filesystem::path file = folder / name;
    {
      std::ofstream out(file, std::ios::trunc | std::ios::binary);
      if (out) out << "\r\n";
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

}  // namespace

void InitThreadState() {
  if (currentContext) return;
  auto context = std::make_shared<ThreadContext>();
  // The hidden form's table list is filled when the form is created.
  context->form.listCRCArray = fcs16TableTexts();
  GlobalModuleVars& g = context->vars;
  context->form.MSComm1 = std::make_shared<corvel::serial::SerialControl>();
  g.objSerial = context->form.MSComm1;
  g.sngCmdTimeout = 15.0f;
  g.bSequencerActive = false;
  g.strCommandFormat = "Z3R";
  g.bZenloActive = false;
  g.intSeqNumber = -1;
  g.bClearBufferState = true;
  g.bLogging = false;
  g.strSocketsIP = "192.168.0.254";
  g.lngSocketsPort = 11000;
  g.intUsbAnyState = 0;
  g.intDeviceNumber = 1;
  g.bFTM6050Mode = false;
  g.bCRCTableLoaded = false;
  g.bRS232Override = false;
  currentContext = context;
  clearLogFiles();
  g.strScriptBuffer.clear();
  g.bScriptBufferState = false;
}

std::shared_ptr<ThreadContext> threadContext() {
  if (!currentContext) InitThreadState();
  return currentContext;
}

GlobalModuleVars& threadState() { return threadContext()->vars; }
FormMain& threadForm() { return threadContext()->form; }

}  // namespace talvix
