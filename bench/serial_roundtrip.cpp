// serial_roundtrip: "RDELEM" through the command library over a
// pseudo-terminal to the simulated phone, beside a raw pseudo-terminal echo
// that moves the same number of bytes each way.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "classes/comm_z3r.h"
#include "state/library_paths.h"
#include "corvel/sim/phone_sim_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPort = 7;
constexpr int kWarmUp = 50;
constexpr int kBlocks = 20;
constexpr int kRoundsPerBlock = 100;
// Element 100, record 1, offset 0, 8 bytes.
const std::string kAddress =
    "0064"
    "0001"
    "0000"
    "0008";

// The simulated phone on a pseudo-terminal of its own.
struct PhoneSim : corvel::sim::PhoneSimProcess {
  PhoneSim(const std::string& tciDir, const std::string& stateDir)
      : PhoneSimProcess(PHONE_SIM_PATH, {"--serial", "--tci", tciDir, "--state", stateDir}) {}
};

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Reads exactly `n` bytes from a non-blocking descriptor, waiting in
// poll(2); false when stopped first.
bool readExactly(int fd, char* into, std::size_t n, std::stop_token stop = {}) {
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

void writeAll(int fd, const char* from, std::size_t n) {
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

}  // namespace

int main() {
  try {
    namespace fs = std::filesystem;
    const fs::path work =
        fs::temp_directory_path() / ("serial-roundtrip-" + std::to_string(::getpid()));
    fs::create_directories(work / "state");
    for (const char* tci : {"CDMA.tci", "3GSM.tci", "umts.tci", "GSM.tci", "qc.tci"}) {
      fs::copy_file(fs::path(TALVIX_DATA_DIR) / tci, work / tci,
                    fs::copy_options::overwrite_existing);
    }
    talvix::setLibraryFolderForTesting(work);

    PhoneSim phone(TALVIX_DATA_DIR, (work / "state").string());
    ::setenv(("CORVEL_COM" + std::to_string(kPort)).c_str(), phone.device().c_str(), 1);
    auto object = talvix::CommZ3R::create();
    auto& comm = static_cast<talvix::CommZ3R&>(*object);
    if (comm.SetupComPort(kPort, 115200) != 1) throw std::runtime_error("cannot set up the port");

    std::string hexOut, sent, returned;
    auto command = [&] {
      const int32_t status = comm.TESTCMD("RDELEM", kAddress, hexOut, sent, returned, true);
      if (status != 8) throw std::runtime_error("RDELEM failed with " + std::to_string(status));
    };
    command();
    const Sizes sizes{sent.size() / 2, returned.size() / 2};
    RawEcho echo(sizes);

    // The two run in turns, so that a change in the machine's load falls on
    // both alike; each figure is the median of its rounds.
    for (int i = 0; i < kWarmUp; ++i) {
      command();
      echo();
    }
    std::vector<double> ours;
    std::vector<double> baseline;
    for (int block = 0; block < kBlocks; ++block) {
      for (int i = 0; i < kRoundsPerBlock; ++i) ours.push_back(timeOnce(command));
      for (int i = 0; i < kRoundsPerBlock; ++i) baseline.push_back(timeOnce(echo));
    }
    comm.CloseComPort();

    const double oursUs = median(ours);
    const double baselineUs = median(baseline);
    std::error_code ec;
    fs::remove_all(work, ec);
    std::printf("serial_roundtrip: ours %.1f us, baseline %.1f us, ratio %.2f\n", oursUs,
                baselineUs, oursUs / baselineUs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serial_roundtrip: %s\n", e.what());
    return 1;
  }
}
