// Processes: the list of running programs (the link library warns when a
// program known to disturb USB enumeration is running) and starting another
// program with an argument list. A program is always started directly, never
// through a shell, so no argument text can turn into a command.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::process {

struct ProcessInfo {
  int pid = 0;
  // Base name of the program file the process runs ("/proc/<pid>/exe"); when
  // that cannot be read, the base name of its first argument; else the name
  // the kernel keeps for it.
  std::string name;
  // Base name of its first argument (empty when unreadable). Differs from
  // `name` for scripts and for programs run through a loader.
  std::string argv0;
};

struct LaunchRequest {
  std::filesystem::path program;                       // started as it is; no search of PATH
  std::vector<std::string> arguments;                  // after the program itself
  std::optional<std::filesystem::path> workingFolder;  // unset: the caller's
  // The caller does not wait for it: the library collects its exit status
  // in the background so that no finished child lingers.
  bool detached = true;
};

struct LaunchResult {
  int pid = -1;
  int error = 0;  // errno value when the start failed
  bool ok() const noexcept { return pid > 0; }
};

// The process services behind one narrow interface, so that tests can show
// the code above any list of programs and see what it would start.
class ProcessService {
 public:
  virtual ~ProcessService() = default;
  virtual std::vector<ProcessInfo> running() = 0;
  virtual LaunchResult launch(const LaunchRequest& request) = 0;
};

// Lists /proc (or a folder laid out like it) and starts programs with
// posix_spawn.
class SystemProcesses final : public ProcessService {
 public:
  explicit SystemProcesses(std::filesystem::path processFolder = "/proc");
  // Processes keep ending while the list is read: one that is gone, or whose
  // entry cannot be read at all, is left out and the rest are still listed.
  std::vector<ProcessInfo> running() override;
  LaunchResult launch(const LaunchRequest& request) override;

 private:
  std::filesystem::path processFolder_;
};

// The service in use (the system's unless a test installed another; nullptr
// restores it).
std::shared_ptr<ProcessService> current();
void install(std::shared_ptr<ProcessService> service);

// True when a running process has the name (compared without regard to the
// case of A-Z) as its `name` or `argv0`.
bool isRunning(std::string_view programName);
bool isRunning(ProcessService& service, std::string_view programName);

// Waits for a child started with `detached` false to end; its exit status
// (the shell's convention: 128 + signal number for a signalled child), or
// nullopt when it has not ended within the time-out, the stop was requested,
// or it is not our child.
std::optional<int> waitForExit(int pid, std::chrono::milliseconds timeout,
                               std::stop_token stop = {});

// Test double: a list of programs that tests set, and the requests it was
// asked to start. Starts nothing.
class RecordingProcesses final : public ProcessService {
 public:
  void setRunning(std::vector<ProcessInfo> processes);
  // The result every later launch gives (default: pid 4242).
  void setLaunchResult(LaunchResult result);
  std::vector<LaunchRequest> launches() const;

  std::vector<ProcessInfo> running() override;
  LaunchResult launch(const LaunchRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessInfo> running_;
  std::vector<LaunchRequest> launches_;
  LaunchResult result_{4242, 0};
};

}  // namespace corvel::process
