// Where the test-command log is written: never through a planted link, and
// never into a fixed folder that every user of the machine shares. The
// timer on a clock of the test's own, and lines of two threads at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvel/clock/clock.h"

#include "corvel/testing/scoped.h"
#include "device/suid.h"
#include "instance/link_instance.h"
#include "instance/testcmd_log.h"

namespace zenlo {
namespace {

namespace fs = std::filesystem;
using corvel::testing::ScopedEnv;
using corvel::testing::TempFolder;

// Reads the whole file as bytes; if the file cannot be opened, the stream yields nothing and the
// result is an empty string.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TcLogFiles : public ::testing::Test {
 protected:
  TempFolder scratch_{"zenlo-tclog"};
  // Declared after scratch_ because it uses scratch_'s path, and before link_, so the link is
  // built with the variable already set; the variable is restored when the fixture is destroyed.
  ScopedEnv registry_{"CORVEL_REGISTRY", (scratch_.path() / "registry.ini").string()};
  LinkInstance link_;
};

TEST_F(TcLogFiles, APlantedLinkIsNotWrittenThrough) {
  const fs::path target = scratch_.path() / "precious.txt";
  std::ofstream(target, std::ios::binary) << "keep\n";
  const fs::path log = scratch_.path() / "tc.log";
  // The log path is a symbolic link to another file; the write must return 0, leave the target's
  // text unchanged and leave the link in place.
  fs::create_symlink(target, log);
  SetTcLogPath(link_, log.c_str());
  EXPECT_EQ(WriteTestCmdLog(link_, "0102", SUID_DATA_BULK, 0), 0);
  EXPECT_EQ(contentOf(target), "keep\n");
  EXPECT_TRUE(fs::is_symlink(log));
}

TEST_F(TcLogFiles, ARegularFileIsAppendedTo) {
  // The "sub" folder does not exist yet, so the write returning 1 means the writer created the
  // folder itself.
  const fs::path log = scratch_.path() / "sub" / "tc.log";
  SetTcLogPath(link_, log.c_str());
  EXPECT_EQ(WriteTestCmdLog(link_, "0102", SUID_DATA_BULK, 0), 1);
  EXPECT_EQ(WriteTestCmdLog(link_, "0304", SUID_DATA_BULK, 1), 1);
  const std::string text = contentOf(log);
  EXPECT_NE(text.find(" ms: 0102\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ms: 0304\r\n"), std::string::npos) << text;
}

class TcLogTimer : public TcLogFiles {
 protected:
  // Every test of this fixture runs on the manual clock, and TearDown uninstalls it before the
  // clock member is destroyed.
  void SetUp() override { corvel::clock::install(&clock_); }
  void TearDown() override { corvel::clock::install(nullptr); }
  corvel::clock::ManualClock clock_;
};

TEST_F(TcLogTimer, ThePrefixCountsFromTheReset) {
  const fs::path log = scratch_.path() / "timer.log";
  SetTcLogPath(link_, log.c_str());
  // The three hours that pass before the reset must not appear in any prefix.
  clock_.advance(std::chrono::hours(3));
  ResetTimerBase(link_);
  clock_.advance(std::chrono::microseconds(123));
  ASSERT_EQ(WriteTestCmdLog(link_, "0102", 6, 0), 1);
  clock_.advance(std::chrono::milliseconds(1234567));
  ASSERT_EQ(WriteTestCmdLog(link_, "0304", 6, 1), 1);
  // 123 µs after the reset gives "0000000.123": seven integer digits with leading zeros, then
  // three decimals. Adding 1234567 ms gives "1234567.123".
  EXPECT_EQ(contentOf(log), "0000000.123 ms: 0102\r\n1234567.123 ms: 0304\r\n");
}

TEST_F(TcLogTimer, ACommandsTimeIsItsDuration) {
  ResetTimerBase(link_);
  clock_.advance(std::chrono::milliseconds(40));
  // The start is stored as the elapsed time, 40 ms; FinishExecTime then replaces it with the time
  // since that start, which is 2.5 ms.
  link_.ExecTimeMs.store(ElapsedMs(link_));
  clock_.advance(std::chrono::microseconds(2500));
  FinishExecTime(link_);
  EXPECT_DOUBLE_EQ(link_.ExecTimeMs.load(), 2.5);
}

TEST_F(TcLogFiles, LinesOfTwoThreadsNeverInterleave) {
  const fs::path log = scratch_.path() / "threads.log";
  SetTcLogPath(link_, log.c_str());
  constexpr int kLines = 1500;
  const std::string texts[2] = {std::string(300, 'A'), std::string(300, 'B')};
  auto writer = [&](int which) {
    for (int i = 0; i < kLines; ++i) {
      const std::string text = texts[which] + std::to_string(i);
      WriteTestCmdLog(link_, text.c_str(), 6, 0);
    }
  };
  {
    std::jthread a(writer, 0);
    std::jthread b(writer, 1);
  }
  std::istringstream lines(contentOf(log));
  std::string line;
  int next[2] = {0, 0};
  double lastTime = -1;
  while (std::getline(lines, line)) {
    // getline strips the '\n'; 16 prefix characters, 300 letters, at least one digit and the '\r'
    // give the minimum length.
    ASSERT_GE(line.size(), 16u + 300u + 2u) << line;
    ASSERT_EQ(line.back(), '\r');
    // The prefix is an 11-character time followed by " ms: ", 16 characters in all.
    ASSERT_EQ(line.substr(11, 5), " ms: ") << line;
    const double time = std::stod(line.substr(0, 11));
    EXPECT_GE(time, lastTime) << "lines out of time order";
    lastTime = time;
    // The body lies between the prefix and the trailing '\r'.
    const std::string body = line.substr(16, line.size() - 17);
    const int which = body[0] == 'A' ? 0 : 1;
    // Each line must be whole and carry its writer's next number, so lines are neither mixed nor
    // reordered within a writer.
    ASSERT_EQ(body, texts[which] + std::to_string(next[which])) << "a mixed line";
    ++next[which];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

struct FolderCase {
  const char* name;
  bool runtimeDir;  // XDG_RUNTIME_DIR set to a folder of the test's own
};

class TcLogDefaultFolder : public TcLogFiles, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(TcLogDefaultFolder, WithoutAHomeTheLogIsInTheRuntimeFolderOrOff) {
  const fs::path runtime = scratch_.path() / "runtime";
  fs::create_directories(runtime);
  // With HOME and XDG_DATA_HOME unset, only XDG_RUNTIME_DIR, when set, is left to choose the
  // default folder.
  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", GetParam().runtimeDir
                                              ? std::optional<std::string>(runtime.string())
                                              : std::nullopt);
  // The shared folder is counted before and after the write; any new entry there fails the test.
  const fs::path shared = fs::temp_directory_path() / "corvel" / "logs";
  const auto countShared = [&] {
    std::error_code ec;
    if (!fs::is_directory(shared, ec)) return std::ptrdiff_t{0};
    return std::distance(fs::directory_iterator(shared, ec), fs::directory_iterator());
  };
  const auto sharedBefore = countShared();

  // A null path asks for the default location.
  SetTcLogPath(link_, nullptr);
  const int written = WriteTestCmdLog(link_, "0102", SUID_DATA_BULK, 0);
  const fs::path path = link_.TcLogPath();
  EXPECT_EQ(countShared(), sharedBefore) << "a log appeared in the shared temporary folder";
  if (GetParam().runtimeDir) {
    EXPECT_EQ(written, 1);
    EXPECT_EQ(path.parent_path(), runtime / "corvel" / "logs");
    EXPECT_NE(contentOf(path).find(" ms: 0102\r\n"), std::string::npos);
  } else {
    // With no usable folder, the write gives 0 and the link keeps an empty path.
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(path.empty()) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, TcLogDefaultFolder,
                         ::testing::Values(FolderCase{"RuntimeFolder", true},
                                           FolderCase{"NoFolder", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zenlo
