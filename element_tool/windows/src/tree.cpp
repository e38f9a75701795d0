#include "dravik/windows/tree.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <map>

#include "dravik/core/progress.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"

namespace dravik::windows {

namespace {
QRect Twips(int left, int top, int width, int height) {
  return {core::TwipsToPixels(left), core::TwipsToPixels(top), core::TwipsToPixels(width),
          core::TwipsToPixels(height)};
}
}  // namespace

Tree::Tree(Tool& tool) : tool_(tool) {
  setObjectName("Tree");
  setWindowTitle("Files in the phone");
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  setFixedSize(core::TwipsToPixels(10230), core::TwipsToPixels(7860));

  auto* frame = new QGroupBox("Selected File", this);
  frame->setObjectName("frmSelectedFile");
  frame->setGeometry(Twips(120, 120, 5895, 975));
  txtSelectedFile_ = new MultiLineBox(frame, "txtSelectedFile", true);
  txtSelectedFile_->setGeometry(Twips(120, 240, 5655, 615));
  txtSelectedFile_->setLineWrapMode(QPlainTextEdit::NoWrap);
  txtSelectedFile_->setFont(QFont("Times New Roman", 9));

  auto* save = new QPushButton("&Save File", this);
  save->setObjectName("cmdSaveFile");
  save->setGeometry(Twips(6240, 360, 1575, 495));
  auto* close = new QPushButton("&Close", this);
  close->setObjectName("cmdClose");
  close->setGeometry(Twips(8280, 360, 1575, 495));
  connect(close, &QPushButton::clicked, this, [this] { cmdClose_Click(); });
  connect(save, &QPushButton::clicked, this, [this] { cmdSaveFile_Click(); });

  tvwFiles_ = new QTreeWidget(this);
  tvwFiles_->setObjectName("tvwFiles");
  tvwFiles_->setGeometry(Twips(120, 1320, 9975, 6255));
  tvwFiles_->setHeaderHidden(true);
  tvwFiles_->setFont(QFont("Tahoma", 8));
  // The save takes the current node, however it came to be current (a click,
  // the keys, a new listing): the box names that node.
  connect(tvwFiles_, &QTreeWidget::currentItemChanged, this, [this] { tvwFiles_Click(); });

  auto* count = new QLineEdit(this);
  count->setObjectName("txtNo");
  count->setReadOnly(true);
  count->setGeometry(Twips(120, 7560, 2895, 285));
  count->setBackgroundRole(QPalette::Button);

  const std::pair<const char*, QRect> lists[] = {{"lstCharOut", Twips(7440, 2040, 1215, 255)},
                                                 {"lstRecord", Twips(7440, 1440, 1215, 255)},
                                                 {"lstAttribute", Twips(7440, 3840, 1215, 255)},
                                                 {"lstFileData", Twips(7440, 2880, 1215, 255)}};
  for (const auto& [name, place] : lists) {
    auto* list = new QListWidget(this);
    list->setObjectName(name);
    list->setGeometry(place);
    list->setVisible(false);
  }
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void Tree::AddPathToTree(std::string& path) {
  const size_t before = keys_.nodes().size();
  core::AddPathToTree(keys_, path);
  ShowNodesFrom(before);
}

void Tree::AddPathsAndExpand(std::vector<std::string>& paths) {
  const size_t before = keys_.nodes().size();
  std::vector<size_t> expanded;
  for (size_t p = 1; p <= paths.size(); ++p) {
    core::AddPathToTree(keys_, paths[p - 1]);
    if (p <= keys_.nodes().size()) expanded.push_back(p - 1);
  }
  ShowNodesFrom(before);
  // Expanding shows a node's children; a node without any shows nothing
  // either way, and a thousand files are a thousand such nodes.
  for (const size_t position : expanded) {
    if (items_[position]->childCount() > 0) items_[position]->setExpanded(true);
  }
}

void Tree::ShowNodesFrom(size_t first) {
  // The view hears of every insertion and updates its rows each time: the
  // new items are built into their subtrees away from it, and each subtree
  // goes in with its new siblings in one insertion, under the node that was
  // there already or at the top.
  const auto& added = keys_.nodes();
  std::map<size_t, QList<QTreeWidgetItem*>> underShown;
  QList<QTreeWidgetItem*> topLevel;
  for (size_t i = first; i < added.size(); ++i) {
    const auto& node = added[i];
    auto* item = new QTreeWidgetItem();
    item->setText(0, ToQt(node.text));
    items_.push_back(item);
    if (node.parentKey.empty()) {
      topLevel.append(item);
      continue;
    }
    const size_t parent = keys_.IndexOf(node.parentKey).value();
    if (parent >= first) {
      items_[parent]->addChild(item);
    } else {
      underShown[parent].append(item);
    }
  }
  for (auto& [parent, children] : underShown) items_[parent]->addChildren(children);
  if (!topLevel.isEmpty()) tvwFiles_->addTopLevelItems(topLevel);
}

void Tree::ClearFiles() {
  tvwFiles_->clear();
  items_.clear();
  keys_ = core::PathTree();
  tvwFiles_->setEnabled(false);
}

std::string Tree::FullPath(const QTreeWidgetItem* node) {
  std::string path;
  for (const QTreeWidgetItem* at = node; at; at = at->parent()) {
    path = at->parent() ? "/" + ToStd(at->text(0)) + path : ToStd(at->text(0)) + path;
  }
  return path;
}

void Tree::tvwFiles_Click() {
  const QTreeWidgetItem* node = tvwFiles_->currentItem();
  txtSelectedFile_->setText(node ? FullPath(node) : std::string());
}

void Tree::cmdClose_Click() {
  hide();
  Form11& main = tool_.main();
  main.SetStatus({0, 255, 0}, "Mode USB.");
  main.setEnabled(true);
  main.show();
}

void Tree::closeEvent(QCloseEvent* event) {
  // Closed by its frame: the window's contents go, the window is ready for
  // the next listing.
  event->ignore();
  hide();
  ClearFiles();
  tvwFiles_->setEnabled(true);
  for (const char* name : {"lstCharOut", "lstRecord", "lstAttribute", "lstFileData"}) {
    findChild<QListWidget*>(name)->clear();
  }
  txtSelectedFile_->setText("");
  Form11& main = tool_.main();
  main.setEnabled(true);
  main.show();
}

}  // namespace dravik::windows
