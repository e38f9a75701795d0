#include "instance/testcmd_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "device/suid.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"

namespace zenlo {

namespace {

int64_t Ns(corvel::clock::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t NowNs() { return Ns(corvel::clock::now()); }

}  // namespace

double ElapsedMs(LinkInstance& link) { return ElapsedMsAt(link, corvel::clock::now()); }

double ElapsedMsAt(LinkInstance& link, corvel::clock::SteadyTime now) {
  return static_cast<double>(Ns(now) - link.CounterBase.load()) / 1e6;
}

void ResetTimerBase(LinkInstance& link) { link.CounterBase.store(NowNs()); }

void FinishExecTime(LinkInstance& link) {
  // The timer orders nothing else: relaxed, so a command pays no fence for it.
  // A receive on another thread than its send reads another thread's clock,
  // which may lie a little behind: the time is never taken below zero.
  link.ExecTimeMs.store(
      std::max(0.0, ElapsedMs(link) - link.ExecTimeMs.load(std::memory_order_relaxed)),
      std::memory_order_relaxed);
}

std::string DefaultTcLogName(const std::tm& t) {
  const std::string folder = DefaultLogFolder();
  if (folder.empty()) return {};  // no log folder: the log is off
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d_%02d_%02d_%02d_%02d_%02d.log", t.tm_year + 1900 - 2000,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return folder + stamp;
}

int SetTcLogPath(LinkInstance& link, const char* path) {
  if (path && *path) {
    link.SetTcLogPathText(path);
    return 1;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  link.SetTcLogPathText(DefaultTcLogName(local));
  return 1;
}

std::string TestCmdLogLine(double elapsedMs, std::string_view text, int32_t transport,
                           int direction) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%011.3f ms: ", elapsedMs);
  std::string line(prefix);
  auto from = [&](size_t at, size_t count) {
    return at < text.size() ? text.substr(at, count) : std::string_view();
  };
  if (transport == SUID_DATA_BULK) {
    if (text.size() < 24) {
      line += text;
    } else {
      line += text.substr(0, 24);
      line += ' ';
      line += text.substr(24);
    }
  } else if (transport == SUID_DATA_CTRL) {
    const size_t start = direction == 0 ? 16 : 20;
    line += from(start, 16);
    if (text.size() > start + 16) {
      line += ' ';
      line += text.substr(start + 16);
    }
  } else {
    line += text;
  }
  line += "\r\n";
  return line;
}

namespace {

// Appends to a regular file as AppendToRegularFile does. With `whole`, a
// write that stops part way (a full disk, a file size limit) is taken back,
// so the file never ends in a torn line. `error` gets the errno of a
// failure, or -1 when the path is not a regular file.
bool AppendRegular(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                   bool makeFolder, bool whole, int* error) {
  *error = 0;
  if (path.empty()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only ever a regular file of its own: a final link is not followed and
    // a FIFO is not waited on.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
      struct stat st {};
      bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      if (!written) *error = -1;
      std::span<const uint8_t> rest = bytes;
      while (written && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest = rest.subspan(static_cast<size_t>(n));
        if (!written) *error = n < 0 ? errno : ENOSPC;
      }
      // One writer appends at a time, so the size before the write is
      // where this write began.
      if (!written && whole && *error != -1 && rest.size() < bytes.size()) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size);
      }
      ::close(fd);
      return written;
    }
    *error = errno;
    if (errno != ENOENT || !makeFolder) return false;
    // The folder of the path in use may not exist yet: make it once and try
    // again.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  return false;
}

std::string WhyNotWritten(int error) {
  if (error == -1) return "it is not a regular file";
  if (error == ELOOP) return "it is a symbolic link, which the log never follows";
  return std::generic_category().message(error);
}

}  // namespace

bool AppendToRegularFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         bool makeFolder) {
  int error = 0;
  return AppendRegular(path, bytes, makeFolder, false, &error);
}

int WriteTestCmdLog(LinkInstance& link, const char* text, int32_t transport, int direction) {
  if (!text) return 0;
  // One writer at a time: lines of the caller's thread and of the window
  // thread never interleave, and each line's time is taken in the order the
  // lines reach the file.
  static std::mutex writer;
  // The paths whose failure was told and that have not been written since:
  // a log that keeps failing is told once, not once per line.
  static std::set<std::string> told;
  std::lock_guard lock(writer);
  const std::string line = TestCmdLogLine(ElapsedMs(link), text, transport, direction);
  const std::filesystem::path path = link.TcLogPath();
  // No path: there is no log folder, which was told already.
  if (path.empty()) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  int error = 0;
  const bool written =
      AppendRegular(path, std::span<const uint8_t>(bytes, line.size()), true, true, &error);
  if (written) {
    told.erase(path.string());
    if (link.TcLogFailing.exchange(0) != 0) PostToMainWindow(link, Notice::TcLogChanged);
    return 1;
  }
  // The caller's command goes on regardless; the person running it learns
  // that the log they asked for is not being kept.
  if (told.insert(path.string()).second) {
    std::fprintf(stderr, "Zenlo: the test-command log cannot be written to %s: %s\n", path.c_str(),
                 WhyNotWritten(error).c_str());
  }
  if (link.TcLogFailing.exchange(1) == 0) PostToMainWindow(link, Notice::TcLogChanged);
  return 0;
}

void ForgetTcLogFailure(LinkInstance& link) {
  if (link.TcLogFailing.exchange(0) != 0) PostToMainWindow(link, Notice::TcLogChanged);
}

}  // namespace zenlo
