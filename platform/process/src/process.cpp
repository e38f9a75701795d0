/*
 * Lists processes and starts programs. SystemProcesses turns each numeric entry of the process
 * folder into a ProcessInfo through describe and readFile. It starts programs with posix_spawn
 * after making the path absolute, closing inherited descriptors and resetting signal handling. A
 * detached child goes to the shared Reaper, whose background thread collects it; any other child
 * is left for waitForExit. current() and install() choose the service behind isRunning, which
 * compares both name and argv0 with A-Z folded.
 */
#include "corvel/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvel::process {

namespace {

std::string baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  // With no slash the whole text is kept: "touch" stays "touch", "/usr/bin/touch" gives "touch".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The whole file, or nothing when it cannot be opened or read. A process
// that ends while its entry is read fails the read ("No such process"); a
// file stream would throw there and cost the whole list.
std::string readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A read error drops what was read so far, so a half-read entry counts as unreadable; a
      // clean end of file keeps it.
      if (n < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

ProcessInfo describe(int pid, const std::filesystem::path& dir) {
  ProcessInfo info;
  info.pid = pid;
  std::string cmdline = readFile(dir / "cmdline");
  // Arguments are NUL-separated; the first one ends at the first NUL.
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) info.argv0 = baseName(first);

  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string text = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds " (deleted)" to the link of a program file that was removed; the size test
    // keeps a name that is only that suffix.
    if (text.size() > deleted.size() && text.ends_with(deleted)) {
      text.resize(text.size() - deleted.size());
    }
    info.name = baseName(text);
  } else if (!info.argv0.empty()) {
    info.name = info.argv0;
  } else {
    std::string comm = readFile(dir / "comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    info.name = comm;
  }
  return info;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A-Z fold, byte by byte: "ABC" matches "abc", while every other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Collects the exit status of detached children so that none stays a zombie.
// Only the pids handed to it are waited for, never "any child", so children
// that other code waits for are left alone.
class Reaper {
 public:
  void adopt(int pid) {
    {
      std::lock_guard lock(mutex_);
      pids_.insert(pid);
      if (!thread_.joinable()) {
        // The thread starts on the first adoption only, so a program that never starts a detached
        // child never runs it.
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      }
    }
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      for (auto it = pids_.begin(); it != pids_.end();) {
        int status = 0;
        pid_t r = ::waitpid(*it, &status, WNOHANG);
        // ECHILD means the pid is not, or no longer, our child, so waiting would never succeed;
        // other errors keep it for the next pass.
        if (r == *it || (r < 0 && errno == ECHILD)) {
          it = pids_.erase(it);
        } else {
          ++it;
        }
      }
      if (pids_.empty()) {
        // Sleeps until a pid arrives or a stop is requested, releasing the lock meanwhile so adopt
        // can add pids.
        wake_.wait(lock, stop, [this] { return !pids_.empty(); });
      } else {
        // A false predicate makes this a 200 ms sleep that only a stop cuts short; a pid adopted
        // meanwhile waits for the next pass.
        wake_.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::set<int> pids_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

std::mutex serviceMutex;
std::shared_ptr<ProcessService> installed;

}  // namespace

SystemProcesses::SystemProcesses(std::filesystem::path processFolder)
    : processFolder_(std::move(processFolder)) {}

std::vector<ProcessInfo> SystemProcesses::running() {
  std::vector<ProcessInfo> result;
  std::error_code ec;
  // Stepped with an error code: the stepping never throws either.
  for (std::filesystem::directory_iterator it(processFolder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    std::string name = path.filename().string();
    int pid = 0;
    auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only all-digit positive names are processes: "self" and "uptime" fail to parse, "12a" leaves
    // characters over, "-5" and "0" are not positive.
    if (err != std::errc() || last != name.data() + name.size() || pid <= 0) continue;
    // A process that ended while it was read has left nothing to name it
    // by, and is left out.
    ProcessInfo info = describe(pid, path);
    if (!info.name.empty()) result.push_back(std::move(info));
  }
  return result;
}

LaunchResult SystemProcesses::launch(const LaunchRequest& request) {
  LaunchResult result;
  if (request.program.empty()) {
    result.error = EINVAL;
    return result;
  }
  // The child changes folder before it runs the program, so a relative
  // program path is made absolute against ours first.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(request.program, ec);
  if (ec) {
    result.error = ec.value();
    return result;
  }
  std::string programText = program.string();
  std::vector<std::string> args;
  args.reserve(request.arguments.size() + 1);
  args.push_back(programText);
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into args, which must live until posix_spawn has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  std::string folder;
  // Each setup step runs only while rc is still 0, so the caller gets the error code of the first
  // step that failed.
  int rc = 0;
  if (request.workingFolder) {
    folder = request.workingFolder->string();
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  }
  // The new program inherits none of our descriptors beyond the standard three.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored dispositions and blocked signals carry over exec; the child gets these set back to
  // default and an empty mask.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, programText.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an errno value itself, such as ENOENT for a missing program file.
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  result.pid = pid;
  // A waited-for child is not adopted, so its status stays for waitForExit to collect.
  if (request.detached) reaper().adopt(pid);
  return result;
}

std::shared_ptr<ProcessService> current() {
  std::lock_guard lock(serviceMutex);
  if (installed) return installed;
  static auto system = std::make_shared<SystemProcesses>();
  return system;
}

void install(std::shared_ptr<ProcessService> service) {
  std::lock_guard lock(serviceMutex);
  installed = std::move(service);
}

bool isRunning(ProcessService& service, std::string_view programName) {
  // An empty name is refused: argv0 can be empty, and sameName("", "") would match it.
  if (programName.empty()) return false;
  for (const auto& p : service.running()) {
    if (sameName(p.name, programName) || sameName(p.argv0, programName)) return true;
  }
  return false;
}

bool isRunning(std::string_view programName) { return isRunning(*current(), programName); }

std::optional<int> waitForExit(int pid, std::chrono::milliseconds timeout, std::stop_token stop) {
  if (pid <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A signalled child gives 128 plus the signal: SIGTERM (15) gives 143.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return std::nullopt;
    }
    // waitpid fails for a pid that is not our child or was already collected, for instance by the
    // reaper.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    // A fresh local mutex and condition variable serve only as a 5 ms sleep that a stop request
    // ends early.
    cv.wait_for(lock, stop, std::chrono::milliseconds(5), [] { return false; });
    if (stop.stop_requested()) return std::nullopt;
  }
}

void RecordingProcesses::setRunning(std::vector<ProcessInfo> processes) {
  std::lock_guard lock(mutex_);
  running_ = std::move(processes);
}

void RecordingProcesses::setLaunchResult(LaunchResult result) {
  std::lock_guard lock(mutex_);
  result_ = result;
}

std::vector<LaunchRequest> RecordingProcesses::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::vector<ProcessInfo> RecordingProcesses::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

LaunchResult RecordingProcesses::launch(const LaunchRequest& request) {
  std::lock_guard lock(mutex_);
  // The request is kept as given; the program path is not made absolute as the system service
  // does.
  launches_.push_back(request);
  return result_;
}

}  // namespace corvel::process
