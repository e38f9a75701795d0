// What the pseudo-terminal benchmarks share: a raw client of a simulated
// phone's pseudo-terminal (the baseline), and the timing helpers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ping_pong.h"

namespace ptybench {

using Clock = std::chrono::steady_clock;

using bench::median;
using bench::timeOnce;

// Reads exactly `n` bytes from a non-blocking descriptor, waiting in
// poll(2); false when stopped first.
inline bool readExactly(int fd, char* into, std::size_t n, std::stop_token stop = {}) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (stop.stop_requested()) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

inline void writeAll(int fd, const char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, from, n);
    if (w > 0) {
      from += w;
      n -= static_cast<std::size_t>(w);
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
}

// The raw exchange with a simulated phone on its pseudo-terminal: the same
// frame's bytes written to the phone, its whole reply read back, without
// our libraries. The reply's length is learnt from a first exchange that
// reads until the line has been quiet for a while.
class RawPhoneLine {
 public:
  RawPhoneLine(const std::string& device, std::vector<char> frame) : frame_(std::move(frame)) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
    writeAll(fd_, frame_.data(), frame_.size());
    std::vector<char> piece(4096);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, answer_.empty() ? 5000 : 200) <= 0) break;
      const ssize_t r = ::read(fd_, piece.data(), piece.size());
      if (r <= 0) break;
      answer_.insert(answer_.end(), piece.begin(), piece.begin() + r);
    }
    if (answer_.empty()) {
      ::close(fd_);
      throw std::runtime_error("the phone on " + device + " did not answer");
    }
  }
  ~RawPhoneLine() { ::close(fd_); }
  RawPhoneLine(const RawPhoneLine&) = delete;
  RawPhoneLine& operator=(const RawPhoneLine&) = delete;

  void operator()() { exchange(frame_.data(), frame_.size()); }

  // Writes `n` bytes of a frame built by the caller (as long as the one
  // given at construction) and reads back a reply as long as the first;
  // returns the reply's bytes.
  const std::vector<char>& exchange(const char* frame, std::size_t n) {
    writeAll(fd_, frame, n);
    readExactly(fd_, answer_.data(), answer_.size());
    return answer_;
  }

 private:
  int fd_ = -1;
  std::vector<char> frame_;
  std::vector<char> answer_;
};

// A scratch program folder holding the command-definition files of
// `dataDir`, removed again at the end.
class WorkFolder {
 public:
  WorkFolder(const std::string& prefix, const std::filesystem::path& dataDir)
      : path_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_ / "state");
    for (const char* tci : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci", "qc.tci"}) {
      std::filesystem::copy_file(dataDir / tci, path_ / tci,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `ours` and `baseline` in turns, so that a change in the machine's
// load falls on both alike, and prints the line of the pair; each figure is
// the median of its rounds.
template <typename Ours, typename Baseline>
void measurePair(const char* name, Ours& ours, Baseline& baseline) {
  constexpr int kWarmUp = 50;
  constexpr int kBlocks = 20;
  constexpr int kRoundsPerBlock = 100;
  for (int i = 0; i < kWarmUp; ++i) {
    ours();
    baseline();
  }
  std::vector<double> oursUs;
  std::vector<double> baselineUs;
  for (int block = 0; block < kBlocks; ++block) {
    for (int i = 0; i < kRoundsPerBlock; ++i) oursUs.push_back(timeOnce(ours));
    for (int i = 0; i < kRoundsPerBlock; ++i) baselineUs.push_back(timeOnce(baseline));
  }
  const double o = median(oursUs);
  const double b = median(baselineUs);
  std::printf("%s: ours %.1f us, baseline %.1f us, ratio %.2f\n", name, o, b, o / b);
}

}  // namespace ptybench
