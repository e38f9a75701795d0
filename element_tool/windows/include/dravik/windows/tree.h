// The window "Files in the phone": the paths of the files the last listing
// found as a tree, the selected node's full path, and the hidden lists that
// hold each entry's name, record and attribute for the save. Its controls
// are described in tree.ui.
#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dravik/core/file_listing.h"
#include "dravik/core/path_tree.h"

class QTreeWidgetItem;

namespace Ui {
class Tree;
}

namespace dravik::windows {

class Tool;

class Tree final : public QWidget {
 public:
  Tree(Tool& tool, QWidget* opener);
  ~Tree() override;

  // Adds the nodes of a phone path; keys that exist already are skipped.
  // The path gains its closing "/" as the caller's text.
  void AddPathToTree(std::string& path);
  // The listing's last step: for p from 1, the nodes of path p, then the
  // node at position p in the order the nodes were added expanded (a
  // position past the nodes at that moment is passed over). Each path gains
  // its closing "/". The view shows what adding and expanding one path
  // after the other shows; it gets the new nodes in one go, and only the
  // nodes with children are marked expanded, the others having nothing to
  // show.
  void AddPathsAndExpand(std::vector<std::string>& paths);
  // Empties the tree and disables it; the next listing enables it again.
  void ClearFiles();
  // The full path of a node: the texts from the top joined by "/".
  static std::string FullPath(const QTreeWidgetItem* node);

  void cmdClose_Click();
  void tvwFiles_Click();
  // Saves the selected file into FilesFolder().
  void cmdSaveFile_Click();

  // The listing's outputs: the hidden lists (item k is entry k), the count
  // box, the tree made ready (enabled, 8 points).
  void SetEntries(const core::FileEntries& entries);
  core::FileEntries Entries() const;
  void ClearEntries();
  void SetFound(const std::string& text);
  void PrepareForListing();
  // Selects the node of a full path as a click would; false when none has it.
  bool SelectPath(const std::string& path);
  // The files folder the tool's port names, else "FS_Files" in the
  // program folder.
  std::filesystem::path FilesFolder() const;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Makes the items of the nodes from position `first` on and hands them to
  // the view.
  void ShowNodesFrom(size_t first);

  Tool& tool_;
  std::unique_ptr<Ui::Tree> ui_;
  core::PathTree keys_;
  // Item k shows node k of keys_.
  std::vector<QTreeWidgetItem*> items_;
};

}  // namespace dravik::windows
