#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvel/testing/scoped.h"
#include "dravik/core/file_save.h"
#include "dravik_test_support.h"
#include "fsac_test_phone.h"

namespace dravik::core {
namespace {

namespace fs = std::filesystem;
using testing::Hex;
using testing::kRowName;
using testing::RecordHex;
using testing::ScriptedPhone;

std::string Padded(std::string path) {
  path.resize(kNameBytes, '\0');
  return path;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> Listed(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct LookupCase {
  const char* name;
  std::vector<std::string> names;
  int32_t fileCount;
  std::string path;
  std::optional<size_t> found;
};

class DravikSaveLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DravikSaveLookup, LastMatchAmongTheListedEntries) {
  const LookupCase& c = GetParam();
  EXPECT_EQ(FindEntry(c.names, c.fileCount, c.path), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DravikSaveLookup,
    ::testing::Values(
        LookupCase{"ExactNotPrefix", {Padded("/a/x"), Padded("/a/xy")}, 2, "/a/x", 0},
        LookupCase{"LongerOne", {Padded("/a/x"), Padded("/a/xy")}, 2, "/a/xy", 1},
        LookupCase{"FolderMatchesNothing", {Padded("/a/d/f")}, 1, "/a/d", std::nullopt},
        LookupCase{"TopNodeDoesNotMatchTheEntryPastTheEnd", {Padded("/a/x"), ""}, 1, "",
                   std::nullopt},
        LookupCase{"LastOfTwoMatches", {Padded("/a/x"), Padded("/a/x")}, 2, "/a/x", 1},
        LookupCase{"OnlyTheCountedEntries", {Padded("/a/x"), Padded("/a/y")}, 1, "/a/y",
                   std::nullopt},
        LookupCase{"CountPastTheLists", {Padded("/a/x")}, 5, "/a/x", 0},
        LookupCase{"PathCutAtItsNul", {Padded("/a/x")}, 1, std::string("/a/x\0zz", 7), 0}),
    kRowName);

struct ReadCase {
  const char* name;
  int32_t result;
  std::string hexOut;
  ReadVerdict verdict;
  bool pause;
};

class DravikReadJudgement : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DravikReadJudgement, Verdict) {
  const ReadCase& c = GetParam();
  const ReadJudgement judged = JudgeRead(c.result, c.hexOut);
  EXPECT_EQ(judged.verdict, c.verdict);
  EXPECT_EQ(judged.pause, c.pause);
}

INSTANTIATE_TEST_SUITE_P(
    Results, DravikReadJudgement,
    ::testing::Values(ReadCase{"ControlPhoneData", 8, "0102", ReadVerdict::Data, false},
                      ReadCase{"BulkPhoneData", 6, "0102", ReadVerdict::Data, false},
                      ReadCase{"ControlPhoneEnd", 8, "08", ReadVerdict::Done, false},
                      ReadCase{"BulkPhoneEnd", 6, "08", ReadVerdict::Done, false},
                      ReadCase{"PortNotOpen", -1, "", ReadVerdict::Disconnected, false},
                      ReadCase{"NothingReceived", -3, "", ReadVerdict::Disconnected, false},
                      ReadCase{"UnknownError", -999, "", ReadVerdict::Disconnected, false},
                      ReadCase{"SendFailed", -2, "0102", ReadVerdict::Unhandled, false},
                      ReadCase{"NotValidated", -4, "0102", ReadVerdict::Unhandled, false},
                      ReadCase{"SequenceMismatch", -7, "0102", ReadVerdict::Unhandled, false},
                      ReadCase{"FailureFlag", 10, "0102", ReadVerdict::Unhandled, false},
                      ReadCase{"DataBitNotSet", 9, "0102", ReadVerdict::Data, true},
                      ReadCase{"LinkSaysUnplugged", 267, "", ReadVerdict::Disconnected, false},
                      ReadCase{"LinkSaysSocketClosed", 36, "", ReadVerdict::Disconnected, false},
                      ReadCase{"OtherLinkCode", 268, "", ReadVerdict::Unhandled, false},
                      ReadCase{"OtherResultEnd", 0, "08", ReadVerdict::Done, true}),
    kRowName);

struct NameCase {
  const char* name;
  std::string phoneName;  // the entry's name, NUL padded to 75
  std::optional<std::string> disk;
};

class DravikSafeFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DravikSafeFileName, FromTheEntryNameToTheDisk) {
  const NameCase& c = GetParam();
  EXPECT_EQ(SafeFileName(FileNameOf(c.phoneName)), c.disk);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DravikSafeFileName,
    ::testing::Values(
        NameCase{"PlainFile", Padded("/a/d/f.bin"), "f.bin"},
        NameCase{"NoSlashTakenWhole", Padded("readme"), "readme"},
        NameCase{"BackslashSplitsToo", Padded("/a/dir\\f.bin"), "f.bin"},
        NameCase{"ParentsBeforeTheNameAreGone", Padded("/b/../../x"), "x"},
        NameCase{"FolderPathIsEmpty", Padded("/a/d/"), std::nullopt},
        NameCase{"Dot", Padded("/a/."), std::nullopt},
        NameCase{"DotDot", Padded("/a/.."), std::nullopt},
        NameCase{"ControlCharacters", Padded("/a/c\x01t\x1fl\x7f.bin"), "c_t_l_.bin"},
        NameCase{"EscapeAndNewline", Padded("/a/x\x1b[2J\n"), "x_[2J_"},
        NameCase{"ThreeDotsAreAName", Padded("/a/..."), "..."},
        NameCase{"Latin1InUtf8", Padded("/a/caf\xe9"), "caf\xc3\xa9"},
        NameCase{"FullLengthNameLastCharacterNotSearched",
                 "/a/" + std::string(71, 'n') + "/", std::string(71, 'n') + "_"}),
    kRowName);

TEST(DravikSafeFileName, SlashesInsideAGivenNameAreMapped) {
  EXPECT_EQ(SafeFileName("a/b"), "a_b");
  EXPECT_EQ(SafeFileName("a\\b"), "a_b");
  EXPECT_EQ(SafeFileName(""), std::nullopt);
  EXPECT_EQ(SafeFileName(std::string("\0x", 2)), std::nullopt);
}

TEST(DravikSaveBytes, DecodingAndSteps) {
  EXPECT_EQ(DecodeHexBytes("00ff7F"), std::string("\x00\xff\x7f", 3));
  EXPECT_EQ(DecodeHexBytes(""), std::string());
  EXPECT_EQ(DecodeHexBytes("0"), std::nullopt);
  EXPECT_EQ(DecodeHexBytes("0G"), std::nullopt);
  EXPECT_EQ(ByteStep(100, 75, 2000000), 1);  // below a half rounds to 0, taken as 1
  EXPECT_EQ(ByteStep(40, 75, 5), 10);        // 5760 / 190 / 3
  EXPECT_EQ(AdvanceBar(5690, 20, 3), 5720);  // 5710, then 5 twips
  EXPECT_EQ(AdvanceBar(20, 1, 10000000), kBarFullTwips);
}

class DravikWriteFile : public ::testing::Test {
 protected:
  corvel::testing::TempFolder temp{"dravik-save"};
  fs::path folder = temp.path() / "FS_Files";
};

TEST_F(DravikWriteFile, CreatesTheFolderAndWritesExactly) {
  const std::string bytes("a\0b\r\n", 5);
  ASSERT_EQ(WriteFileSafely(folder, "f.bin", bytes), std::nullopt);
  EXPECT_EQ(ReadAll(folder / "f.bin"), bytes);
  EXPECT_EQ(Listed(folder), std::vector<std::string>{"f.bin"});
}

TEST_F(DravikWriteFile, AShorterFileReplacesALongerOne) {
  ASSERT_EQ(WriteFileSafely(folder, "f.bin", std::string(5000, 'x')), std::nullopt);
  ASSERT_EQ(WriteFileSafely(folder, "f.bin", "short"), std::nullopt);
  EXPECT_EQ(ReadAll(folder / "f.bin"), "short");
}

TEST_F(DravikWriteFile, ALinkInThePlaceIsReplacedNotFollowed) {
  fs::create_directories(folder);
  const fs::path outside = temp.path() / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  fs::create_symlink(outside, folder / "f.bin");
  ASSERT_EQ(WriteFileSafely(folder, "f.bin", "new"), std::nullopt);
  EXPECT_EQ(ReadAll(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "f.bin"));
  EXPECT_EQ(ReadAll(folder / "f.bin"), "new");
}

TEST_F(DravikWriteFile, AFailureLeavesNoFileBehind) {
  fs::create_directories(folder / "f.bin");  // a folder where the file would go
  const auto error = WriteFileSafely(folder, "f.bin", "data");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(Listed(folder), std::vector<std::string>{"f.bin"});
  EXPECT_TRUE(fs::is_directory(folder / "f.bin"));
}

TEST_F(DravikWriteFile, AFolderThatCannotBeMadeIsReported) {
  { std::ofstream(temp.path() / "plain") << "x"; }
  EXPECT_TRUE(WriteFileSafely(temp.path() / "plain" / "FS_Files", "f.bin", "data").has_value());
}

TEST_F(DravikWriteFile, NamesThatLeaveTheFolderAreRefused) {
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_TRUE(WriteFileSafely(folder, name, "data").has_value()) << name;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "x"));
}

