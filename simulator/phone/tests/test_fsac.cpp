// The phone's file system as the element tool walks it with "FSAC" requests:
// volumes, searches, entry records, and files read back byte for byte.
#include <gtest/gtest.h>

#include "sim_test_support.h"

using namespace corvel::sim;
using namespace simtest;

namespace {

// Each request goes straight to the model's FSAC command, with no framing or transport.
CommandReply fsac(PhoneModel& phone, const Bytes& request) { return phone.execute(kFsac, request); }

// The request is 00 00 00 07, then the volume, "/", the 0xFFFE word and the pattern as big-endian
// 16-bit words, then a zero word. For example "/a" starts 00 2F 00 61 00 2F FF FE.
Bytes searchRequest(std::string_view volume, std::string_view pattern = "*.*") {
  Bytes out = hex("00 00 00 07");
  auto word = [&](std::uint16_t w) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  };
  // Casting to uint8_t first keeps a char above 0x7F from sign-extending into the high byte of the
  // word.
  for (char c : volume) word(static_cast<std::uint8_t>(c));
  word('/');
  word(0xFFFE);
  for (char c : pattern) word(static_cast<std::uint8_t>(c));
  word(0);
  return out;
}

// What the tool takes from an entry reply: the 545 digits from digit 9.
std::string recordOf(const Bytes& reply) { return toHex(reply).substr(8, 545); }

// The first 150 digits are 75 bytes of name, each pair turned into one character. The name stops
// at the first NUL, or is whole if there is none.
std::string nameOf(const std::string& record) {
  std::string name;
  for (std::size_t i = 0; i < 150; i += 2)
    name.push_back(static_cast<char>(hex(record.substr(i, 2))[0]));
  return name.substr(0, name.find('\0'));
}

Bytes readWhole(PhoneModel& phone, const std::string& record) {
  // Open with the attribute and the first 150 digits of the record.
  Bytes open = concat(hex("00 00 00 00 00 00"), hex(record.substr(520, 4)));
  open = concat(open, hex(record.substr(0, 150)));
  const auto opened = fsac(phone, open);
  EXPECT_TRUE(opened.data.empty()) << nameOf(record);
  Bytes content;
  // Each read asks for up to 0x0400 bytes (1024). The 5000-read guard caps a file at about 5 MB,
  // so a reader that never ends fails instead of hanging.
  for (int guard = 0; guard < 5000; ++guard) {
    const auto piece = fsac(phone, hex("00 00 00 01 00 00 04 00"));
    // Only a reply that is exactly the single byte 0x08 ends the file.
    // ALoneEightByteNeverEndsAFileEarly shows file data never arrives as that lone byte.
    if (piece.data == Bytes{0x08}) break;
    EXPECT_LE(piece.data.size(), 1024u);
    content.insert(content.end(), piece.data.begin(), piece.data.end());
  }
  // The close must answer with no data.
  EXPECT_TRUE(fsac(phone, hex("00 00 00 04")).data.empty());
  return content;
}

}  // namespace

TEST(Fsac, VolumeListNamesTheTwoVolumes) {
  PhoneModel phone(config());
  // The reply lists "/a" and "/b" as 16-bit words, with 0xFFFE between them and a zero word at the
  // end.
  EXPECT_EQ(toHex(fsac(phone, hex("00 00 00 0A")).data), "002F0061FFFE002F00620000");
}

TEST(Fsac, SearchesCountFilesAllFoldersDeep) {
  PhoneModel phone(config());
  for (const char* volume : {"/a", "/b"}) {
    const auto reply = fsac(phone, searchRequest(volume));
    // A search answers with a two-byte big-endian count covering files in every subfolder.
    ASSERT_EQ(reply.data.size(), 2u);
    EXPECT_EQ((reply.data[0] << 8) | reply.data[1], phone.files().filesOf(volume).size()) << volume;
  }
  EXPECT_EQ(fsac(phone, searchRequest("/b", "*.txt")).data, hex("00 02"));
  EXPECT_EQ(fsac(phone, searchRequest("/z")).data, hex("00 00"));
  // A request cut off after the "/" word, with no separator or terminator, fails.
  EXPECT_TRUE(fsac(phone, hex("00 00 00 07 00 2F")).failed);
}

TEST(Fsac, EveryFileListsAndReadsBackExactly) {
  PhoneModel phone(config());
  std::size_t total = 0;
  bool sawLarge = false;
  for (const char* volume : {"/a", "/b"}) {
    const auto count = fsac(phone, searchRequest(volume)).data;
    const int entries = (count[0] << 8) | count[1];
    std::vector<std::string> records;
    for (int i = 0; i < entries; ++i) {
      // Each "00 00 00 08 01" returns the next entry of the last search.
      const auto reply = fsac(phone, hex("00 00 00 08 01"));
      // GSM and 3G: the reply begins with 00 01 00 00 and the path's "/".
      ASSERT_EQ(toHex(reply.data).substr(0, 10), "000100002F");
      // CDMA 1x: the record starts wherever "/a/" or "/b/" begins, at any
      // digit, so each reply must hold exactly one such place.
      const std::string digits = toHex(reply.data);
      std::size_t places = 0;
      // The check moves one hex digit at a time rather than one byte, because a record may begin
      // at an odd digit.
      for (std::size_t at = 0; at + 6 <= digits.size(); ++at) {
        const auto six = digits.substr(at, 6);
        if (six == "2F612F" || six == "2F622F") ++places;
      }
      EXPECT_EQ(places, 1u) << digits.substr(8, 60);
      records.push_back(recordOf(reply.data));
    }
    // Past the last entry: no record.
    EXPECT_EQ(fsac(phone, hex("00 00 00 08 01")).data, hex("00 02 00 00"));
    for (const auto& record : records) {
      ASSERT_EQ(record.size(), 545u);
      // Digits 520 to 523 hold attribute 0020, the same value written by hand in the direct opens
      // below.
      EXPECT_EQ(record.substr(520, 4), "0020");
      const std::string name = nameOf(record);
      const PhoneFile* file = phone.files().find(name);
      ASSERT_NE(file, nullptr) << name;
      const Bytes content = readWhole(phone, record);
      EXPECT_EQ(content, file->content) << name;
      // At least one file above 1 MiB means readWhole must make over a thousand reads.
      sawLarge = sawLarge || content.size() > 1024 * 1024;
      ++total;
    }
  }
  // The two volumes together list as many entries as the model holds files.
  EXPECT_EQ(total, phone.files().files().size());
  EXPECT_TRUE(sawLarge);
}

