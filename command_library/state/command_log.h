// Text logs of the command library ("TalvixLogZ3R.txt", "TalvixLogQC.txt",
// "TalvixLogZENLO.txt" in the log folder). Outside a function-interface call
// a command opens, appends to and closes its log within the command; a
// function-interface call holds its class's log open for the command it runs.
//
// A log is only ever a regular file of its own: its name is opened without
// following a final link, and anything but a regular file there (a link, a
// FIFO, a device) counts as a log that cannot be opened.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvix {

inline constexpr const char* kLogZ3R = "TalvixLogZ3R.txt";
inline constexpr const char* kLogQC = "TalvixLogQC.txt";
inline constexpr const char* kLogZenlo = "TalvixLogZENLO.txt";

// Local date and time as the log lines begin with it.
std::string logTimestamp();

// A log file in the log folder, open for appending (created if missing).
class LogFile {
 public:
  // nullptr when the file cannot be opened or is not a regular file.
  static std::unique_ptr<LogFile> openForAppend(const char* fileName);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the text at the end of the file; a failed write is passed over.
  void write(std::string_view text);

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
};

// Empties a log of an earlier run and removes it. A name that is not a
// regular file (a planted link, say) is left as it is, and so is a log that
// a thread of this process has opened: it is this run's, not an earlier
// one's.
void clearLogFile(const char* fileName);

class CommandLog {
 public:
  // Uses the log the calling thread holds open under `fileName`, else opens
  // the file for appending (and closes it in close() or the destructor). A
  // log that cannot be opened writes nothing: logging never fails a command.
  explicit CommandLog(const char* fileName);
  ~CommandLog();
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  void emptyLine();
  // One line: time stamp, then the message (the messages bring their own
  // leading spaces), then CR LF.
  void line(std::string_view message);
  // A line without time stamp (the function interfaces write these).
  void plainLine(std::string_view message);
  void close();
  bool isOpen() const { return file_ != nullptr; }

 private:
  LogFile* file_ = nullptr;
  std::unique_ptr<LogFile> owned_;
};

// The run-time error of a log file that cannot be opened for appending.
inline constexpr int32_t kLogFileAccessError = 75;

// A command driver's log: writes only while logging was on when the command
// began, into the log a function-interface call holds open or else its own.
class DriverLog {
 public:
  DriverLog(bool on, const char* fileName) {
    if (on) log_.emplace(fileName);
  }
  // Raises the file error (75) when logging is on and the log could not be
  // opened: a command that was asked to log fails rather than run unlogged.
  void requireOpen() const;
  void emptyLine() {
    if (log_) log_->emptyLine();
  }
  // One line joined from its pieces (texts and whole numbers). The pieces
  // are only joined while the log is on: a command's frame and reply can
  // be tens of kilobytes of text that nobody reads when logging is off.
  template <typename... Parts>
  void line(const Parts&... parts) {
    if (!log_) return;
    std::string text;
    (appendPart(text, parts), ...);
    log_->line(text);
  }
  void close() {
    if (log_) log_->close();
  }
  // The whole log of a command that ends before it begins: the empty line
  // that opens every command, and `message`.
  static void only(bool on, const char* fileName, std::string_view message) {
    DriverLog log(on, fileName);
    log.emptyLine();
    log.line(message);
    log.close();
  }
  // The line of a run-time failure in the command `opcode` with `hexIn`:
  // the error's number and description (5 for a failure that carries none).
  void failure(std::string_view opcode, std::string_view hexIn, const std::exception& error);

 private:
  static void appendPart(std::string& out, std::string_view part) { out += part; }
  static void appendPart(std::string& out, int value) { out += std::to_string(value); }

  std::optional<CommandLog> log_;
};

// Holds a log open on the calling thread for the lifetime of the object, so
// that the commands run meanwhile write into the same open file.
class HeldLog {
 public:
  explicit HeldLog(const char* fileName);
  ~HeldLog();
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

 private:
  std::string fileName_;
  std::unique_ptr<LogFile> file_;
};

}  // namespace talvix