// A save against a scripted phone: the selected file's entry among these.
class DravikFileSave : public ::testing::Test {
 protected:
  DravikFileSave() {
    for (const char* path : {"/a/x", "/a/xy", "/a/d/f.bin"}) {
      request.entries.records.push_back(RecordHex(path));
      request.entries.names.push_back(Padded(path));
      request.entries.attributes.push_back("0020");
    }
    state.intFileCount = 3;
    request.folder = temp.path() / "FS_Files";
    phone.Queue("000000000000", {6, ""});
    phone.Queue(kFsacClose, {6, ""});
  }
  SaveResult Save(const std::string& path) {
    request.selectedPath = path;
    return RunFileSave(state, phone.Save(state), request);
  }

  corvel::testing::TempFolder temp{"dravik-save"};
  ToolState state;
  SaveRequest request;
  ScriptedPhone phone;
};

TEST_F(DravikFileSave, ThreeRepliesGiveTheBytesOfTheFirstTwo) {
  phone.Queue(kFsacRead, {8, "414243"});
  phone.Queue(kFsacRead, {8, "00FF"});
  phone.Queue(kFsacRead, {8, "08"});
  const SaveResult result = Save("/a/d/f.bin");
  ASSERT_EQ(result.outcome, SaveOutcome::Saved);
  EXPECT_EQ(result.path, request.folder / "f.bin");
  EXPECT_EQ(ReadAll(request.folder / "f.bin"), std::string("ABC\0\xff", 5));
  EXPECT_EQ(phone.sent.front(), "0000000000000020" + RecordHex("/a/d/f.bin").substr(0, 150));
  EXPECT_EQ(phone.Count(kFsacRead), 3u);
  EXPECT_EQ(phone.Count(kFsacClose), 1u);
  // Good results bring no pause: only the save's own waits.
  EXPECT_EQ(phone.waits, (std::vector<double>{0.5, 0.25, 0.25}));
}

