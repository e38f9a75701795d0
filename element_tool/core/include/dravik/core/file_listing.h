// The phone file listing: the "FSAC" requests the tool sends, the volume
// list, the entry records and the names built from them, and the listing's
// run as the window drives it through `ListingIo`.
//
// Byte formats (hex text, upper case as the command library hands it back):
//   volume list  16-bit characters, high byte first; FFFE dropped; two kept
//                words name one volume; 0000 ends the list.
//   entry reply  GSM/3G: 00 01 00 00 then the 273-byte file record.
//                CDMA 1x: file records wherever "/a/" or "/b/" begins at a
//                byte boundary outside the previous record's path field.
//   file record  545 digits: path field (260 bytes, only bytes 1-75 used),
//                attribute (2 bytes), further bytes carried along.
//
// Everything here runs on the caller's thread; nothing is kept between calls
// except in the objects the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/core/state.h"

namespace dravik::core {

inline constexpr const char* kFsacCommand = "FSAC";
inline constexpr const char* kFsacVolumes = "0000000A";
inline constexpr const char* kFsacNextEntry = "0000000801";
inline constexpr const char* kFsacRead = "0000000100000400";
inline constexpr const char* kFsacClose = "00000004";
// In CDMA 1x the listing searches exactly the one volume /a.
inline constexpr const char* kCdmaVolumeReply = "002F00610000";

inline constexpr size_t kRecordDigits = 545;
inline constexpr size_t kPathFieldDigits = 520;
inline constexpr size_t kNameBytes = 75;
inline constexpr size_t kMaxVolumeWords = 201;
inline constexpr size_t kMaxEntries = 1001;

// Hex digit values by character, either case; 0xFF for any other character.
inline constexpr std::array<uint8_t, 256> kHexDigitValue = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  for (int c = 0; c < 10; ++c) table[static_cast<size_t>('0' + c)] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table[static_cast<size_t>('A' + c)] = static_cast<uint8_t>(10 + c);
    table[static_cast<size_t>('a' + c)] = static_cast<uint8_t>(10 + c);
  }
  return table;
}();

// "00000007", the volume's two words, then "/", FFFE, "*.*" and 0.
std::string FsacSearchRequest(std::string_view first, std::string_view second);
// "000000000000", the attribute, the first 150 digits of the record.
std::string FsacOpenRequest(std::string_view attribute, std::string_view record);

struct VolumeScan {
  // The kept words in order, the closing "0000" included when the reply had it.
  std::vector<std::string> words;
  // Complete pairs before the closing word: the volumes to search.
  std::vector<std::pair<std::string, std::string>> volumes;
  bool tooManyWords = false;  // more than the table's 201 words
};
// Reads words up to the first "0000" or the reply's end; a piece shorter than
// a word at the end and an unpaired last word are dropped.
VolumeScan ScanVolumeWords(std::string_view reply);

// The entry count of a search reply as a 16-bit signed number (empty gives
// 0); nullopt when it is not hex text or does not fit.
std::optional<int16_t> EntryCount(std::string_view reply);

// The file records of one entry reply.
std::vector<std::string> EntryRecords(std::string_view reply, bool cdma);
// Record digits 521-524 (what there is of them).
std::string RecordAttribute(std::string_view record);
// Bytes 1-75 of the record as 75 characters; a pair that is not two hex
// digits (a record cut short) gives NUL.
std::string EntryName(std::string_view record);
// A text up to its first NUL.
std::string_view UpToNul(std::string_view text);
// The phone's 8-bit characters (Latin-1) as UTF-8.
std::string Latin1ToUtf8(std::string_view text);

// The tables a listing fills: entry k is the k-th record received.
struct FileEntries {
  std::vector<std::string> records;
  std::vector<std::string> names;
  std::vector<std::string> attributes;
  size_t size() const { return records.size(); }
};

// Round to nearest, halves to even, as the bar's steps are reckoned.
int16_t RoundHalfEven(double value);
// The bar step after one entry request, with e entries left (single precision).
int16_t EntryStep(int32_t barTwips, int32_t entriesLeft);
// The step per name built and per list item (double precision).
int16_t NameStep(int32_t barTwips, size_t entries);

// What the listing needs of its window.
struct ListingIo {
  // Sends one "FSAC" request; the reply lands in the state's strHexOut.
  std::function<int32_t(const std::string& hexIn)> send;
  std::function<void(double seconds)> wait;
  std::function<void(int16_t step)> step;
  std::function<int32_t()> barTwips;
  // Before each search: the progress window's caption and line, its first
  // step, the wait and the main window disabled.
  std::function<void()> beforeSearch;
  // The status box's text while the names are built.
  std::function<void(const std::string& text)> status;
};

enum class ListingOutcome {
  Listed,
  Disconnected,  // path A: no volume reply, no volume or no entry at all
  Mismatch,      // path B: the records do not number the entries reported
  Unforeseen,    // a malformed count, too many words or entries
};

struct ListingResult {
  ListingOutcome outcome = ListingOutcome::Listed;
  FileEntries entries;
  int16_t nameStep = 0;  // the step per name built, and per list item after
  // Unforeseen: the status box's text, which says the listing has stopped
  // and, where it is known, why.
  std::string stoppedText;
};

// The listing from the volume request to the names (steps 3-10); the state's
// strHexIn, strHexOut, lngFsacResult and intFileCount are kept as it goes.
ListingResult RunFileListing(ToolState& state, const ListingIo& io, bool cdma);

// The status box's text and `txtNo`'s after a listing of n files.
std::string ListedStatusText(size_t files);
std::string FoundText(size_t files);

inline constexpr const char* kPhoneDisconnected =
    "The phone is disconnected. Please reconnect the phone and start again.";
// The status box after a listing that stopped for a reason the tool does
// not know (a failed call of the command object).
inline constexpr const char* kListingStopped =
    "The listing of the files in the phone has stopped. No file is listed.";
inline constexpr const char* kListingIncomplete =
    "All the files in the phone are not displayed. The phone may be disconnected. Please RESET "
    "the tool to start again....";

}  // namespace dravik::core
