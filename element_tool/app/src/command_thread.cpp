#include "dravik/app/command_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <utility>

#include "corvel/automation/server.h"
#include "dravik/app/automation_command_object.h"

namespace dravik::app {

namespace {
// What a refused command returns: the command library's "nothing received".
constexpr int32_t kRefusedCommand = -3;
}  // namespace

namespace automation = corvel::automation;

CommandThread::CommandThread(std::string_view progId) : waker_(std::make_unique<QObject>()) {
  thread_ = std::jthread([this](std::stop_token stop) { Serve(std::move(stop)); });
  const std::string name(progId);
  Run([&name](automation::Object& object) { object = automation::CreateObject(name); });
}

CommandThread::~CommandThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void CommandThread::Serve(std::stop_token stop) {
  for (;;) {
    Call* call = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (!handedOver_.wait(lock, stop, [this] { return !calls_.empty(); })) break;
      call = calls_.front();
      calls_.pop_front();
    }
    try {
      (*call->work)(object_);
    } catch (...) {
      call->error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    call->done = true;
    // Posted under the lock: the caller leaves its wait, and its call goes,
    // only after the post.
    QMetaObject::invokeMethod(
        waker_.get(), [] {}, Qt::QueuedConnection);
  }
  // Released on the thread that made it, with that thread's library state.
  object_.reset();
}

void CommandThread::Run(const std::function<void(automation::Object&)>& work) {
  Call call;
  call.work = &work;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(&call);
  }
  handedOver_.notify_one();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (call.done) break;
    }
    // One round of the window events; it ends at the latest when the
    // finished call's post arrives.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (call.error) std::rethrow_exception(call.error);
}

void CommandThread::RefuseCommands() { refusing_ = true; }

int32_t CommandThread::TESTCMD(const std::string& command, const std::string& hexIn,
                               std::string& hexOut, std::string& fullSendData,
                               std::string& fullReturnData) {
  if (refusing_) {
    hexOut.clear();
    fullSendData.clear();
    fullReturnData.clear();
    return kRefusedCommand;
  }
  // The caller's texts are the tool's shared variables, which the window's
  // events may touch during the call: the command thread works on copies.
  const std::string name = command;
  const std::string in = hexIn;
  std::string out = hexOut;
  std::string sent = fullSendData;
  std::string returned = fullReturnData;
  int32_t result = 0;
  Run([&](automation::Object& object) {
    result = AutomationCommandObject(object).TESTCMD(name, in, out, sent, returned);
  });
  hexOut = std::move(out);
  fullSendData = std::move(sent);
  fullReturnData = std::move(returned);
  return result;
}

void CommandThread::SetCommMode(const std::string& mode) {
  const std::string chosen = mode;
  Run([&](automation::Object& object) { AutomationCommandObject(object).SetCommMode(chosen); });
}

void CommandThread::CloseComPort() {
  Run([](automation::Object& object) { AutomationCommandObject(object).CloseComPort(); });
}

void CommandThread::USB_Shutdown() {
  Run([](automation::Object& object) { AutomationCommandObject(object).USB_Shutdown(); });
}

}  // namespace dravik::app