TEST_F(DravikFileSave, ExactNameNotItsLongerNeighbour) {
  phone.Queue(kFsacRead, {6, "78"});
  phone.Queue(kFsacRead, {6, "08"});
  ASSERT_EQ(Save("/a/x").outcome, SaveOutcome::Saved);
  EXPECT_EQ(phone.sent.front(), "0000000000000020" + RecordHex("/a/x").substr(0, 150));
  EXPECT_EQ(ReadAll(request.folder / "x"), "x");
}

TEST_F(DravikFileSave, OpenAnsweringTheEndMarkWritesAnEmptyFile) {
  phone.replies["000000000000"] = {{8, "08"}};
  ASSERT_EQ(Save("/a/x").outcome, SaveOutcome::Saved);
  EXPECT_EQ(phone.Count(kFsacRead), 0u);
  EXPECT_EQ(phone.Count(kFsacClose), 1u);
  EXPECT_TRUE(fs::exists(request.folder / "x"));
  EXPECT_EQ(fs::file_size(request.folder / "x"), 0u);
}

struct SaveFailureCase {
  const char* name;
  std::string selected;
  std::vector<ScriptedPhone::Reply> reads;
  int32_t openResult;
  int32_t closeResult;
  SaveOutcome outcome;
  bool opened;
  bool closed;
};

