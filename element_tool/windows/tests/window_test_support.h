// What window tests share: a command object that records its calls, a sink
// that keeps every box, a waiter that only notes the wait, and a tool built
// on them.
#pragma once

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvel/automation/error.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"

namespace dravik::windows::testing {

class RecordingCommandObject final : public CommandObject {
 public:
  int32_t TESTCMD(const std::string& command, const std::string& hexIn, std::string& hexOut,
                  std::string& fullSendData, std::string& fullReturnData) override {
    Note("TESTCMD " + command + " " + hexIn);
    std::optional<Reply> answered;
    if (answer) answered = answer(command, hexIn);
    const Reply reply = answered          ? *answered
                        : replies.count(command) ? replies.at(command)
                                                 : Reply{};
    hexOut = reply.hexOut;
    fullSendData = "frame of " + command;
    fullReturnData = reply.hexOut;
    return reply.result;
  }
  void SetCommMode(const std::string& mode) override { Note("SetCommMode " + mode); }
  void CloseComPort() override { Note("CloseComPort"); }
  void USB_Shutdown() override { Note("USB_Shutdown"); }

  struct Reply {
    int32_t result = 0;
    std::string hexOut;
  };
  // What TESTCMD answers, by command name (result 0 and no data otherwise).
  std::map<std::string, Reply> replies;
  // Per-call answers, asked first; nullopt leaves the call to `replies`.
  std::function<std::optional<Reply>(const std::string& command, const std::string& hexIn)>
      answer;
  std::vector<std::string> calls;
  // A call whose text equals the key raises this error.
  std::map<std::string, corvel::automation::AutomationError> failures;

 private:
  void Note(const std::string& call) {
    calls.push_back(call);
    if (auto it = failures.find(call); it != failures.end()) throw it->second;
  }
};

class RecordingSink final : public core::MessageSink {
 public:
  void Show(const core::Message& message) override { shown.push_back(message); }
  void Beep() override { ++beeps; }
  std::vector<core::Message> shown;
  int beeps = 0;
};

class NotingWaiter final : public core::Waiter {
 public:
  void WaitSeconds(double seconds) override {
    waits.push_back(seconds);
    if (onWait) onWait();
    QCoreApplication::processEvents();
  }
  std::vector<double> waits;
  std::function<void()> onWait;
};

class RecordingOpener final : public DocumentOpener {
 public:
  bool Open(const std::filesystem::path& document) override {
    opened.push_back(document);
    return result;
  }
  std::vector<std::filesystem::path> opened;
  bool result = true;
};

// A tool on recorders, its main window loaded as the program loads it.
struct ToolFixture {
  // `filesFolder`: the files folder port, left out when empty.
  explicit ToolFixture(std::filesystem::path folder = {}, bool load = true,
                       std::function<std::filesystem::path()> filesFolder = {}) {
    ports.filesFolder = std::move(filesFolder);
    ports.objComm = &comm;
    ports.sink = &sink;
    ports.waiter = &waiter;
    ports.opener = &opener;
    ports.programFolder = std::move(folder);
    ports.endProgram = [this](int status) { ended = status; };
    tool.emplace(ports, Pictures{});
    if (load) {
      tool->main().Form_Load();
      tool->main().show();
      comm.calls.clear();
    }
  }

  Form11& main() { return tool->main(); }
  template <typename T = QWidget>
  T* Find(const char* name) {
    return main().findChild<T*>(name);
  }
  std::string Text(const char* name) { return ToStd(Find<QLineEdit>(name)->text()); }
  std::string Lines(const char* name) { return Find<MultiLineBox>(name)->text(); }

  RecordingCommandObject comm;
  RecordingSink sink;
  NotingWaiter waiter;
  RecordingOpener opener;
  ToolPorts ports;
  std::optional<int> ended;
  std::optional<Tool> tool;
};

inline constexpr auto kRowName = [](const auto& row) { return std::string(row.param.name); };

}  // namespace dravik::windows::testing
