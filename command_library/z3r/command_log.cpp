/*
 * Writes CR LF ended lines to files in the log folder. A HeldLog opens a file and registers its
 * stream in a per-thread map under the file name; any CommandLog built on that thread under the
 * same name writes into that stream. Otherwise a CommandLog opens the file for appending itself
 * and owns it.
 */
#include "z3r/command_log.h"

#include <ctime>
#include <map>

#include "state/library_paths.h"

namespace talvix {

namespace {

// Per thread, so another thread's commands never find a log held here; each pointer belongs to the
// HeldLog that added it.
thread_local std::map<std::string, std::ofstream*> heldLogs;

std::unique_ptr<std::ofstream> openForAppend(const char* fileName) {
  auto out = std::make_unique<std::ofstream>(logFolder() / fileName,
                                             std::ios::app | std::ios::binary);
  if (!*out) return nullptr;
  return out;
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

CommandLog::CommandLog(const char* fileName) {
  auto it = heldLogs.find(fileName);
  if (it != heldLogs.end()) {
    stream_ = it->second;
    return;
  }
  owned_ = openForAppend(fileName);
  stream_ = owned_.get();
}

CommandLog::~CommandLog() { close(); }

void CommandLog::emptyLine() {
  if (stream_ != nullptr) *stream_ << "\r\n";
}

void CommandLog::line(std::string_view message) {
  if (stream_ != nullptr) *stream_ << logTimestamp() << message << "\r\n";
}

void CommandLog::plainLine(std::string_view message) {
  if (stream_ != nullptr) *stream_ << message << "\r\n";
}

// A borrowed stream is only flushed, since its HeldLog still owns it; clearing stream_ turns later
// writes into no-ops.
void CommandLog::close() {
  if (owned_) {
    owned_->close();
    owned_.reset();
  } else if (stream_ != nullptr) {
    stream_->flush();
  }
  stream_ = nullptr;
}

HeldLog::HeldLog(const char* fileName) : fileName_(fileName), stream_(openForAppend(fileName)) {
  if (stream_) heldLogs[fileName_] = stream_.get();
}

HeldLog::~HeldLog() {
  if (stream_) {
    heldLogs.erase(fileName_);
    stream_->close();
  }
}

}  // namespace talvix
