#include "state/command_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "corvel/automation/error.h"
#include "state/library_paths.h"

namespace talvix {

namespace {

thread_local std::map<std::string, LogFile*> heldLogs;

// The logs this process has begun, by path. Each thread's start-up clears
// the logs of an earlier run, but a log one of our threads has begun holds
// this run's lines (possibly of a command under way on that thread): a
// later thread's start-up leaves it alone. A log is marked and opened, or
// looked up and cleared, under one lock, so a start-up never clears a log
// between its marking and its first line.
std::mutex logsBegunLock;
std::set<std::string>& logsBegun() {
  static std::set<std::string> begun;
  return begun;
}

// Opens a log's name for writing without following a final link and without
// waiting on a FIFO; -1 unless it is a regular file.
int openRegular(const char* fileName, int flags) {
  const std::string path = (logFolder() / fileName).string();
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of the text; a failed write is passed over.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string logTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::unique_ptr<LogFile> LogFile::openForAppend(const char* fileName) {
  const std::lock_guard lock(logsBegunLock);
  const int fd = openRegular(fileName, O_CREAT | O_APPEND);
  if (fd >= 0) logsBegun().insert((logFolder() / fileName).string());
  if (fd < 0) return nullptr;
  return std::unique_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() { ::close(fd_); }

void LogFile::write(std::string_view text) { writeAll(fd_, text); }

void clearLogFile(const char* fileName) {
  const std::lock_guard lock(logsBegunLock);
  if (logsBegun().count((logFolder() / fileName).string()) != 0) return;
  const int fd = openRegular(fileName, 0);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0) writeAll(fd, "\r\n");
  ::close(fd);
  ::unlink((logFolder() / fileName).c_str());
}

CommandLog::CommandLog(const char* fileName) {
  auto it = heldLogs.find(fileName);
  if (it != heldLogs.end()) {
    file_ = it->second;
    return;
  }
  owned_ = LogFile::openForAppend(fileName);
  file_ = owned_.get();
}

CommandLog::~CommandLog() { close(); }

void CommandLog::emptyLine() {
  if (file_ != nullptr) file_->write("\r\n");
}

void CommandLog::line(std::string_view message) {
  if (file_ != nullptr) file_->write(logTimestamp() + std::string(message) + "\r\n");
}

void CommandLog::plainLine(std::string_view message) {
  if (file_ != nullptr) file_->write(std::string(message) + "\r\n");
}

void CommandLog::close() {
  owned_.reset();
  file_ = nullptr;
}

HeldLog::HeldLog(const char* fileName)
    : fileName_(fileName), file_(LogFile::openForAppend(fileName)) {
  if (file_) heldLogs[fileName_] = file_.get();
}

HeldLog::~HeldLog() {
  if (file_) heldLogs.erase(fileName_);
}

void DriverLog::requireOpen() const {
  if (log_ && !log_->isOpen()) {
    corvel::automation::raise(kLogFileAccessError, "Path/File access error");
  }
}

void DriverLog::failure(std::string_view opcode, std::string_view hexIn,
                        const std::exception& error) {
  if (!log_) return;
  int32_t number = corvel::automation::err::InvalidCall;
  std::string description = error.what();
  if (const auto* known = dynamic_cast<const corvel::automation::AutomationError*>(&error)) {
    number = known->number();
    description = known->description();
  }
  // Written as the tools that read these logs expect it: no separator
  // between the data and "Error Number Is ".
  log_->line("  Error occured while sending command " + std::string(opcode) + " with data " +
             std::string(hexIn) + "Error Number Is " + std::to_string(number) +
             ".  Error Description Is " + description);
}

}  // namespace talvix
