// Saving one phone file: the look-up of the selected path among the listed
// entries, the read loop's judgement of each result, the file name the phone
// gives and the one written to disk, the byte decoding, and the write that
// never leaves a partial file or follows a link.
//
// Results of the "FSAC" calls (the command library's codes): 6 and 8 are
// both good (a control phone answers 8 with data, a bulk phone 6); -1, -3
// and -999 mean the phone has gone, and so do the link library's codes the
// command library hands on for a phone that was unplugged (267) or a socket
// that closed (36); any other negative result, 10 (the phone's failure flag)
// and the link library's other codes (above 10) are errors the save does not
// go on from; the rest (0-5, 9) are taken as data after a pause. A request
// the phone did not answer within the command time-out (NoReplyWithinTimeOut)
// means it has gone, whichever request it was: the save stops there without
// another request, which would wait as long again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/core/file_listing.h"
#include "dravik/core/state.h"

namespace dravik::core {

// A phone file larger than this is not believed: the save stops there.
inline constexpr size_t kMaxSaveBytes = size_t{64} << 20;
// Reads of one file, whatever they return.
inline constexpr size_t kMaxSaveReads = (kMaxSaveBytes / 1024) * 2;
// Reads in a row that bring no data and no end.
inline constexpr size_t kMaxEmptyReads = 16;

inline constexpr const char* kFilesFolderName = "FS_Files";

// The last entry among 0 .. min(fileCount, names) - 1 whose name up to its
// first NUL equals the path up to its first NUL.
std::optional<size_t> FindEntry(const std::vector<std::string>& names, int32_t fileCount,
                                std::string_view path);

bool IsGoodFsacResult(int32_t result);

enum class ReadVerdict { Done, Data, Disconnected, Unhandled };
struct ReadJudgement {
  ReadVerdict verdict = ReadVerdict::Data;
  bool pause = false;  // a result neither good nor failing: the phone gets a moment
};
ReadJudgement JudgeRead(int32_t result, std::string_view hexOut);

// The part of an entry's name after its last "/" or "\" (the name's last
// character is not searched), up to its first NUL.
std::string FileNameOf(std::string_view name);
// The name written to disk: control characters, "/" and "\" become "_";
// characters from 0x80 on are taken as Latin-1 and written in UTF-8.
// nullopt for an empty name, "." and "..".
std::optional<std::string> SafeFileName(std::string_view fileName);

// Hex digits in either case, two per byte; nullopt for anything else.
std::optional<std::string> DecodeHexBytes(std::string_view hex);

// (5800 - bar) / (name + data + 110) / 3, rounded, at least 1.
int16_t ByteStep(int32_t barTwips, size_t nameLength, size_t dataLength);
// The bar after `count` steps of the same size.
int32_t AdvanceBar(int32_t barTwips, int16_t step, size_t count);

// Writes one file in pieces: `Open` makes a new temporary file in the
// folder (creating the folder when missing), `Append` adds bytes, `Commit`
// puts it in the place of `name` in one step. A link in that place is
// replaced, never followed. A failure, or destruction before `Commit`,
// removes the temporary file: nothing is left behind. Each call returns the
// reason of a failure. `name` must be one path component (SafeFileName).
class SafeFileWriter {
 public:
  SafeFileWriter() = default;
  ~SafeFileWriter();
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;
  std::optional<std::string> Open(const std::filesystem::path& folder, const std::string& name);
  std::optional<std::string> Append(std::string_view bytes);
  std::optional<std::string> Commit();

 private:
  void Abandon();
  int dir_ = -1;
  int fd_ = -1;
  std::string temp_;
  std::string name_;
};

// Writes the bytes as the file `name` (one path component, as SafeFileName
// gives) in `folder`, creating the folder when it is missing. The bytes go to
// a new temporary file in the folder first, which then replaces the old file
// in one step; a link in its place is replaced, never followed. On failure
// nothing is left behind and the reason is returned.
std::optional<std::string> WriteFileSafely(const std::filesystem::path& folder,
                                           const std::string& name, std::string_view bytes);

// What the save needs of its windows.
struct SaveIo {
  // Sends one "FSAC" request; the reply lands in the state's strHexOut.
  std::function<int32_t(const std::string& hexIn)> send;
  std::function<void(double seconds)> wait;
  std::function<void(int16_t step)> step;
  // `count` steps of one size at once (the window draws and pumps once).
  std::function<void(int16_t step, size_t count)> steps;
  std::function<int32_t()> barTwips;
  std::function<void()> showProgress;
};

struct SaveRequest {
  FileEntries entries;  // the hidden lists' items
  std::string selectedPath;
  bool usb = true;  // the "USB" menu item: a pause after a read that is not good
  std::filesystem::path folder;  // where the file goes
  size_t maxBytes = kMaxSaveBytes;
};

enum class SaveOutcome { Saved, Folder, BadName, Disconnected, Unhandled, WriteFailed };

struct SaveResult {
  SaveOutcome outcome = SaveOutcome::Saved;
  std::filesystem::path path;  // Saved: the file written
  std::string phoneName;       // BadName: the name as the phone gave it
  std::string error;           // WriteFailed: why
  size_t bytes = 0;
};

// Steps 1-12 of the save. Nothing is sent for a folder or a name that cannot
// be used on disk; the file is written only after a good close.
SaveResult RunFileSave(ToolState& state, const SaveIo& io, const SaveRequest& request);

}  // namespace dravik::core
