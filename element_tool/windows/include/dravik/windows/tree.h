// The window "Files in the phone": the paths of the files the last listing
// found as a tree, the selected node's full path, and the hidden lists that
// hold each entry's name, record and attribute for the save.
#pragma once

#include <QWidget>
#include <filesystem>
#include <map>
#include <string>

#include "dravik/core/file_listing.h"
#include "dravik/core/path_tree.h"

class QListWidget;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace dravik::windows {

class MultiLineBox;
class Tool;

class Tree final : public QWidget {
 public:
  explicit Tree(Tool& tool);

  // Adds the nodes of a phone path; keys that exist already are skipped.
  // The path gains its closing "/" as the caller's text.
  void AddPathToTree(std::string& path);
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
  // Expands the node at a 1-based position in the order the nodes were
  // added; a position past the nodes is passed over.
  void ExpandNode(size_t position);
  // Selects the node of a full path as a click would; false when none has it.
  bool SelectPath(const std::string& path);
  // "FS_Files" in the program folder, or the folder the setting
  // ElementTool/FilesFolder names.
  std::filesystem::path FilesFolder() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Tool& tool_;
  QTreeWidget* tvwFiles_ = nullptr;
  MultiLineBox* txtSelectedFile_ = nullptr;
  core::PathTree keys_;
  std::map<std::string, QTreeWidgetItem*> nodes_;
};

}  // namespace dravik::windows
