// Helpers of the serial tests: a pseudo-terminal whose far end the test
// plays, COM port numbers named to devices in a scratch folder of the
// test's own, and the two together as one port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvel/testing/scoped.h"

namespace corvel::testing {

// A pseudo-terminal pair. The near (slave) side is the device that the code
// under test opens by path(); the test plays the far (master) side, which is
// non-blocking.
class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // The far end hangs up.
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Sends all of `bytes` from the far end.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // What reaches the far end, until `count` bytes came or `patience` passed.
  std::string receive(std::size_t count,
                      std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + patience;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A scratch folder with a registry file of its own (CORVEL_REGISTRY), in
// which COM port numbers are named to devices through CORVEL_COM<n>. Every
// variable set here is restored when it goes.
class ComPorts {
 public:
  explicit ComPorts(const std::string& stem = "corvel-serial")
      : folder_(stem), registry_("CORVEL_REGISTRY", (folder_.path() / "registry.ini").string()) {}
  ComPorts(const ComPorts&) = delete;
  ComPorts& operator=(const ComPorts&) = delete;

  // COM port `port` stands for the device at `path`.
  void nameDevice(int port, const std::string& path) {
    variables_.push_back("CORVEL_COM" + std::to_string(port));
    names_.emplace_back(variables_.back().c_str(), path);
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  ScopedEnv registry_;
  // ScopedEnv keeps the name's address: both stay put in a deque. Names are
  // restored in the reverse order they were set.
  std::deque<std::string> variables_;
  struct Names : std::deque<ScopedEnv> {
    ~Names() {
      while (!empty()) pop_back();
    }
  } names_;
};

// One pseudo-terminal named as COM port `number` in a scratch folder of its
// own: open port number() and play the far end through farEnd().
class PtyPort {
 public:
  explicit PtyPort(int number) : number_(number) { ports_.nameDevice(number, pty_.path()); }

  int number() const { return number_; }
  PtyPair& farEnd() { return pty_; }
  // The scratch folder, where more ports may be named.
  ComPorts& ports() { return ports_; }

 private:
  int number_;
  ComPorts ports_;
  PtyPair pty_;
};

}  // namespace corvel::testing
