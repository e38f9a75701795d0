/*
 * Tests the process services against the real /proc and against built folders of process entries.
 * Covered: names listed, entries that vanish or cannot be read, verbatim arguments, working
 * folder, inherited descriptors, exit statuses, detached children collected, waits stopped, and
 * the recording service installed as current.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvel/process/process.h"
#include "corvel/testing/scoped.h"
#include "corvel/text/ascii.h"

namespace fs = std::filesystem;
using namespace corvel::process;
using namespace std::chrono_literals;

namespace {

// Programs started for a test, ended with it whatever the test's outcome.
class Children {
 public:
  // Kills and collects each started program, so an assertion that ends a test early leaves no
  // child behind.
  ~Children() {
    for (int pid : pids_) {
      ::kill(pid, SIGKILL);
      waitForExit(pid, 30s);
    }
  }
  void add(int pid) { pids_.push_back(pid); }

 private:
  std::vector<int> pids_;
};

void writeFile(const fs::path& path, std::string_view bytes) {
  // Binary mode and an explicit length, so embedded NUL bytes are written as given.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(ProcessList, ShowsThisProgramUnderItsFileName) {
  SystemProcesses system;
  auto self = fs::read_symlink("/proc/self/exe").filename().string();
  bool found = false;
  for (const auto& p : system.running()) {
    if (p.pid == ::getpid()) {
      found = true;
      EXPECT_EQ(p.name, self);
      EXPECT_EQ(p.argv0, self);
    }
  }
  EXPECT_TRUE(found);

  // The upper-cased name still matches, because the comparison folds A-Z.
  EXPECT_TRUE(isRunning(system, corvel::text::upper(self)));
  EXPECT_FALSE(isRunning(system, "no-such-program-" + std::to_string(::getpid()) + ".exe"));
  EXPECT_FALSE(isRunning(system, ""));
}

// Shell loops start and end short programs all the time: a process that
// ends between being listed and being read must not cost the others their
// place in the list.
TEST(ProcessList, FindsTheProgramWhileOthersStartAndEnd) {
  SystemProcesses system;
  Children churn;
  for (int i = 0; i < 2; ++i) {
    auto started =
        system.launch({"/bin/sh", {"-c", "while :; do /bin/true; done"}, std::nullopt, false});
    ASSERT_TRUE(started.ok()) << started.error;
    churn.add(started.pid);
  }
  const auto self = corvel::text::upper(fs::read_symlink("/proc/self/exe").filename().string());
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  int scans = 0;
  int missed = 0;
  // Up to 2000 scans or 3 seconds, and every scan must find this program.
  for (; scans < 2000 && std::chrono::steady_clock::now() < deadline; ++scans) {
    if (!isRunning(system, self)) ++missed;
  }
  EXPECT_EQ(missed, 0) << "of " << scans << " scans";
}

// A folder laid out like /proc, where some entries cannot be read: a file
// that is a folder fails its read as the entry of a process that has just
// gone does.
TEST(ProcessList, AnEntryThatCannotBeReadIsLeftOutAndTheScanGoesOn) {
  corvel::testing::TempFolder root("corvel-proc");
  auto entry = [&](const char* pid) {
    fs::create_directory(root.path() / pid);
    return root.path() / pid;
  };
  // Read normally.
  constexpr char arguments[] = "/opt/tools/kivrum\0--flash";  // each ends in a NUL
  writeFile(entry("101") / "cmdline", std::string_view(arguments, sizeof arguments));
  // The link's target need not exist: only the link text is read.
  fs::create_symlink("/opt/tools/kivrum", root.path() / "101" / "exe");
  // Nothing of it can be read.
  fs::create_directory(entry("102") / "cmdline");
  // With cmdline and comm both folders and no exe link, all three reads fail, the name stays empty
  // and 102 is left out.
  fs::create_directory(root.path() / "102" / "comm");
  // Its arguments cannot be read; its program file can.
  fs::create_directory(entry("103") / "cmdline");
  // 103 takes its name from the exe link while its argv0 stays empty.
  fs::create_symlink("/usr/lib/mrouterruntime.exe", root.path() / "103" / "exe");
  // Only the name the kernel keeps can be read.
  fs::create_directory(entry("104") / "cmdline");
  // The trailing newline is stripped, so 104 is listed as "viewer".
  writeFile(root.path() / "104" / "comm", "viewer\n");
  // No process.
  writeFile(root.path() / "uptime", "1.0 1.0\n");
  // Neither "uptime" nor "self" is numeric, so neither is listed.
  fs::create_directory(root.path() / "self");

  SystemProcesses folder(root.path());
  std::set<std::tuple<int, std::string, std::string>> listed;
  for (const auto& p : folder.running()) listed.insert({p.pid, p.name, p.argv0});
  const std::set<std::tuple<int, std::string, std::string>> wanted = {
      {101, "kivrum", "kivrum"},
      {103, "mrouterruntime.exe", ""},
      {104, "viewer", ""},
  };
  EXPECT_EQ(listed, wanted);
  EXPECT_TRUE(isRunning(folder, "MRouterRuntime.exe"));
  EXPECT_FALSE(isRunning(folder, "mrouterconfig.exe"));
}

TEST(Launch, ArgumentsReachTheProgramVerbatimInTheGivenFolder) {
  corvel::testing::TempFolder dir("corvel-process");
  // Texts that a shell would act upon must arrive as plain file names.
  const std::vector<std::string> names = {"a b", "x;touch pwned", "$(touch pwned2)", "*"};
  SystemProcesses system;
  LaunchRequest request;
  request.program = "/usr/bin/touch";
  request.arguments = names;
  request.workingFolder = dir.path();
  request.detached = false;
  auto result = system.launch(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(waitForExit(result.pid, 30s), 0);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(dir.path() / n)) << n;
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
}

TEST(Launch, ReportsExitStatusAndFailures) {
  SystemProcesses system;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int errorWanted;
    std::optional<int> exitWanted;
  };
  // The shell that kills itself gives 128 + 15; the missing file fails in posix_spawn with ENOENT;
  // the empty path fails before it with EINVAL.
  const Case cases[] = {
      {"/bin/sh", {"-c", "exit 7"}, 0, 7},
      {"/bin/sh", {"-c", "kill -TERM $$"}, 0, 128 + SIGTERM},
      {"/no/such/program", {}, ENOENT, std::nullopt},
      {"", {}, EINVAL, std::nullopt},
  };
  for (const auto& c : cases) {
    LaunchRequest request{c.program, c.args, std::nullopt, false};
    auto result = system.launch(request);
    EXPECT_EQ(result.error, c.errorWanted) << c.program;
    if (c.exitWanted) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(waitForExit(result.pid, 30s), c.exitWanted);
    } else {
      EXPECT_FALSE(result.ok());
    }
  }
}

TEST(Launch, ChildInheritsNoDescriptorOfOurs) {
  corvel::testing::TempFolder dir("corvel-process");
  // Opened without close-on-exec, so only the closing of descriptors from 3 up keeps it from the
  // child.
  int fd = ::open((dir.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(fd, 3);
  SystemProcesses system;
  // The shell exits 1 when its own descriptor table holds that number.
  std::string script = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && exit 1; exit 0";
  auto result = system.launch({"/bin/sh", {"-c", script}, std::nullopt, false});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(waitForExit(result.pid, 30s), 0);
  ::close(fd);
}

TEST(Launch, RelativeProgramIsFoundFromOurFolderNotTheChildsOne) {
  corvel::testing::TempFolder dir("corvel-process");
  auto cwd = fs::current_path();
  // Our folder becomes /usr so "bin/touch" names /usr/bin/touch, while the child itself runs in
  // the temporary folder.
  fs::current_path("/usr");
  SystemProcesses system;
  auto result = system.launch({"bin/touch", {"made"}, dir.path(), false});
  // Restored before any assertion can end the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(waitForExit(result.pid, 30s), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "made"));
}

TEST(Launch, DetachedChildIsCollected) {
  SystemProcesses system;
  auto result = system.launch({"/bin/true", {}, std::nullopt, true});
  ASSERT_TRUE(result.ok());
  // A child nobody collects stays in /proc as a zombie.
  auto dir = fs::path("/proc") / std::to_string(result.pid);
  // Polls up to 3000 times 10 ms for the entry to vanish, which happens only once the child is
  // collected.
  for (int i = 0; i < 3000 && fs::exists(dir); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Launch, WaitEndsOnStop) {
  SystemProcesses system;
  auto result = system.launch({"/bin/sleep", {"30"}, std::nullopt, false});
  ASSERT_TRUE(result.ok());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // The stop after 50 ms ends the 60-second wait with nullopt while the child still runs.
  EXPECT_EQ(waitForExit(result.pid, 60s, stop.get_token()), std::nullopt);
  ::kill(result.pid, SIGKILL);
  // SIGKILL is 9, so the status is 128 + 9.
  EXPECT_EQ(waitForExit(result.pid, 30s), 128 + SIGKILL);
}

TEST(RecordingProcesses, StandsInForTheSystem) {
  auto recorder = std::make_shared<RecordingProcesses>();
  // argv0 differs from name only in case; either one would match.
  recorder->setRunning({{101, "mrouterruntime.exe", "MROUTERRUNTIME.EXE"}});
  recorder->setLaunchResult({-1, ENOENT});
  install(recorder);
  EXPECT_TRUE(isRunning("MRouterRuntime.exe"));
  EXPECT_FALSE(isRunning("mrouterconfig.exe"));
  // The recorder starts nothing and returns the failure set above.
  auto result = current()->launch({"/opt/kivrum", {"--flash"}, fs::path("/opt"), true});
  EXPECT_EQ(result.error, ENOENT);
  ASSERT_EQ(recorder->launches().size(), 1u);
  EXPECT_EQ(recorder->launches()[0].program, "/opt/kivrum");
  EXPECT_EQ(recorder->launches()[0].arguments, std::vector<std::string>{"--flash"});
  install(nullptr);
  EXPECT_NE(dynamic_cast<SystemProcesses*>(current().get()), nullptr);
}