// tail08.bin is 1025 bytes ending in 0x08. It is read as 1023 bytes and then 2, so its last piece
// is never the lone 0x08 that marks the end.
TEST(Fsac, ALoneEightByteNeverEndsAFileEarly) {
  PhoneModel phone(config());
  const PhoneFile* tail = phone.files().find("/b/data/tail08.bin");
  ASSERT_NE(tail, nullptr);
  ASSERT_EQ(tail->content.size(), 1025u);
  ASSERT_EQ(tail->content.back(), 0x08);
  // This rules out one.bin being a file whose whole content equals the end marker.
  ASSERT_NE(phone.files().find("/a/one.bin")->content, Bytes{0x08});
  // A direct open is attribute 0x0020 followed by the path text and a NUL.
  Bytes open = concat(hex("00 00 00 00 00 00 00 20"), text("/b/data/tail08.bin"));
  open.push_back(0);
  ASSERT_TRUE(fsac(phone, open).data.empty());
  const auto first = fsac(phone, hex("00 00 00 01 00 00 04 00")).data;
  const auto second = fsac(phone, hex("00 00 00 01 00 00 04 00")).data;
  EXPECT_EQ(first.size(), 1023u);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(fsac(phone, hex("00 00 00 01 00 00 04 00")).data, Bytes{0x08});
}

TEST(Fsac, FailuresAreReported) {
  PhoneModel phone(config());
  // Open of a file that is not there.
  Bytes open = concat(hex("00 00 00 00 00 00 00 20"), text("/a/nothing.bin"));
  open.push_back(0);
  const auto missing = fsac(phone, open);
  EXPECT_TRUE(missing.failed);
  // A missing file fails with BadRecordNumber as its only data byte.
  EXPECT_EQ(missing.data, Bytes{status::BadRecordNumber});
  // A read with no file open ends at once, so a reader cannot loop.
  const auto read = fsac(phone, hex("00 00 00 01 00 00 04 00"));
  EXPECT_TRUE(read.failed);
  // The failed read answers the lone 0x08, so readWhole's loop would end here too.
  EXPECT_EQ(read.data, Bytes{0x08});
  // An unknown sub-command (0x63) and a header cut to two bytes both fail.
  EXPECT_TRUE(fsac(phone, hex("00 00 00 63")).failed);
  EXPECT_TRUE(fsac(phone, hex("00 00")).failed);
}

TEST(Fsac, FileSystemSwitchesAddFilesUntilCleared) {
  PhoneModel phone(config());
  const auto countOf = [&](const char* volume) {
    const auto data = fsac(phone, searchRequest(volume)).data;
    return (data.at(0) << 8) | data.at(1);
  };
  const int standardB = countOf("/b");
  // hostile_names and many_files=1000 add to /b. The search count grows by the number of hostile
  // paths plus 1000.
  ASSERT_TRUE(phone.faults().apply("hostile_names"));
  ASSERT_TRUE(phone.faults().apply("many_files=1000"));
  EXPECT_EQ(countOf("/b"),
            standardB + static_cast<int>(PhoneFileSystem::hostilePaths().size()) + 1000);
  // extended(true, 1000) builds the same switched file set apart from the phone, to compare
  // contents against.
  const PhoneFileSystem switched = PhoneFileSystem::extended(true, 1000);
  for (const auto& path : PhoneFileSystem::hostilePaths()) {
    Bytes open = concat(hex("00 00 00 00 00 00 00 20"), text(path));
    open.push_back(0);
    ASSERT_FALSE(fsac(phone, open).failed) << path;
    // A single read piece must equal each hostile file's whole content.
    const auto piece = fsac(phone, hex("00 00 00 01 00 00 04 00")).data;
    EXPECT_EQ(piece, switched.find(path)->content) << path;
    // Each file is closed before the next open; that reply is not checked.
    fsac(phone, hex("00 00 00 04"));
  }
  phone.faults().clear();
  // Clearing the switches returns /b to its standard count.
  EXPECT_EQ(countOf("/b"), standardB);
  Bytes open = concat(hex("00 00 00 00 00 00 00 20"), text("/b/../../x"));
  open.push_back(0);
  // A path that climbs out of /b through ".." fails to open.
  EXPECT_TRUE(fsac(phone, open).failed);
}
