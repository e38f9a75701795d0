// The datalog files and the ring without a phone: the names files get and
// the stem a rotation keeps, reads into the ring and dumps on request
// against a plain model of "the latest bytes", rotation of continuous files
// under a clock of the test's own (gathered reads cut where a file fills,
// a counter for names already taken), and the relay's latest-chunk rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "datalog/datalog_files.h"
#include "datalog/datalogger.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "stream_doubles.h"
#include "support/link_test_kit.h"

namespace zenlo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

Bytes ContentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DatalogNames, StemAndName) {
  const std::tm when = At(2024, 3, 5, 9, 7, 3);
  struct Case {
    const char* name;
    const char* path;
    const char* fileName;
  };
  const Case cases[] = {
      {"Folder", "/logs/", "/logs/24_03_05_09_07_03.bin"},
      {"WindowsFolder", "C:\\ostrel\\logs\\", "C:\\ostrel\\logs\\24_03_05_09_07_03.bin"},
      {"BinFile", "/logs/capture.bin", "/logs/capture_24_03_05_09_07_03.bin"},
      {"LastDotOnly", "/logs/a.b.txt", "/logs/a.b_24_03_05_09_07_03.bin"},
      {"NoDot", "/logs/capture", "/logs/capture24_03_05_09_07_03.bin"},
      {"EndsInDot", "/logs/capture.", "/logs/capture.24_03_05_09_07_03.bin"},
      {"DotInFolderName", "/logs/v1.2/capture", "/logs/v1.2/capture24_03_05_09_07_03.bin"},
      {"DotInWindowsFolder", "C:\\a.b\\cap", "C:\\a.b\\cap24_03_05_09_07_03.bin"},
      {"BareName", "cap.bin", "cap_24_03_05_09_07_03.bin"},
      {"HiddenFile", "/logs/.bin", "/logs/_24_03_05_09_07_03.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DatalogFileName(DatalogStem(c.path), when), c.fileName) << c.name;
  }
  EXPECT_EQ(DatalogStamp(At(2009, 12, 31, 23, 59, 58)), "09_12_31_23_59_58");
  EXPECT_EQ(FolderPart("/a/b.c/d"), "/a/b.c/");
  EXPECT_EQ(FolderPart("name"), "");
}

// A link instance set up as a start with a datalog mode sets it up, without
// threads or a device.
class DatalogLink : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-datalog"};
  LinkInstance link_;

  void Prepare(int32_t mode, int32_t ringSize, int32_t fileSize, const fs::path& path) {
    link_.LoggerMode.store(mode);
    link_.RingSize.store(ringSize);
    link_.DatalogFileSize.store(fileSize);
    link_.RingBuffer.assign(static_cast<size_t>(ringSize) + 256, kCanary);
    link_.OnRequestBuffer.assign(static_cast<size_t>(ringSize), 0);
    link_.RingPosition.store(0);
    link_.RingWrapped.store(0);
    link_.SetDatalogPath(path.string());
  }
  bool CanaryIntact() const {
    const auto size = static_cast<size_t>(link_.RingSize.load());
    return std::all_of(link_.RingBuffer.begin() + static_cast<std::ptrdiff_t>(size),
                       link_.RingBuffer.end(), [](uint8_t b) { return b == kCanary; });
  }
  static constexpr uint8_t kCanary = 0xEE;
};

// Random chunk sizes as reads bring them: 1 to 4096 bytes.
struct RingCase {
  const char* name;
  int32_t ringSize;
  int32_t fileSize;
  size_t total;
};

class RingDump : public DatalogLink, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingDump, DumpsTheLatestBytesOldestFirst) {
  const RingCase& c = GetParam();
  const fs::path file = scratch_.path() / "dump.bin";
  Prepare(4, c.ringSize, c.fileSize, file);
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> chunk(1, kDatalogReadSize);
  Bytes model;  // everything read since the last dump
  auto feed = [&](size_t total) {
    size_t fed = 0;
    while (fed < total) {
      Bytes piece(std::min(chunk(random), total - fed));
      for (auto& b : piece) b = static_cast<uint8_t>(random());
      PutInRing(link_, piece);
      model.insert(model.end(), piece.begin(), piece.end());
      fed += piece.size();
    }
  };
  auto latest = [&] {
    const size_t n = std::min({model.size(), static_cast<size_t>(c.fileSize),
                               static_cast<size_t>(c.ringSize)});
    return Bytes(model.end() - static_cast<std::ptrdiff_t>(n), model.end());
  };

  feed(c.total);
  Bytes expected = latest();
  ASSERT_EQ(WriteDataLog(link_), 1);
  EXPECT_EQ(ContentOf(file), expected);
  EXPECT_TRUE(CanaryIntact());
  EXPECT_EQ(link_.RingWrapped.load(), 0);

