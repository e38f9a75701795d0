// The file listing and the save, offscreen, against a scripted phone behind
// the recording command object.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "corvel/testing/scoped.h"
#include "dravik/core/file_listing.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tree.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

namespace fs = std::filesystem;
using testing::ToolFixture;
using Reply = testing::RecordingCommandObject::Reply;

// Status box colours the tests expect after a good and after a failed operation.
constexpr core::Rgb kGreen{0, 255, 0};
constexpr core::Rgb kRed{255, 0, 0};

// Upper-case hex, two digits per byte, high nibble first: the bytes "A/" give "412F".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(digits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// Entry reply: a fixed head, the path padded with NULs to 260 bytes and hex-encoded, then 0020
// (the attribute lstAttribute shows) and 22 zeros; a path longer than 260 bytes would make the
// field longer than 260.
std::string EntryReply(const std::string& path) {
  std::string field(260, '\0');
  field.replace(0, path.size(), path);
  return "00010000" + Hex(field) + "0020" + std::string(22, '0');
}

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// instead of throwing.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A phone's "FSAC" answers as the test sets them.
struct ScriptedFsac {
  // Counts are keyed by the eight hex digits at positions 8 to 15 of a count request.
  std::string volumes = "002F0061FFFE002F00620000";
  std::map<std::string, std::string> counts{{"002F0061", "02"}, {"002F0062", "01"}};
  std::deque<std::string> entries{EntryReply("/a/x.txt"), EntryReply("/a/d/f.bin"),
                                  EntryReply("/b/y")};
  Reply open{6, ""};
  std::deque<Reply> reads{{8, "414243"}, {8, "08"}};
  Reply close{6, ""};

  // Requests are matched in a fixed order, by exact text or by prefix; a request that matches
  // nothing gets code -4 with no data.
  std::optional<Reply> Answer(const std::string&, const std::string& hexIn) {
    if (hexIn == core::kFsacVolumes) return Reply{8, volumes};
    if (hexIn.starts_with("00000007")) {
      // An unknown key still gets code 8, but with an empty count.
      auto it = counts.find(hexIn.substr(8, 8));
      return Reply{8, it == counts.end() ? "" : it->second};
    }
    // Once the entries run out, each further next-entry request gets an empty reply; once the
    // reads run out, each read gets code -3.
    if (hexIn == core::kFsacNextEntry) return Reply{8, Pop(entries, std::string())};
    if (hexIn.starts_with("000000000000")) return open;
    if (hexIn == core::kFsacRead) return Pop(reads, Reply{-3, ""});
    if (hexIn == core::kFsacClose) return close;
    return Reply{-4, ""};
  }
  template <typename T>
  static T Pop(std::deque<T>& queue, T otherwise) {
    if (queue.empty()) return otherwise;
    T front = queue.front();
    queue.pop_front();
    return front;
  }
};

// The command object answers through phone, so a test changes the replies by editing phone, even
// between steps; the calls made during setup are cleared, so Sent counts only the test's own.
struct FileTool : ToolFixture {
  explicit FileTool(fs::path folder = {}, std::function<fs::path()> filesFolder = {})
      : ToolFixture(std::move(folder), true, std::move(filesFolder)) {
    comm.answer = [this](const std::string& command, const std::string& hexIn) {
      return phone.Answer(command, hexIn);
    };
    // The file frame is open in GSM (and CDMA 1x), not in 3G.
    main().mnu11GSM_Click();
    comm.calls.clear();
  }
  Tree& tree() { return tool->tree(); }
  ProgressBar& bar() { return tool->progress(); }
  void List() { Find<QPushButton>("cmdViewFiles")->click(); }
  // The test stops here if SelectPath cannot find the node, before Save is clicked.
  void Save(const std::string& path) {
    ASSERT_TRUE(tree().SelectPath(path)) << path;
    tree().findChild<QPushButton*>("cmdSaveFile")->click();
  }
  QListWidget* List(const char* name) { return tree().findChild<QListWidget*>(name); }
  // Counts recorded calls whose text starts with "TESTCMD FSAC " followed by the prefix.
  size_t Sent(const std::string& prefix) {
    size_t n = 0;
    for (const auto& call : comm.calls) n += call.starts_with("TESTCMD FSAC " + prefix) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> titles;
    for (const auto& box : sink.shown) titles.push_back(box.title);
    return titles;
  }
  core::Rgb StatusColour() { return BoxColour(Find("txt11CommandStatus")); }

