// phone-sim as a process of its own, for tests and benchmarks: started with
// an argument list (never through a shell); the first line it prints is its
// device (the pseudo-terminal of --serial) or its address (--lan). The
// destructor stops it with SIGTERM and waits for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace corvel::sim {

class PhoneSimProcess {
 public:
  // `program` is the phone-sim file; `arguments` follow it.
  PhoneSimProcess(const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ::close(stdout_);
      throw std::runtime_error("cannot start " + program);
    }
    firstLine_ = readLine(std::chrono::seconds(30));
  }
  ~PhoneSimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  PhoneSimProcess(const PhoneSimProcess&) = delete;
  PhoneSimProcess& operator=(const PhoneSimProcess&) = delete;

  // The device (or address) the program printed first.
  const std::string& device() const { return firstLine_; }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

 private:
  std::string readLine(std::chrono::seconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    throw std::runtime_error("the simulated phone printed no device");
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string firstLine_;
};

}  // namespace corvel::sim
