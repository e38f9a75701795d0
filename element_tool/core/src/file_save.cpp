#include "dravik/core/file_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "dravik/core/progress.h"
#include "dravik/core/report.h"

namespace dravik::core {

namespace {

// A file comes in a thousand pieces and more: the decoding is table-driven
// and the buffer grows geometrically.
bool AppendHexBytes(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  const size_t start = out.size();
  const size_t needed = start + hex.size() / 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
  out.resize(needed);
  char* to = out.data() + start;
  const auto* from = reinterpret_cast<const unsigned char*>(hex.data());
  for (size_t i = 0; i < hex.size(); i += 2) {
    const uint8_t high = kHexDigitValue[from[i]];
    const uint8_t low = kHexDigitValue[from[i + 1]];
    if (high > 15 || low > 15) {
      out.resize(start);
      return false;
    }
    *to++ = static_cast<char>(high << 4 | low);
  }
  return true;
}

std::string Reason(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::optional<size_t> FindEntry(const std::vector<std::string>& names, int32_t fileCount,
                                std::string_view path) {
  // Entries 0 .. n-1 only: the entry past the last is empty, and the empty
  // path of the top node would match it.
  const size_t count = fileCount < 0 ? 0 : std::min(names.size(), static_cast<size_t>(fileCount));
  const std::string_view wanted = UpToNul(path);
  std::optional<size_t> found;
  for (size_t j = 0; j < count; ++j) {
    if (UpToNul(names[j]) == wanted) found = j;
  }
  return found;
}

bool IsGoodFsacResult(int32_t result) { return result == 6 || result == 8; }

ReadJudgement JudgeRead(int32_t result, std::string_view hexOut) {
  if (result == -1 || result == -3 || result == -999 || result == 36 || result == 267) {
    return {ReadVerdict::Disconnected, false};
  }
  if (result < 0 || result >= 10) return {ReadVerdict::Unhandled, false};
  const bool pause = !IsGoodFsacResult(result);
  return {hexOut == "08" ? ReadVerdict::Done : ReadVerdict::Data, pause};
}

std::string FileNameOf(std::string_view name) {
  size_t start = 0;
  if (name.size() >= 2) {
    for (size_t i = name.size() - 1; i-- > 0;) {
      if (name[i] == '/' || name[i] == '\\') {
        start = i + 1;
        break;
      }
    }
  }
  return std::string(UpToNul(name.substr(start)));
}

std::optional<std::string> SafeFileName(std::string_view fileName) {
  const std::string_view name = UpToNul(fileName);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string safe(name);
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') c = '_';
  }
  return Latin1ToUtf8(safe);
}

std::optional<std::string> DecodeHexBytes(std::string_view hex) {
  std::string out;
  if (!AppendHexBytes(hex, out)) return std::nullopt;
  return out;
}

int16_t ByteStep(int32_t barTwips, size_t nameLength, size_t dataLength) {
  const double step = static_cast<double>(5800 - barTwips) /
                      static_cast<double>(nameLength + dataLength + 110) / 3.0;
  const int16_t rounded = RoundHalfEven(step);
  return rounded == 0 ? int16_t{1} : rounded;
}

int32_t AdvanceBar(int32_t barTwips, int16_t step, size_t count) {
  for (size_t i = 0; i < count && barTwips < kBarFullTwips; ++i) {
    barTwips = StepProgressBar(barTwips, step);
  }
  return barTwips;
}

SafeFileWriter::~SafeFileWriter() {
  Abandon();
  if (dir_ >= 0) ::close(dir_);
}

void SafeFileWriter::Abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_, temp_.c_str(), 0);
  }
}

std::optional<std::string> SafeFileWriter::Open(const std::filesystem::path& folder,
                                                const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return "the name \"" + name + "\" cannot be used";
  }
  if (dir_ >= 0 || fd_ >= 0) return "a file is being written already";
  name_ = name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create the folder " + folder.string() + ": " + ec.message();
  dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) return Reason("cannot open the folder", errno);
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ = "." + name + ".saving-" + std::to_string(::getpid()) + "-" +
            std::to_string(serial.fetch_add(1));
    fd_ = ::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0644);
    if (fd_ < 0 && errno != EEXIST) return Reason("cannot create the file", errno);
  }
  if (fd_ < 0) return "cannot create a temporary file";
  return std::nullopt;
}

std::optional<std::string> SafeFileWriter::Append(std::string_view bytes) {
  if (fd_ < 0) return "no file is being written";
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      Abandon();
      return Reason("cannot write the file", error);
    }
    written += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> SafeFileWriter::Commit() {
  if (fd_ < 0) return "no file is being written";
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    const int error = errno;
    ::unlinkat(dir_, temp_.c_str(), 0);
    return Reason("cannot write the file", error);
  }
  // The rename replaces a link in the name's place rather than following it.
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir_, temp_.c_str(), 0);
    return Reason("cannot replace the file", error);
  }
  return std::nullopt;
}

std::optional<std::string> WriteFileSafely(const std::filesystem::path& folder,
                                           const std::string& name, std::string_view bytes) {
  SafeFileWriter writer;
  if (auto error = writer.Open(folder, name)) return error;
  if (auto error = writer.Append(bytes)) return error;
  return writer.Commit();
}

