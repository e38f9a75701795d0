// The phone file tree as data: nodes with unique keys, added along a path.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dravik::core {

class PathTree {
 public:
  struct Node {
    std::string key;
    std::string parentKey;  // empty for a top-level node
    std::string text;
    bool operator==(const Node&) const = default;
  };

  // Adds a node; false (and nothing changes) when the key exists already or
  // the parent key does not.
  bool Add(const std::string& key, const std::string& parentKey, const std::string& text);

  // Nodes in the order they were added.
  const std::vector<Node>& nodes() const { return nodes_; }
  bool Contains(const std::string& key) const { return index_.count(key) != 0; }

 private:
  std::vector<Node> nodes_;
  std::map<std::string, size_t> index_;
};

// Ends the path with "/" (the caller's text changes), then adds one node per
// "/": the first part under the key "/" + part at the top, every later part
// under the previous key as key + "/" + part. Existing keys are skipped, so
// paths that share a beginning share their nodes.
void AddPathToTree(PathTree& tree, std::string& path);

}  // namespace dravik::core
