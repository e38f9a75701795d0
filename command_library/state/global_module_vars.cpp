#include "state/global_module_vars.h"

#include "corvel/serial/serial_control.h"
#include "state/command_log.h"
#include "state/library_paths.h"
#include "state/routines.h"

namespace talvix {

namespace {

thread_local std::shared_ptr<ThreadContext> currentContext;

// The start-up clears the logs of an earlier run: each file is emptied,
// given one empty line and removed; a name that is not a regular file of its
// own (a planted link) is left alone. A folder we cannot write to (a
// read-only program folder) must not stop the library from working, so
// failures here are passed over.
void clearLogFiles() {
  for (const char* name : {kLogQC, kLogZ3R, kLogZenlo}) clearLogFile(name);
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

bool isCallingThreadsState(const GlobalModuleVars& state) {
  return currentContext && &currentContext->vars == &state;
}

}  // namespace talvix