  // A second dump takes only what came since the first.
  model.clear();
  feed(1000);
  const Bytes second = latest();
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_EQ(WriteDataLog(link_), 1);
  EXPECT_EQ(ContentOf(file), expected);
  EXPECT_TRUE(CanaryIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingDump,
    ::testing::Values(RingCase{"BelowTheFileSize", 65536, 16384, 10000},
                      RingCase{"WrappedSeveralTimes", 65536, 16384, 200000},
                      RingCase{"ExactlyOneRing", 65536, 16384, 65536},
                      RingCase{"FileSizeAboveTheRing", 65536, 1 << 20, 200000},
                      RingCase{"WholeRingAfterAWrap", 65536, 65536, 70000}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DatalogLink, ReadsNearTheRingsEndStopAtIt) {
  Prepare(4, 65536, 16384, scratch_.path() / "x.bin");
  EXPECT_EQ(RingReadRoom(65536, 0), kDatalogReadSize);
  EXPECT_EQ(RingReadRoom(65536, 65536 - 100), 100u);
  EXPECT_EQ(RingReadRoom(65536, 65536), 0u);
  link_.RingPosition.store(65536 - 100);
  PutInRing(link_, Bytes(4096, 0x11));
  EXPECT_EQ(link_.RingPosition.load(), 4096 - 100);
  EXPECT_EQ(link_.RingWrapped.load(), 1);
  EXPECT_TRUE(CanaryIntact());
}

TEST_F(DatalogLink, ContinuousFilesRotateAtTheFileSize) {
  int second = 0;
  SetDatalogClock(link_, [&] { return At(2024, 3, 5, 9, 7, second); });
  const fs::path folder = scratch_.path() / "logs" / "";
  Prepare(1, 65536, 16384, folder);
  NewDatalogFileName(link_, 0);
  const fs::path first = folder / "24_03_05_09_07_00.bin";
  EXPECT_EQ(link_.DatalogPath(), first.string());
  EXPECT_TRUE(fs::is_directory(folder));

  const Bytes a(10000, 0xA1);
  const Bytes b(10000, 0xB2);
  const Bytes c(300, 0xC3);
  second = 1;
  PutInRing(link_, a);
  ASSERT_EQ(WriteDataLog(link_), 1);
  EXPECT_EQ(link_.DatalogPath(), first.string()) << "rotated before the file size";
  second = 2;
  PutInRing(link_, b);
  ASSERT_EQ(WriteDataLog(link_), 1);
  const fs::path next = folder / "24_03_05_09_07_02.bin";
  EXPECT_EQ(link_.DatalogPath(), next.string());
  PutInRing(link_, c);
  ASSERT_EQ(WriteDataLog(link_), 1);

  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(ContentOf(first), both);
  EXPECT_EQ(ContentOf(next), c);
  EXPECT_EQ(link_.FileBytes.load(), 300);
}

// Reads gathered into one write end up in the files a write after every
// read would make: a file ends after the read that brings it to the file
// size. The names of one second, and names something else already holds,
// take a counter; the plain name stays the first choice.
TEST_F(DatalogLink, AGatheredWriteIsCutAfterTheReadThatFillsAFile) {
  int second = 0;
  SetDatalogClock(link_, [&] { return At(2024, 3, 5, 9, 7, second); });
  const fs::path folder = scratch_.path() / "logs" / "";
  Prepare(1, 65536, 16384, folder);
  NewDatalogFileName(link_, 0);

  // Ten reads of 3000 bytes, each of its own value, in one write.
  std::vector<Bytes> reads;
  for (int i = 0; i < 10; ++i) {
    reads.emplace_back(3000, static_cast<uint8_t>(0x10 + i));
    PutInRing(link_, reads.back());
  }
  ASSERT_EQ(WriteDataLog(link_), 1);
  auto joined = [&](size_t from, size_t to) {
    Bytes all;
    for (size_t i = from; i < to; ++i) all.insert(all.end(), reads[i].begin(), reads[i].end());
    return all;
  };
  // 6 reads make 18000 >= 16384 bytes; the 4 after them 12000.
  EXPECT_EQ(ContentOf(folder / "24_03_05_09_07_00.bin"), joined(0, 6));
  EXPECT_EQ(ContentOf(folder / "24_03_05_09_07_00_0001.bin"), joined(6, 10));
  EXPECT_EQ(link_.DatalogPath(), (folder / "24_03_05_09_07_00_0001.bin").string());
  EXPECT_EQ(link_.FileBytes.load(), 12000);

  // The next second's plain name is a file of an earlier run, its first
  // counted one a planted link: both are passed over, and left as they are.
  const fs::path precious = scratch_.path() / "precious";
  std::ofstream(precious, std::ios::binary) << "keep";
  std::ofstream(folder / "24_03_05_09_07_01.bin", std::ios::binary) << "earlier";
  fs::create_symlink(precious, folder / "24_03_05_09_07_01_0001.bin");
  second = 1;
  const Bytes last(5000, 0x77);
  const Bytes after(100, 0x78);
  PutInRing(link_, last);
  ASSERT_EQ(WriteDataLog(link_), 1);
  PutInRing(link_, after);
  ASSERT_EQ(WriteDataLog(link_), 1);
  Bytes second1 = joined(6, 10);
  second1.insert(second1.end(), last.begin(), last.end());
  EXPECT_EQ(ContentOf(folder / "24_03_05_09_07_00_0001.bin"), second1);
  EXPECT_EQ(ContentOf(folder / "24_03_05_09_07_01_0002.bin"), after);
  EXPECT_EQ(ContentOf(folder / "24_03_05_09_07_01.bin"),
            Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  EXPECT_TRUE(fs::is_symlink(folder / "24_03_05_09_07_01_0001.bin"));
  EXPECT_EQ(ContentOf(precious), Bytes({'k', 'e', 'e', 'p'}));

  // A dump on request renamed twice within a second goes to two files.
  Prepare(4, 65536, 16384, folder / "dump.bin");
  NewDatalogFileName(link_, 1);
  const std::string first = link_.DatalogPath();
  NewDatalogFileName(link_, 1);
  EXPECT_EQ(first, (folder / "dump_24_03_05_09_07_01.bin").string());
  EXPECT_EQ(link_.DatalogPath(), (folder / "dump_24_03_05_09_07_01_0001.bin").string());
}

TEST_F(DatalogLink, RotationKeepsANameSetFromOutside) {
  int second = 0;
  SetDatalogClock(link_, [&] { return At(2024, 3, 5, 9, 7, second); });
  const fs::path folder = scratch_.path() / "v1.5";
  Prepare(4, 65536, 16384, folder / "short.bin");
  NewDatalogFileName(link_, 1);
  EXPECT_EQ(link_.DatalogPath(), (folder / "short_24_03_05_09_07_00.bin").string());
  second = 9;
  NewDatalogFileName(link_, 1);
  EXPECT_EQ(link_.DatalogPath(), (folder / "short_24_03_05_09_07_09.bin").string());
  // A name without an extension set in between is not cut.
  link_.SetDatalogPath((folder / "ab").string());
  NewDatalogFileName(link_, 1);
  EXPECT_EQ(link_.DatalogPath(), (folder / "ab24_03_05_09_07_09.bin").string());
}

TEST_F(DatalogLink, FailedWritesReportIt) {
  const fs::path target = scratch_.path() / "precious.bin";
  std::ofstream(target, std::ios::binary) << "keep";
  const fs::path link = scratch_.path() / "planted.bin";
  fs::create_symlink(target, link);
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {
      {"Empty", fs::path()},
      {"PlantedLink", link},
      {"MissingFolder", scratch_.path() / "none" / "x.bin"},
      {"AFolder", scratch_.path()},
  };
  for (const Case& c : cases) {
    Prepare(1, 65536, 16384, c.path);
    PutInRing(link_, Bytes(100, 1));
    EXPECT_EQ(WriteDataLog(link_), 0) << c.name;
  }
  EXPECT_EQ(ContentOf(target), Bytes({'k', 'e', 'e', 'p'}));
}

TEST_F(DatalogLink, TheRelayKeepsOnlyTheLatestChunk) {
  testing::ScriptedSocket client;
  const Bytes first(100, 1);
  const Bytes latest(200, 2);
  EXPECT_EQ(ExchangeRelayChunk(link_, nullptr, first.data(), 100), 0);
  EXPECT_EQ(ExchangeRelayChunk(link_, nullptr, latest.data(), 200), 0);
  EXPECT_EQ(ExchangeRelayChunk(link_, &client, nullptr, 0), 0);
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(client.sent[0], latest);
  // Sent once only.
  EXPECT_EQ(ExchangeRelayChunk(link_, &client, nullptr, 0), 0);
  EXPECT_EQ(client.sent.size(), 1u);
  // A chunk larger than the relay buffer is cut to it, and a failed send
  // reports the connection's code.
  const Bytes large(5000, 3);
  EXPECT_EQ(ExchangeRelayChunk(link_, nullptr, large.data(), 5000), 0);
  client.failSends = 1;
  EXPECT_NE(ExchangeRelayChunk(link_, &client, nullptr, 0), 0);
  EXPECT_EQ(ExchangeRelayChunk(link_, nullptr, large.data(), 5000), 0);
  EXPECT_EQ(ExchangeRelayChunk(link_, &client, nullptr, 0), 0);
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[1].size(), 4096u);
}

}  // namespace
}  // namespace zenlo
