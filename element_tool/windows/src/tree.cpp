#include "dravik/windows/tree.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <map>

#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"
#include "ui_tree.h"

namespace dravik::windows {

Tree::Tree(Tool& tool, QWidget* opener)
    : QWidget(opener, Qt::Window), tool_(tool), ui_(std::make_unique<Ui::Tree>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  ui_->txtSelectedFile->setFont(QFont("Times New Roman", 9));
  connect(ui_->cmdClose, &QPushButton::clicked, this, [this] { cmdClose_Click(); });
  connect(ui_->cmdSaveFile, &QPushButton::clicked, this, [this] { cmdSaveFile_Click(); });
  ui_->tvwFiles->setHeaderHidden(true);
  ui_->tvwFiles->setFont(QFont("Tahoma", 8));
  // The save takes the current node, however it came to be current (a click,
  // the keys, a new listing): the box names that node.
  connect(ui_->tvwFiles, &QTreeWidget::currentItemChanged, this, [this] { tvwFiles_Click(); });
  ui_->txtNo->setBackgroundRole(QPalette::Button);
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

Tree::~Tree() = default;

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
  if (!topLevel.isEmpty()) ui_->tvwFiles->addTopLevelItems(topLevel);
}

void Tree::ClearFiles() {
  ui_->tvwFiles->clear();
  items_.clear();
  keys_ = core::PathTree();
  ui_->tvwFiles->setEnabled(false);
}

std::string Tree::FullPath(const QTreeWidgetItem* node) {
  std::string path;
  for (const QTreeWidgetItem* at = node; at; at = at->parent()) {
    path = at->parent() ? "/" + ToStd(at->text(0)) + path : ToStd(at->text(0)) + path;
  }
  return path;
}

void Tree::tvwFiles_Click() {
  const QTreeWidgetItem* node = ui_->tvwFiles->currentItem();
  ui_->txtSelectedFile->setText(node ? FullPath(node) : std::string());
}

void Tree::cmdClose_Click() {
  hide();
  Form11& main = tool_.main();
  main.SetStatus({0, 255, 0}, "Mode USB.");
  main.setEnabled(true);
  main.show();
}

void Tree::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  KeepEnabledWithOpener(this, event);
}

void Tree::closeEvent(QCloseEvent* event) {
  // Closed by its frame: the window's contents go, the window is ready for
  // the next listing.
  event->ignore();
  hide();
  ClearFiles();
  ui_->tvwFiles->setEnabled(true);
  for (QListWidget* list : {ui_->lstCharOut, ui_->lstRecord, ui_->lstAttribute, ui_->lstFileData}) {
    list->clear();
  }
  ui_->txtSelectedFile->setText("");
  Form11& main = tool_.main();
  main.setEnabled(true);
  main.show();
}

}  // namespace dravik::windows
