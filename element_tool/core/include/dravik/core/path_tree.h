// The phone file tree as data: nodes with unique keys, added along a path.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  bool Add(std::string_view key, std::string_view parentKey, std::string_view text);

  // Nodes in the order they were added.
  const std::vector<Node>& nodes() const { return nodes_; }
  bool Contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  // The node's position in nodes(), if there is one with that key.
  std::optional<size_t> IndexOf(std::string_view key) const;

 private:
  // A thousand files give a thousand look-ups and more: keys are hashed, and
  // looked up as views so that no key is copied just to be found.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

// Ends the path with "/" (the caller's text changes), then adds one node per
// "/": the first part under the key "/" + part at the top, every later part
// under the previous key as key + "/" + part. Existing keys are skipped, so
// paths that share a beginning share their nodes.
void AddPathToTree(PathTree& tree, std::string& path);

}  // namespace dravik::core
