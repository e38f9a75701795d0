#include "dravik/core/path_tree.h"

namespace dravik::core {

bool PathTree::Add(std::string_view key, std::string_view parentKey, std::string_view text) {
  if (Contains(key)) return false;
  if (!parentKey.empty() && !Contains(parentKey)) return false;
  nodes_.push_back({std::string(key), std::string(parentKey), std::string(text)});
  index_.emplace(nodes_.back().key, nodes_.size() - 1);
  return true;
}

std::optional<size_t> PathTree::IndexOf(std::string_view key) const {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

void AddPathToTree(PathTree& tree, std::string& path) {
  if (path.empty() || path.back() != '/') path += '/';
  // Every key is "/" followed by the path up to the part's end, so the keys
  // of one path are the beginnings of one text.
  const std::string keys = "/" + path;
  std::string_view previousKey;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       start = slash + 1, slash = path.find('/', start)) {
    const std::string_view part = std::string_view(path).substr(start, slash - start);
    const std::string_view key = std::string_view(keys).substr(0, slash + 1);
    tree.Add(key, previousKey, part);
    previousKey = key;
  }
}

}  // namespace dravik::core
