// The progress window and the file tree window, offscreen on recorders.
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/core/progress.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tree.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

using testing::ToolFixture;

TEST(DravikProgressWindow, StepsWidenTheBarAndShowTheWindow) {
  ToolFixture f;
  ProgressBar& progress = f.tool->progress();
  // SetOperation only sets the texts; the window appears on the first step.
  progress.SetOperation("Saving File on Disk...", "Please wait while the file is being saved...");
  EXPECT_FALSE(progress.isVisible());
  progress.StepProgressBar(20);
  EXPECT_TRUE(progress.isVisible());
  // Each step adds its argument in twips to the bar.
  EXPECT_EQ(progress.BarTwips(), core::kBarStartTwips + 20);
  EXPECT_EQ(progress.findChild<QWidget*>("picBar")->width(), core::TwipsToPixels(40));
  EXPECT_EQ(ToStd(progress.windowTitle()), "Saving File on Disk...");
  EXPECT_EQ(ToStd(progress.findChild<QLabel*>("lblName")->text()),
            "Please wait while the file is being saved...");
  EXPECT_EQ(ToStd(progress.findChild<QLabel*>("lblDoNotDisconnect")->text()),
            "WARNING!! Do not disconnect the phone till the process is complete...");
  progress.SetBarTwips(5940);
  // 5940 + 20 stops at 5945: the bar grows no further.
  progress.StepProgressBar(20);
  EXPECT_EQ(progress.BarTwips(), 5945);
}

TEST(DravikProgressWindow, ClosedMidOperationItWarnsAndComesBackReset) {
  ToolFixture f;
  ProgressBar& progress = f.tool->progress();
  progress.StepProgressBar(20);
  progress.StepProgressBar(400);
  ASSERT_EQ(progress.BarTwips(), 440);
  // Closing mid-operation hides the window and raises one information message.
  progress.close();
  EXPECT_FALSE(progress.isVisible());
  ASSERT_EQ(f.sink.shown.size(), 1u);
  EXPECT_EQ(f.sink.shown[0].title, "Important!");
  EXPECT_EQ(f.sink.shown[0].text,
            "Though you have closed the progress bar, the last command will continue to be "
            "executed and the main form may not be enabled till the previous command has been "
            "executed.");
  EXPECT_EQ(f.sink.shown[0].icon, core::MessageIcon::Information);
  // The operation goes on: its next step shows the window, the bar from the start.
  progress.StepProgressBar(10);
  EXPECT_TRUE(progress.isVisible());
  EXPECT_EQ(progress.BarTwips(), core::kBarStartTwips + 10);
  // Later steps keep adding from the reset start.
  progress.StepProgressBar(10);
  EXPECT_EQ(progress.BarTwips(), core::kBarStartTwips + 20);
}

TEST(DravikFileTreeWindow, PathsShareTheirNodesAndGiveBackTheirFullPaths) {
  ToolFixture f;
  Tree& tree = f.tool->tree();
  std::string first = "/a/b";
  std::string second = "/a/c";
  // AddPathToTree takes the string by reference and appends a '/' to it.
  tree.AddPathToTree(first);
  tree.AddPathToTree(second);
  EXPECT_EQ(first, "/a/b/");
  auto* files = tree.findChild<QTreeWidget*>("tvwFiles");
  // The leading '/' makes one top node with empty text, and "a" under it holds both b and c.
  ASSERT_EQ(files->topLevelItemCount(), 1);
  QTreeWidgetItem* top = files->topLevelItem(0);
  EXPECT_EQ(ToStd(top->text(0)), "");
  ASSERT_EQ(top->childCount(), 1);
  QTreeWidgetItem* a = top->child(0);
  ASSERT_EQ(a->childCount(), 2);
  // FullPath joins the node names back together, without the trailing slash.
  EXPECT_EQ(Tree::FullPath(a->child(0)), "/a/b");
  EXPECT_EQ(Tree::FullPath(a->child(1)), "/a/c");

  files->setCurrentItem(a->child(1));
  // The click copies the node's path into txtSelectedFile; the four lists stay hidden.
  tree.tvwFiles_Click();
  EXPECT_EQ(tree.findChild<MultiLineBox*>("txtSelectedFile")->text(), "/a/c");
  for (const char* name : {"lstCharOut", "lstRecord", "lstAttribute", "lstFileData"}) {
    EXPECT_TRUE(tree.findChild<QListWidget*>(name)->isHidden()) << name;
  }
}