  ScriptedFsac phone;
};

// With the default script three entries come back: each shows in the lists and the tree, the count
// reaches the status in green, and the bar ends hidden at its start width of 10 twips.
TEST(DravikFileListingWindow, ThreeFilesFillTheListsTheTreeAndTheCount) {
  FileTool t;
  t.List();
  EXPECT_TRUE(t.sink.shown.empty());
  ASSERT_EQ(t.List("lstCharOut")->count(), 3);
  const QString first = t.List("lstCharOut")->item(0)->text();
  // Each lstCharOut row is 75 characters long: the path, then NUL padding.
  EXPECT_EQ(first.size(), 75);
  EXPECT_EQ(first.left(first.indexOf(QChar(0))), "/a/x.txt");
  EXPECT_EQ(t.List("lstRecord")->item(1)->text().size(), 545);
  EXPECT_EQ(t.List("lstAttribute")->item(2)->text(), "0020");
  EXPECT_EQ(ToStd(t.tree().findChild<QLineEdit*>("txtNo")->text()), "3 objects found");
  EXPECT_TRUE(t.main().StatusText().ends_with("The number of files found is 3"));
  EXPECT_EQ(t.StatusColour(), kGreen);
  EXPECT_EQ(t.tool->state.intFileCount, 3);
  EXPECT_TRUE(t.tree().isVisible());
  EXPECT_FALSE(t.main().isEnabled());
  EXPECT_FALSE(t.bar().isVisible());
  EXPECT_EQ(t.bar().BarTwips(), 10);
  EXPECT_TRUE(t.tree().findChild<QTreeWidget*>("tvwFiles")->isEnabled());
  // Files, the folder /a/d and the empty top path can all be selected as nodes.
  for (const char* path : {"/a/x.txt", "/a/d/f.bin", "/b/y", "/a/d", ""}) {
    EXPECT_TRUE(t.tree().SelectPath(path)) << path;
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // Two count requests and three next-entry requests, matching the counts 02 and 01 in the script.
  EXPECT_EQ(t.Sent("00000007"), 2u);
  EXPECT_EQ(t.Sent(core::kFsacNextEntry), 3u);
  // The waits of the listing: before it, before each search, before the
  // names and at its end.
  EXPECT_EQ(t.waiter.waits, (std::vector<double>{0.5, 0.25, 0.25, 0.25, 0.2}));
}

// After Close, a new listing must not keep the first listing's nodes: only /a/other.bin can be
// selected.
TEST(DravikFileListingWindow, ASecondListingShowsOnlyItsOwnFiles) {
  FileTool t;
  t.List();
  t.tree().findChild<QPushButton*>("cmdClose")->click();
  EXPECT_EQ(t.main().StatusText(), "Mode USB.");
  EXPECT_EQ(t.StatusColour(), kGreen);
  EXPECT_TRUE(t.main().isEnabled());
  // Resetting phone brings back the default script before it is narrowed to one volume and one
  // file.
  t.phone = ScriptedFsac{};
  t.phone.volumes = "002F00610000";
  t.phone.counts = {{"002F0061", "01"}};
  t.phone.entries = {EntryReply("/a/other.bin")};
  t.List();
  ASSERT_EQ(t.List("lstCharOut")->count(), 1);
  EXPECT_TRUE(t.tree().SelectPath("/a/other.bin"));
  EXPECT_FALSE(t.tree().SelectPath("/a/x.txt"));
  // A stale path can no longer be picked, so no false folder box either.
  EXPECT_FALSE(t.tree().SelectPath("/b/y"));
}

// After the switch to CDMA exactly one count request is sent, with the full text asserted below,
// although the volume reply is left at its default.
TEST(DravikFileListingWindow, CdmaSearchesVolumeAOnce) {
  FileTool t;
  t.main().mnu11CDMA_Click();
  t.phone.counts = {{"002F0061", "01"}};
  t.phone.entries = {EntryReply("/a/x/a/y")};
  t.List();
  EXPECT_EQ(t.Sent("00000007002F0061002FFFFE002A002E002A0000"), 1u);
  EXPECT_EQ(t.Sent("00000007"), 1u);
  ASSERT_EQ(t.List("lstCharOut")->count(), 1);
  EXPECT_TRUE(t.sink.shown.empty());
}

// One failing listing: how the script is changed, the title and text of the box, and the start of
// the status text.
struct FailedListingCase {
  const char* name;
  std::function<void(ScriptedFsac&)> script;
  const char* title;
  const char* text;
  // How the red status box begins: the listing is over, not under way.
  std::string status;
};

class DravikFailedListing : public ::testing::TestWithParam<FailedListingCase> {};

// Whatever the failure: one critical box, red status, the main window enabled, no tree, no bar, an
// empty list and no hourglass.
TEST_P(DravikFailedListing, TheMainWindowIsBackAndTheListsStayEmpty) {
  const FailedListingCase& c = GetParam();
  FileTool t;
  c.script(t.phone);
  t.List();
  ASSERT_EQ(t.sink.shown.size(), 1u);
  EXPECT_EQ(t.sink.shown[0].title, c.title);
  EXPECT_EQ(t.sink.shown[0].text, c.text);
  EXPECT_EQ(t.sink.shown[0].icon, core::MessageIcon::Critical);
  EXPECT_EQ(t.StatusColour(), kRed);
  // Only the start is compared, because the status may carry more text after it.
  EXPECT_EQ(t.main().StatusText().substr(0, c.status.size()), c.status) << t.main().StatusText();
  EXPECT_TRUE(t.main().isEnabled());
  EXPECT_FALSE(t.tree().isVisible());
  EXPECT_FALSE(t.bar().isVisible());
  EXPECT_EQ(t.List("lstCharOut")->count(), 0);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

const char* kUnforeseen = "An unforeseen error has occurred. This program may stop responding.";

INSTANTIATE_TEST_SUITE_P(
    Phones, DravikFailedListing,
    ::testing::Values(
        FailedListingCase{"NoVolumeReply", [](ScriptedFsac& p) { p.volumes = ""; }, "ERROR!",
                          core::kPhoneDisconnected, core::kListingIncomplete},
        FailedListingCase{"NoFiles", [](ScriptedFsac& p) { p.counts = {{"002F0061", "00"}}; },
                          "ERROR!", core::kPhoneDisconnected, core::kListingIncomplete},
        FailedListingCase{"RecordWithoutSlash",
                          [](ScriptedFsac& p) {
                            // A single entry whose path does not begin with a slash; one count, so
                            // it is the only entry asked for.
                            p.entries = {"000100002E" + std::string(540, '0')};
                            p.counts = {{"002F0061", "01"}};
                          },
                          "ERROR!", core::kPhoneDisconnected, core::kListingIncomplete},
        FailedListingCase{"CountNotHex", [](ScriptedFsac& p) { p.counts = {{"002F0061", "1Z"}}; },
                          "ERROR!", kUnforeseen, core::kListingStopped},
        FailedListingCase{"MoreThan1001Files",
                          [](ScriptedFsac& p) {
                            p.volumes = "002F00610000";
                            // 03EA hex is 1002, one more than the 1001-file limit the status
                            // names; 1002 entries are queued so the listing can go past that
                            // limit.
                            p.counts = {{"002F0061", "03EA"}};
                            p.entries.clear();
                            for (int i = 0; i < 1002; ++i) {
                              p.entries.push_back(EntryReply("/a/f" + std::to_string(i)));
                            }
                          },
                          "ERROR!", kUnforeseen,
                          std::string(core::kListingStopped) +
                              " The phone holds more than 1001 files"}),
    testing::kRowName);

// The command object throws an automation error on the call recorded as "TESTCMD FSAC 0000000A";
// the listing shows the unforeseen box rather than the run-time error box.
TEST(DravikFileListingWindow, ACommandObjectFailureGivesTheUnforeseenBox) {
  FileTool t;
  t.comm.failures.emplace("TESTCMD FSAC 0000000A",
                          corvel::automation::AutomationError(429, "cannot create"));
  t.List();
  ASSERT_EQ(t.sink.shown.size(), 1u);
  EXPECT_EQ(t.sink.shown[0].text, kUnforeseen);
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_EQ(t.main().StatusText(), core::kListingStopped);
  EXPECT_TRUE(t.main().isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Each test gets its own temporary program folder, with CORVEL_REGISTRY pointing at a file inside
// it; files is where saves land by default.
class DravikFileSaveWindow : public ::testing::Test {
 protected:
  corvel::testing::TempFolder program{"dravik-program"};
  corvel::testing::ScopedEnv registry{"CORVEL_REGISTRY",
                                      (program.path() / "registry.ini").string()};
  fs::path files = program.path() / "FS_Files";
};

// The file must hold ABC, the data of the first scripted read, saved under its last path part.
TEST_F(DravikFileSaveWindow, SavedIntoFsFilesWithItsBox) {
  FileTool t(program.path());
  t.List();
  t.comm.calls.clear();
  t.Save("/a/d/f.bin");
  EXPECT_EQ(ReadAll(files / "f.bin"), "ABC");
  ASSERT_EQ(t.sink.shown.size(), 1u);
  EXPECT_EQ(t.sink.shown[0],
            (core::Message{"File Saved As", (files / "f.bin").string(),
                           core::MessageIcon::Information}));
  // One open, two reads and one close, matching the two scripted read replies.
  EXPECT_EQ(t.Sent("000000000000"), 1u);
  EXPECT_EQ(t.Sent(core::kFsacRead), 2u);
  EXPECT_EQ(t.Sent(core::kFsacClose), 1u);
  EXPECT_TRUE(t.tree().findChild<QPushButton*>("cmdSaveFile")->isEnabled());
  EXPECT_FALSE(t.bar().isVisible());
  EXPECT_EQ(t.bar().BarTwips(), 10);
  EXPECT_TRUE(t.tree().isVisible());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The filesFolder port overrides FS_Files, and the default folder is never created.
TEST_F(DravikFileSaveWindow, TheFilesFolderPortNamesAnotherFolder) {
  const fs::path elsewhere = program.path() / "elsewhere";
  FileTool t(program.path(), [&] { return elsewhere; });
  t.List();
  t.Save("/b/y");
  EXPECT_EQ(ReadAll(elsewhere / "y"), "ABC");
  EXPECT_FALSE(fs::exists(files));
}

// The progress window stays above the window it works for: the main window
// during a listing, the file tree during a save; it stays usable while the
// main window is disabled.
TEST_F(DravikFileSaveWindow, TheProgressWindowBelongsToTheWindowItWorksFor) {
  // onWait runs at each of the operation's waits, so it records the bar's parent and enabled state
  // whenever the bar is shown.
  FileTool t(program.path());
  std::vector<std::pair<QWidget*, bool>> seen;
  t.waiter.onWait = [&] {
    if (t.bar().isVisible()) seen.emplace_back(t.bar().parentWidget(), t.bar().isEnabled());
  };
  t.List();
  ASSERT_FALSE(seen.empty());
  for (const auto& [parent, enabled] : seen) {
    EXPECT_EQ(parent, &t.main());
    EXPECT_TRUE(enabled);
  }
  seen.clear();
  t.Save("/b/y");
  ASSERT_FALSE(seen.empty());
  for (const auto& [parent, enabled] : seen) {
    EXPECT_EQ(parent, &t.tree());
    EXPECT_TRUE(enabled);
  }
}

// One failing save: the node to pick, how the script is changed, the titles of the boxes in the
// order shown, how many closes are sent, and whether the tree stays open.
struct SaveCase {
  const char* name;
  std::string selected;
  std::function<void(ScriptedFsac&)> script;
  std::vector<std::string> titles;
  size_t closes;
  bool treeStays;
};

class DravikFileSaveFailures : public DravikFileSaveWindow,
                               public ::testing::WithParamInterface<SaveCase> {};

TEST_P(DravikFileSaveFailures, BoxesAndNoFile) {
  const SaveCase& c = GetParam();
  FileTool t(program.path());
  t.List();
  c.script(t.phone);
  t.tool->state.strHexOut = "kept";
  t.comm.calls.clear();
  t.Save(c.selected);
  EXPECT_EQ(t.Titles(), c.titles);
  EXPECT_EQ(t.Sent(core::kFsacClose), c.closes);
  // No case writes a file: FS_Files is either absent or empty afterwards.
  EXPECT_FALSE(fs::exists(files) && !fs::is_empty(files));
  EXPECT_EQ(t.tree().isVisible(), c.treeStays);
  EXPECT_TRUE(t.tree().findChild<QPushButton*>("cmdSaveFile")->isEnabled());
  EXPECT_FALSE(t.bar().isVisible());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, DravikFileSaveFailures,
    ::testing::Values(
        SaveCase{"Folder", "/a/d", [](ScriptedFsac&) {}, {"ERROR!"}, 0, true},
        SaveCase{"TopNode", "", [](ScriptedFsac&) {}, {"ERROR!"}, 0, true},
        SaveCase{"RemovedMidRead", "/a/x.txt",
                 [](ScriptedFsac& p) { p.reads = {{8, "41"}, {-3, ""}}; }, {"ERROR!"}, 0, false},
        SaveCase{"OpenRefused", "/a/x.txt", [](ScriptedFsac& p) { p.open = {10, ""}; },
                 {"ERROR!", "Info"}, 1, true},
        SaveCase{"ReadFailureFlag", "/a/x.txt", [](ScriptedFsac& p) { p.reads = {{10, "41"}}; },
                 {"ERROR!", "Info"}, 1, true},
        SaveCase{"CloseRefused", "/a/x.txt", [](ScriptedFsac& p) { p.close = {-2, ""}; },
                 {"ERROR!", "Info"}, 2, true}),
    testing::kRowName);

// A read that returns -3 after one byte counts as the phone going away: the tree closes, the main
// window comes back with red status, and strHexOut is emptied.
TEST_F(DravikFileSaveWindow, RemovalClosesTheTreeAndFreesTheMainWindow) {
  FileTool t(program.path());
  t.List();
  t.phone.reads = {{8, "41"}, {-3, ""}};
  t.Save("/a/x.txt");
  EXPECT_EQ(t.sink.shown.at(0).text, core::kPhoneDisconnected);
  EXPECT_TRUE(t.main().isEnabled());
  EXPECT_EQ(t.StatusColour(), kRed);
  EXPECT_TRUE(t.main().StatusText().starts_with("The connection with the phone has been removed."));
  EXPECT_EQ(t.tool->state.strHexOut, "");
}

// The open is refused with data 0A0B and the close answers FFFF; strHexOut must still hold 0A0B
// after the close.
TEST_F(DravikFileSaveWindow, TheSecondCloseKeepsTheLastReply) {
  FileTool t(program.path());
  t.List();
  t.phone.open = {10, "0A0B"};
  t.phone.close = {6, "FFFF"};
  t.Save("/a/x.txt");
  EXPECT_EQ(t.tool->state.strHexOut, "0A0B");
  EXPECT_EQ(t.sink.shown.at(0).text,
            "An unhandled error has occurred. The tool may stop responding.");
  EXPECT_EQ(t.sink.shown.at(1).text, "Power cycle the phone, reset the tool and try again...");
}

// Two files under /a and none in the second volume, so the tree is the top node, then a, then
// one.bin and two.bin.
TEST_F(DravikFileSaveWindow, TheSelectedFileBoxFollowsTheCurrentNodeAndNamesWhatIsSaved) {
  FileTool t(program.path());
  t.phone.counts = {{"002F0061", "02"}, {"002F0062", "00"}};
  t.phone.entries = {EntryReply("/a/one.bin"), EntryReply("/a/two.bin")};
  t.List();
  auto* view = t.tree().findChild<QTreeWidget*>("tvwFiles");
  auto* box = t.tree().findChild<MultiLineBox*>("txtSelectedFile");
  // topLevelItem(0) is the top node with empty text; FullPath builds "" + "/a" + "/two.bin".
  QTreeWidgetItem* two = view->topLevelItem(0)->child(0)->child(1);
  ASSERT_EQ(Tree::FullPath(two), "/a/two.bin");
  // A mouse click and a key press both change the current node, and the box follows each change.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualItemRect(two).center());
  EXPECT_EQ(box->text(), "/a/two.bin");
  QTest::keyClick(view, Qt::Key_Up);
  EXPECT_EQ(box->text(), "/a/one.bin");
  t.tree().findChild<QPushButton*>("cmdSaveFile")->click();
  ASSERT_EQ(t.sink.shown.size(), 1u);
  EXPECT_EQ(t.sink.shown[0].text, (files / "one.bin").string());
  EXPECT_TRUE(fs::exists(files / "one.bin"));
  EXPECT_FALSE(fs::exists(files / "two.bin"));
  // Up again: the folder, which the box names and the save refuses.
  QTest::keyClick(view, Qt::Key_Up);
  EXPECT_EQ(box->text(), "/a");
  // A new listing empties the tree: no node, nothing named.
  t.tree().findChild<QPushButton*>("cmdClose")->click();
  t.phone = ScriptedFsac{};
  t.List();
  // After a new listing the box names the current node, or nothing when there is none.
  EXPECT_EQ(box->text(), view->currentItem() ? Tree::FullPath(view->currentItem()) : "");
}

// A path ending in ".." is refused before any request is sent, and the box quotes the part it
// refused.
TEST_F(DravikFileSaveWindow, ANameThatCannotBeUsedSendsNothing) {
  FileTool t(program.path());
  t.phone.counts = {{"002F0061", "01"}, {"002F0062", "01"}};
  t.phone.entries = {EntryReply("/a/x.txt"), EntryReply("/b/evil/..")};
  t.List();
  t.comm.calls.clear();
  t.Save("/b/evil/..");
  ASSERT_EQ(t.sink.shown.size(), 1u);
  EXPECT_EQ(t.sink.shown[0].title, "ERROR!");
  EXPECT_NE(t.sink.shown[0].text.find("\"..\""), std::string::npos) << t.sink.shown[0].text;
  EXPECT_TRUE(t.comm.calls.empty());
}

// The first wait of the save clicks Save again; the busy gate refuses that click with a beep, so
// only one open is sent and the file is written once.
TEST_F(DravikFileSaveWindow, ASecondClickDuringASaveIsRefused) {
  FileTool t(program.path());
  t.List();
  bool clicked = false;
  t.waiter.onWait = [&] {
    if (clicked) return;
    clicked = true;
    t.tree().findChild<QPushButton*>("cmdSaveFile")->setEnabled(true);
    t.tree().cmdSaveFile_Click();
  };
  t.Save("/a/x.txt");
  EXPECT_EQ(t.sink.beeps, 1);
  EXPECT_EQ(t.Sent("000000000000"), 1u);
  EXPECT_EQ(ReadAll(files / "x.txt"), "ABC");
}

}  // namespace
}  // namespace dravik::windows
