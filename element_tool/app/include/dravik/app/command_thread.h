// The program's command object: the command library's CommZ3R on a thread of
// its own.
//
// A phone command can wait for its reply as long as its time-out, and the
// library's receive is one wait on the link library; done on the window
// thread it would freeze the windows. So one command thread owns the object
// for its whole life: it creates it, makes every call on it and releases it.
// It has to be the same thread throughout, because the command library keeps
// its state (mode, time-out, frame format) per thread.
//
// The window thread hands each call over and runs its events until the call
// has returned: the windows repaint and take clicks meanwhile (the tool's
// one-command gate refuses a second command). Calls run one at a time in the
// order they were handed over. What a call raises (an AutomationError above
// all) is raised again on the window thread.
//
// Needs a QCoreApplication; construct, call and destroy it on the window
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "corvel/automation/variant.h"
#include "dravik/windows/command_object.h"

class QObject;

namespace dravik::app {

class CommandThread final : public windows::CommandObject {
 public:
  // Starts the thread and creates the object there by its ProgID. A failed
  // creation raises its AutomationError here, and no thread is left behind.
  explicit CommandThread(std::string_view progId);
  // Releases the object on its thread and ends the thread.
  ~CommandThread() override;
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Runs `work` with the object on the command thread; the calling thread
  // runs its events until it has returned.
  void Run(const std::function<void(corvel::automation::Object&)>& work);

  // Phone commands end here from now on: TESTCMD returns at once as a
  // command that got no reply (-3), empty texts, nothing sent. The program's
  // end asks for it, so that an operation of many commands under way (a
  // listing, a save) stops after the command the phone is answering now
  // instead of running to its last command first. The mode, port and
  // shutdown calls still go through.
  void RefuseCommands();

  int32_t TESTCMD(const std::string& command, const std::string& hexIn, std::string& hexOut,
                  std::string& fullSendData, std::string& fullReturnData) override;
  void SetCommMode(const std::string& mode) override;
  void CloseComPort() override;
  void USB_Shutdown() override;

 private:
  struct Call {
    const std::function<void(corvel::automation::Object&)>* work = nullptr;
    std::exception_ptr error;
    bool done = false;
  };

  void Serve(std::stop_token stop);

  // Lives on the window thread; a finished call posts an empty event to it,
  // which wakes the window thread's wait.
  std::unique_ptr<QObject> waker_;
  std::mutex mutex_;
  std::condition_variable_any handedOver_;
  std::deque<Call*> calls_;
  bool refusing_ = false;  // window thread only
  // Touched by the command thread only.
  corvel::automation::Object object_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace dravik::app
