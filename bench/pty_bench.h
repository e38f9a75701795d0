// What the pseudo-terminal benchmarks share: a raw pseudo-terminal echo that
// moves given byte counts each way (the baseline), and the timing helpers.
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

namespace ptybench {

using Clock = std::chrono::steady_clock;

struct Sizes {
  std::size_t request = 0;
  std::size_t reply = 0;
};

// Microseconds of one call of `round`.
template <typename Round>
double timeOnce(Round& round) {
  const auto start = Clock::now();
  round();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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

// The raw exchange over a pseudo-terminal: the request bytes one way, the
// reply bytes back, answered by an echo thread.
class RawEcho {
 public:
  explicit RawEcho(const Sizes& sizes)
      : request_(sizes.request, '\x3C'), reply_(sizes.reply, '\x5A'), answer_(sizes.reply) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    for (int fd : {master_, slave_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    echo_ = std::jthread([this](std::stop_token stop) {
      std::vector<char> got(request_.size());
      while (readExactly(master_, got.data(), got.size(), stop)) {
        writeAll(master_, reply_.data(), reply_.size());
      }
    });
  }
  ~RawEcho() {
    echo_.request_stop();
    echo_.join();
    ::close(slave_);
    ::close(master_);
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  void operator()() {
    writeAll(slave_, request_.data(), request_.size());
    readExactly(slave_, answer_.data(), answer_.size());
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string request_;
  std::string reply_;
  std::vector<char> answer_;
  std::jthread echo_;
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
