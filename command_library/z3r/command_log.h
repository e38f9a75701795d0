// Text logs of the command library ("TalvixLogZ3R.txt", "TalvixLogQC.txt",
// "TalvixLogZENLO.txt" in the log folder). Outside a function-interface call
// a command opens, appends to and closes its log within the command; a
// function-interface call holds its class's log open for the command it runs.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace talvix {

inline constexpr const char* kLogZ3R = "TalvixLogZ3R.txt";
inline constexpr const char* kLogQC = "TalvixLogQC.txt";
inline constexpr const char* kLogZenlo = "TalvixLogZENLO.txt";

// Local date and time as the log lines begin with it.
std::string logTimestamp();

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

 private:
  std::ofstream* stream_ = nullptr;
  std::unique_ptr<std::ofstream> owned_;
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
  std::unique_ptr<std::ofstream> stream_;
};

}  // namespace talvix