class DravikFileSaveFailures : public DravikFileSave,
                               public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(DravikFileSaveFailures, NoFileIsWritten) {
  const SaveFailureCase& c = GetParam();
  phone.replies["000000000000"] = {{c.openResult, ""}};
  phone.replies[kFsacClose] = {{c.closeResult, ""}};
  for (const auto& read : c.reads) phone.Queue(kFsacRead, read);
  EXPECT_EQ(Save(c.selected).outcome, c.outcome);
  EXPECT_EQ(phone.Count("000000000000") == 1, c.opened);
  EXPECT_EQ(phone.Count(kFsacClose) == 1, c.closed);
  EXPECT_FALSE(fs::exists(request.folder) && !fs::is_empty(request.folder));
}

INSTANTIATE_TEST_SUITE_P(
    Phones, DravikFileSaveFailures,
    ::testing::Values(
        SaveFailureCase{"FolderSendsNothing", "/a/d", {}, 6, 6, SaveOutcome::Folder, false, false},
        SaveFailureCase{"TopNodeSendsNothing", "", {}, 6, 6, SaveOutcome::Folder, false, false},
        SaveFailureCase{"RemovedMidRead", "/a/x", {{8, "4142"}, {-3, ""}}, 6, 6,
                        SaveOutcome::Disconnected, true, false},
        SaveFailureCase{"OpenRefused", "/a/x", {}, 10, 6, SaveOutcome::Unhandled, true, false},
        SaveFailureCase{"OpenNotValidated", "/a/x", {}, -4, 6, SaveOutcome::Unhandled, true,
                        false},
        SaveFailureCase{"ReadFailureFlag", "/a/x", {{8, "4142"}, {10, "4142"}}, 8, 8,
                        SaveOutcome::Unhandled, true, false},
        SaveFailureCase{"ReadSequenceMismatch", "/a/x", {{-7, "4142"}}, 8, 8,
                        SaveOutcome::Unhandled, true, false},
        SaveFailureCase{"ReadNotHex", "/a/x", {{8, "4G"}}, 8, 8, SaveOutcome::Unhandled, true,
                        false},
        SaveFailureCase{"CloseRefused", "/a/x", {{8, "08"}}, 8, -2, SaveOutcome::Unhandled, true,
                        true}),
    kRowName);

// Nothing within the time-out, as the control phone (-4) and the bulk phone
// (14) report it: the phone has gone, and the close would wait as long again.
TEST_F(DravikFileSave, ATimeOutAnywhereIsTheDisconnectedPathWithNothingMoreSent) {
  const ScriptedPhone::Reply silent[] = {{-4, "", ""}, {14, "", ""}};
  for (const auto& none : silent) {
    for (const std::string stage : {"open", "read", "close"}) {
      SCOPED_TRACE(stage + " " + std::to_string(none.result));
      phone = ScriptedPhone{};
      phone.Queue("000000000000", stage == "open" ? none : ScriptedPhone::Reply{6, ""});
      phone.Queue(kFsacRead, {8, "41"});
      if (stage == "read") phone.Queue(kFsacRead, none);
      phone.Queue(kFsacRead, {8, "08"});
      phone.Queue(kFsacClose, stage == "close" ? none : ScriptedPhone::Reply{6, ""});
      EXPECT_EQ(Save("/a/x").outcome, SaveOutcome::Disconnected);
      EXPECT_EQ(phone.Count(kFsacClose), stage == "close" ? 1u : 0u);
      EXPECT_FALSE(fs::exists(request.folder / "x"));
    }
  }
  // A reply that came but did not pass the checks is no time-out.
  phone = ScriptedPhone{};
  phone.Queue("000000000000", {6, ""});
  phone.Queue(kFsacRead, {-4, ""});
  EXPECT_EQ(Save("/a/x").outcome, SaveOutcome::Unhandled);
}

