// The phone-sim program, started as a process with an argument list.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <vector>

#include "io_support.h"
#include "sim_test_support.h"

extern char** environ;

using namespace corvel::sim;
using namespace simtest;

namespace {

// Runs phone-sim with its standard output on a pipe; stop() and wait() set pid_ to -1 after
// reaping, so the destructor's SIGKILL only reaches a process still running.
class PhoneSim {
 public:
  explicit PhoneSim(std::vector<std::string> args) {
    args.insert(args.begin(), PHONE_SIM_PATH);
    int out[2];
    // When the pipe cannot be made both pid_ and output_ stay -1, so started() is false and the
    // destructor does nothing.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the dup2 copy on descriptor 1 lacks that flag, so only the
    // child's standard output survives the exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PHONE_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
  }
  ~PhoneSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  // One line of the program's output.
  std::string line() {
    std::string text;
    while (true) {
      // One byte at a time, so nothing past the newline is taken from the pipe; an empty read
      // within kArrive ends the line like a newline, returning the text so far, possibly empty.
      const Bytes b = readFor(output_, 1, kArrive);
      if (b.empty() || b[0] == '\n') return text;
      text.push_back(static_cast<char>(b[0]));
    }
  }
  void signal(int s) { ::kill(pid_, s); }
  // Exit status after a signal, or nullopt when it did not end in time.
  std::optional<int> stop(int s = SIGTERM) {
    ::kill(pid_, s);
    // Polls up to 1500 times 10 ms, about 15 s; an end by signal maps to 128 plus its number, so
    // SIGKILL (9) gives 137. On time-out pid_ is kept and the destructor kills the process.
    for (int i = 0; i < 1500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Blocks with no limit; an end by signal gives -1 here, unlike stop().
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

std::vector<std::string> serialArgs(const std::filesystem::path& state) {
  // A 100 ms restart keeps the retry loops after SIGUSR1 short.
  return {"--serial", "--tci", SIM_TCI_DIR, "--state", state.string(), "--restart-ms", "100"};
}

Bytes exchange(int fd, const Bytes& frame, std::size_t replySize,
               std::chrono::milliseconds limit = kArrive) {
  // An empty result stands for a failed write as well as for no reply.
  if (!writeAll(fd, frame)) return {};
  return readFor(fd, replySize, limit);
}

}  // namespace

TEST(PhoneSimSerial, ServesAFrameOnItsTerminalAndKeepsWritesInItsStateFolder) {
  TempFolder state{"simphone"};
  {
    PhoneSim sim(serialArgs(state.path()));
    ASSERT_TRUE(sim.started());
    const std::string device = sim.line();
    // rfind from position 0 matches only at the start, so the printed line must begin with /dev/.
    ASSERT_EQ(device.rfind("/dev/", 0), 0u) << device;
    const int fd = openRawTerminal(device);
    ASSERT_GE(fd, 0);
    // STELEM of two feature-value bytes, then RDELEM of them.
    const Bytes write =
        exchange(fd, serialFrame(kStelem, concat(address(78, 1, 8, 2), hex("BE EF"))), 25);
    ASSERT_EQ(write.size(), 25u);
    EXPECT_EQ(write[16] >> 4, 8);
    EXPECT_EQ(write[22], status::Success);
    const Bytes read = exchange(fd, serialFrame(kRdelem, address(78, 1, 8, 2)), 27);
    ASSERT_EQ(read.size(), 27u);
    EXPECT_EQ(Bytes(read.begin() + 22, read.begin() + 25), hex("00 BE EF"));
    ::close(fd);
    // SIGTERM ends main's sigwait loop with status 0; leaving the block then destroys sim with its
    // pid already reaped.
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
  // A second process on the same state folder must read back the bytes the first one wrote.
  PhoneSim again(serialArgs(state.path()));
  const int fd = openRawTerminal(again.line());
  ASSERT_GE(fd, 0);
  const Bytes read = exchange(fd, serialFrame(kRdelem, address(78, 1, 8, 2)), 27);
  ASSERT_EQ(read.size(), 27u);
  EXPECT_EQ(Bytes(read.begin() + 22, read.begin() + 25), hex("00 BE EF"));
  ::close(fd);
  EXPECT_EQ(again.stop(SIGINT), 0);
}

TEST(PhoneSimSerial, APoweredOffPhoneAnswersAgainAfterSigusr1) {
  TempFolder state{"simphone"};
  PhoneSim sim(serialArgs(state.path()));
  const int fd = openRawTerminal(sim.line());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, serialFrame(kPwrOff, {}), 24).size(), 24u);
  // Asking for one byte within kSilence: any byte at all means the powered-off phone answered.
  EXPECT_TRUE(exchange(fd, serialFrame(kVersion, {}), 1, kSilence).empty());
  sim.signal(SIGUSR1);
  // Restarting for a moment, then answering: ask until it does.
  Bytes reply;
  // Up to 100 tries of kSilence each outlast the 100 ms restart set by serialArgs.
  for (int i = 0; i < 100 && reply.empty(); ++i)
    reply = exchange(fd, serialFrame(kVersion, {}), 24, kSilence);
  EXPECT_GE(reply.size(), 24u);
  ::close(fd);
  EXPECT_EQ(sim.stop(), 0);
}

TEST(PhoneSimSerial, FaultSwitchesComeFromTheCommandLine) {
  TempFolder state{"simphone"};
  auto args = serialArgs(state.path());
  args.insert(args.end(), {"--fault", "no_answer"});
  PhoneSim sim(args);
  const int fd = openRawTerminal(sim.line());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(exchange(fd, serialFrame(kVersion, {}), 1, kSilence).empty());
  sim.signal(SIGUSR2);  // faults off
  Bytes reply;
  for (int i = 0; i < 100 && reply.empty(); ++i)
    reply = exchange(fd, serialFrame(kVersion, {}), 24, kSilence);
  EXPECT_GE(reply.size(), 24u);
  ::close(fd);
  EXPECT_EQ(sim.stop(), 0);
}

TEST(PhoneSimLan, ListensOnTheStandardPortsOfItsAddress) {
  // An address of our own in 127.0.0.0/8, so the standard ports are free.
  const auto pid = static_cast<unsigned>(::getpid());
  const std::string ip =
      "127.77." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + (pid & 0xFF) % 254);
  PhoneSim sim({"--lan", ip, "--tci", SIM_TCI_DIR});
  ASSERT_EQ(sim.line(), "lan " + ip);
  const int fd = connectTcp(ip, 11000);
  ASSERT_GE(fd, 0);
  const Bytes reply = exchange(fd, z3r05Body(9, kRdelem, address(50, 1, 0, 4)), 17);
  ASSERT_EQ(reply.size(), 17u);
  // The reply's second byte carries back the 9 given to z3r05Body.
  EXPECT_EQ(reply[1], 9);
  ::close(fd);
  const int modem = connectTcp(ip, 11008);
  ASSERT_GE(modem, 0);
  EXPECT_EQ(exchange(modem, text("AT\r"), 9), hex("41540D0D0A4F4B0D0A"));
  ::close(modem);
  EXPECT_EQ(sim.stop(), 0);
}

TEST(PhoneSimArguments, BadArgumentsAreRefused) {
  // Each list ends in usage() and status 2: the empty one at the missing --serial or --lan check,
  // the fault name when it is applied, the others while parsing; --tci is appended so the tables
  // folder is never the cause.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--serial", "--fault", "nonsense"},
                                        {"--serial", "--restart-ms", "x"},
                                        {"--bogus"}}) {
    args.insert(args.end(), {"--tci", SIM_TCI_DIR});
    PhoneSim sim(args);
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(sim.wait(), 2);
  }
  // These arguments parse, so status 1 comes from main's exception path.
  PhoneSim noTables({"--serial", "--tci", "/nonexistent-folder"});
  EXPECT_EQ(noTables.wait(), 1);
}

// A person starting the phone by hand learns from --help what each option
// takes: every fault switch the phone knows, each framing, the unit of the
// restart time.
TEST(PhoneSimArguments, HelpTellsWhatEachOptionTakes) {
  PhoneSim sim({"--help"});
  ASSERT_TRUE(sim.started());
  std::string text;
  // Reading stops once the closing line naming SIGUSR2 has arrived; the 200 bound ends the loop
  // otherwise, since line() then returns empty strings.
  for (int i = 0; i < 200 && text.find("SIGUSR2") == std::string::npos; ++i) {
    text += sim.line() + "\n";
  }
  EXPECT_EQ(sim.wait(), 0);
  for (const char* expected :
       {"--fault NAME[=VALUE]", "no_answer", "delay=MS", "split=N", "split_gap=MS",
        "bad_checksum", "wrong_seq", "oversized_length[=N]", "fail_flag", "garbage[=N]",
        "close", "remove", "hostile_names", "many_files=N", "times=N", "--framing auto|z3r|z3r05",
        "--restart-ms N", "milliseconds", "SIGUSR1", "SIGUSR2"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing from:\n" << text;
  }
}
