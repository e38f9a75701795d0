#include "dravik/core/path_tree.h"

namespace dravik::core {

bool PathTree::Add(const std::string& key, const std::string& parentKey, const std::string& text) {
  if (index_.count(key) != 0) return false;
  if (!parentKey.empty() && index_.count(parentKey) == 0) return false;
  index_.emplace(key, nodes_.size());
  nodes_.push_back({key, parentKey, text});
  return true;
}

void AddPathToTree(PathTree& tree, std::string& path) {
  if (path.empty() || path.back() != '/') path += '/';
  std::string previousKey;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       start = slash + 1, slash = path.find('/', start)) {
    const std::string part = path.substr(start, slash - start);
    const bool first = start == 0;
    const std::string key = first ? "/" + part : previousKey + "/" + part;
    tree.Add(key, first ? std::string() : previousKey, part);
    previousKey = key;
  }
}

}  // namespace dravik::core