TEST_F(DravikFileSave, APhoneThatAnswersNothingIsStopped) {
  phone.Queue(kFsacRead, {8, "41"});
  phone.Queue(kFsacRead, {8, ""});
  EXPECT_EQ(Save("/a/x").outcome, SaveOutcome::Unhandled);
  EXPECT_EQ(phone.Count(kFsacRead), 1 + kMaxEmptyReads);
  EXPECT_EQ(phone.Count(kFsacClose), 0u);
}

TEST_F(DravikFileSave, APhoneThatNeverEndsTheFileIsStopped) {
  phone.Queue(kFsacRead, {8, Hex(std::string(1024, 'z'))});
  request.maxBytes = 64 * 1024;
  EXPECT_EQ(Save("/a/x").outcome, SaveOutcome::Unhandled);
  EXPECT_EQ(phone.Count(kFsacRead), 65u);
  EXPECT_EQ(phone.Count(kFsacClose), 0u);
}

TEST_F(DravikFileSave, OtherResultsPauseOnUsbOnly) {
  phone.Queue(kFsacRead, {9, "41"});
  phone.Queue(kFsacRead, {8, "08"});
  ASSERT_EQ(Save("/a/x").outcome, SaveOutcome::Saved);
  EXPECT_EQ(phone.waits, (std::vector<double>{0.5, 0.25, 0.5, 0.25}));
  EXPECT_EQ(ReadAll(request.folder / "x"), "A");
  phone = ScriptedPhone{};
  phone.Queue("000000000000", {6, ""});
  phone.Queue(kFsacClose, {6, ""});
  phone.Queue(kFsacRead, {9, "41"});
  phone.Queue(kFsacRead, {8, "08"});
  request.usb = false;
  ASSERT_EQ(Save("/a/x").outcome, SaveOutcome::Saved);
  EXPECT_EQ(phone.waits, (std::vector<double>{0.5, 0.25, 0.25}));
}

TEST_F(DravikFileSave, HostileNamesAreRefusedBeforeAnythingIsSent) {
  request.entries.names.push_back(Padded("/b/evil/.."));
  request.entries.records.push_back(RecordHex("/b/evil/.."));
  request.entries.attributes.push_back("0020");
  state.intFileCount = 4;
  const SaveResult result = Save("/b/evil/..");
  EXPECT_EQ(result.outcome, SaveOutcome::BadName);
  EXPECT_EQ(result.phoneName, "..");
  EXPECT_TRUE(phone.sent.empty());
}

TEST_F(DravikFileSave, AWriteFailureIsReportedWithNoFile) {
  fs::create_directories(request.folder / "x");
  phone.Queue(kFsacRead, {8, "41"});
  phone.Queue(kFsacRead, {8, "08"});
  const SaveResult result = Save("/a/x");
  EXPECT_EQ(result.outcome, SaveOutcome::WriteFailed);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(Listed(request.folder), std::vector<std::string>{"x"});
}

TEST_F(DravikFileSave, TheBarFillsButNeverPastItsEnd) {
  for (int i = 0; i < 8; ++i) phone.Queue(kFsacRead, {8, Hex(std::string(1024, 'z'))});
  phone.Queue(kFsacRead, {8, "08"});
  ASSERT_EQ(Save("/a/x").outcome, SaveOutcome::Saved);
  EXPECT_GE(phone.bar, kBarFullTwips);
  EXPECT_LT(phone.bar, kBarFullTwips + 5);
  EXPECT_EQ(fs::file_size(request.folder / "x"), 8u * 1024u);
}

}  // namespace
}  // namespace dravik::core