SaveResult RunFileSave(ToolState& s, const SaveIo& io, const SaveRequest& request) {
  SaveResult result;
  auto end = [&](SaveOutcome outcome) {
    result.outcome = outcome;
    return result;
  };
  io.step(20);
  io.wait(0.5);
  io.step(10);

  const std::optional<size_t> entry =
      FindEntry(request.entries.names, s.intFileCount, request.selectedPath);
  if (!entry) return end(SaveOutcome::Folder);
  const std::string& name = request.entries.names[*entry];
  const std::string fileName = FileNameOf(name);
  // The name comes from the phone: settled before anything is sent, so a
  // name that cannot be used costs no transfer.
  const std::optional<std::string> diskName = SafeFileName(fileName);
  if (!diskName) {
    result.phoneName = fileName;
    return end(SaveOutcome::BadName);
  }
  const std::string attribute =
      *entry < request.entries.attributes.size() ? request.entries.attributes[*entry] : "";
  const std::string record =
      *entry < request.entries.records.size() ? request.entries.records[*entry] : "";

  // The bytes go to a temporary file in the folder as they come; it becomes
  // the file only after a good close, and goes on every other way out.
  SafeFileWriter writer;
  if (auto error = writer.Open(request.folder, *diskName)) {
    result.error = *error;
    return end(SaveOutcome::WriteFailed);
  }

  io.wait(0.25);
  s.strHexIn = FsacOpenRequest(attribute, record);
  s.lngFsacResult = io.send(s.strHexIn);
  if (NoReplyWithinTimeOut(s.lngFsacResult, s.strFullReturnData)) {
    return end(SaveOutcome::Disconnected);
  }
  if (!IsGoodFsacResult(s.lngFsacResult)) return end(SaveOutcome::Unhandled);

  // Pieces are written in blocks: a syscall per 1024-byte piece would cost
  // more than the piece.
  constexpr size_t kWriteBlock = 64 * 1024;
  std::string pending;
  pending.reserve(kWriteBlock + 4096);
  auto flush = [&]() -> std::optional<std::string> {
    if (pending.empty()) return std::nullopt;
    auto error = writer.Append(pending);
    pending.clear();
    return error;
  };
  size_t bytes = 0;
  size_t digits = 0;
  size_t reads = 0;
  size_t emptyReads = 0;
  for (bool first = true;; first = false) {
    io.step(first ? 10 : 20);
    if (s.strHexOut == "08") break;
    // A phone that never ends the file cannot keep the save going.
    if (reads == kMaxSaveReads || emptyReads == kMaxEmptyReads) {
      return end(SaveOutcome::Unhandled);
    }
    s.strHexIn = kFsacRead;
    s.lngFsacResult = io.send(s.strHexIn);
    ++reads;
    // A phone silent for a whole time-out has gone: another request (the
    // close of the unhandled path) would only wait as long again.
    if (NoReplyWithinTimeOut(s.lngFsacResult, s.strFullReturnData)) {
      return end(SaveOutcome::Disconnected);
    }
    const ReadJudgement judged = JudgeRead(s.lngFsacResult, s.strHexOut);
    if (judged.pause && request.usb) io.wait(0.5);
    if (judged.verdict == ReadVerdict::Disconnected) return end(SaveOutcome::Disconnected);
    if (judged.verdict == ReadVerdict::Unhandled) return end(SaveOutcome::Unhandled);
    if (judged.verdict == ReadVerdict::Data) {
      const size_t before = pending.size();
      if (!AppendHexBytes(s.strHexOut, pending)) return end(SaveOutcome::Unhandled);
      digits += s.strHexOut.size();
      bytes += pending.size() - before;
      emptyReads = s.strHexOut.empty() ? emptyReads + 1 : 0;
      if (bytes > request.maxBytes) return end(SaveOutcome::Unhandled);
      if (auto error = pending.size() >= kWriteBlock ? flush() : std::nullopt) {
        // The phone's file is still open: closed, unjudged, before the box.
        io.send(kFsacClose);
        result.error = *error;
        return end(SaveOutcome::WriteFailed);
      }
    }
  }

  if (auto error = flush()) {
    io.send(kFsacClose);
    result.error = *error;
    return end(SaveOutcome::WriteFailed);
  }
  io.wait(0.25);
  s.strHexIn = kFsacClose;
  s.lngFsacResult = io.send(s.strHexIn);
  if (NoReplyWithinTimeOut(s.lngFsacResult, s.strFullReturnData)) {
    return end(SaveOutcome::Disconnected);
  }
  if (!IsGoodFsacResult(s.lngFsacResult)) return end(SaveOutcome::Unhandled);

  io.step(20);
  const size_t nameLength = name.size();
  const int16_t byteStep = ByteStep(io.barTwips(), nameLength, digits);
  io.showProgress();
  io.steps(byteStep, digits);
  // The name's steps: one per character passed looking for the last "/",
  // then one per character of the file name.
  const size_t slash = name.size() >= 2 ? name.find_last_of("/\\", name.size() - 2)
                                        : std::string::npos;
  const size_t passed = slash == std::string::npos ? (name.size() >= 2 ? name.size() - 1 : 0)
                                                   : name.size() - 1 - slash;
  io.steps(byteStep, passed + fileName.size());
  io.step(10);
  io.showProgress();

  if (auto error = writer.Commit()) {
    result.error = *error;
    return end(SaveOutcome::WriteFailed);
  }
  io.step(10);
  result.path = request.folder / *diskName;
  result.bytes = bytes;
  return end(SaveOutcome::Saved);
}

}  // namespace dravik::core