// Every node of the view in order, top down: its full path, and ":open"
// when it is expanded.
std::vector<std::string> ShownNodes(const QTreeWidget* view) {
  // Walks the tree with an explicit stack: children are pushed last to first, so the first child
  // pops next and nodes come out in pre-order. For example, "/a/b" and "/a/c" give "", "/a",
  // "/a/b", "/a/c".
  std::vector<std::string> shown;
  std::vector<const QTreeWidgetItem*> pending;
  // Top-level items are pushed in reverse for the same reason.
  for (int i = view->topLevelItemCount(); i-- > 0;) pending.push_back(view->topLevelItem(i));
  while (!pending.empty()) {
    const QTreeWidgetItem* node = pending.back();
    pending.pop_back();
    shown.push_back(Tree::FullPath(node) + (node->isExpanded() ? ":open" : ""));
    for (int i = node->childCount(); i-- > 0;) pending.push_back(node->child(i));
  }
  return shown;
}

TEST(DravikFileTreeWindow, ListedPathsExpandTheNodeAtEachPathsPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // added one by one first
    std::vector<std::string> listed;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"two files share their folders", {}, {"/a/b", "/a/c"}, {":open", "/a:open", "/a/b", "/a/c"}},
      {"folders added past the last position stay shut",
       {},
       {"/x/y/z"},
       {":open", "/x", "/x/y", "/x/y/z"}},
      {"a position past the nodes when its path went in is passed over",
       {},
       {"/a", "/a", "/a", "/a/b/c"},
       {":open", "/a:open", "/a/b", "/a/b/c"}},
      {"new nodes follow the children of nodes shown already",
       {"/a/b"},
       {"/a/c", "/d/e"},
       {":open", "/a:open", "/a/b", "/a/c", "/d", "/d/e"}},
  };
  for (const Case& c : cases) {
    ToolFixture f;
    Tree& tree = f.tool->tree();
    tree.show();
    // Each path is taken by value because AddPathToTree rewrites its argument.
    for (std::string path : c.before) tree.AddPathToTree(path);
    // Copied because AddPathsAndExpand rewrites each path in place; the trailing '/' is checked
    // below.
    std::vector<std::string> listed = c.listed;
    tree.AddPathsAndExpand(listed);
    EXPECT_EQ(ShownNodes(tree.findChild<QTreeWidget*>("tvwFiles")), c.shown) << c.name;
    for (const std::string& path : listed) EXPECT_EQ(path.back(), '/') << c.name;
    // Selecting the last shown node's path must succeed and fill the selected-file box.
    EXPECT_TRUE(tree.SelectPath(c.shown.back())) << c.name;
    EXPECT_EQ(tree.findChild<MultiLineBox*>("txtSelectedFile")->text(), c.shown.back()) << c.name;
  }
}

TEST(DravikFileTreeWindow, CloseReturnsToTheMainWindowAndTheFrameDiscardsTheListing) {
  ToolFixture f;
  Tree& tree = f.tool->tree();
  std::string path = "/x";
  tree.AddPathToTree(path);
  f.main().setEnabled(false);
  tree.show();
  // The Close button hides the tree, re-enables the main window and sets its status, but keeps the
  // listing.
  QTest::mouseClick(tree.findChild<QPushButton*>("cmdClose"), Qt::LeftButton);
  EXPECT_FALSE(tree.isVisible());
  EXPECT_TRUE(f.main().isEnabled());
  EXPECT_EQ(f.main().StatusText(), "Mode USB.");
  EXPECT_EQ(tree.findChild<QTreeWidget*>("tvwFiles")->topLevelItemCount(), 1);

  f.main().setEnabled(false);
  tree.show();
  // A close by the frame empties the tree and leaves it enabled.
  tree.close();
  EXPECT_FALSE(tree.isVisible());
  EXPECT_TRUE(f.main().isEnabled());
  EXPECT_EQ(tree.findChild<QTreeWidget*>("tvwFiles")->topLevelItemCount(), 0);
  EXPECT_TRUE(tree.findChild<QTreeWidget*>("tvwFiles")->isEnabled());
}

TEST(DravikBusyGate, RefusesASecondCommandAndRunsDeferredWorkAfterTheFirst) {
  BusyGate gate;
  std::vector<std::string> order;
  {
    // Enter yields a value that tests true when the gate was free; while it is held, a second
    // Enter tests false.
    auto first = gate.Enter();
    ASSERT_TRUE(first);
    EXPECT_FALSE(gate.Enter());
    // Work queued while the gate is busy waits until first goes out of scope, so it lands after
    // "command".
    gate.WhenIdle([&] { order.push_back("deferred"); });
    order.push_back("command");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"command", "deferred"}));
  EXPECT_FALSE(gate.Busy());
  // With the gate idle, the work runs at once.
  gate.WhenIdle([&] { order.push_back("now"); });
  EXPECT_EQ(order.back(), "now");
}

}  // namespace
}  // namespace dravik::windows
