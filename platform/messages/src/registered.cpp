/*
 * Hands out message ids from a process-wide registry guarded by one mutex. It maps upper-cased
 * names to ids and keeps the names in a vector indexed by id minus 0xC000, so ids follow
 * registration order. Broadcast listeners sit in a separate list, each owned through a shared
 * pointer. Each listener is erased when the token returned for it is destroyed.
 */
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "corvel/messages/messages.h"
#include "corvel/text/ascii.h"

namespace corvel::messages {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> ids;  // upper-cased name -> id
  std::vector<std::string> names;                 // id - 0xC000 -> name as first registered
};

Registry& registry() {
  static Registry r;
  return r;
}

struct Listeners {
  std::mutex mutex;
  std::list<std::shared_ptr<BroadcastListener>> items;
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

class Token final : public ListenerToken {
 public:
  // A list iterator stays valid while other entries are added or erased, so each token removes
  // exactly its own listener.
  explicit Token(std::list<std::shared_ptr<BroadcastListener>>::iterator it) : it_(it) {}
  ~Token() override {
    std::lock_guard lock(listeners().mutex);
    listeners().items.erase(it_);
  }

 private:
  std::list<std::shared_ptr<BroadcastListener>>::iterator it_;
};

}  // namespace

uint32_t registerMessage(std::string_view name) {
  if (name.empty()) return 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::string key = corvel::text::upper(name);
  if (auto it = r.ids.find(key); it != r.ids.end()) return it->second;
  // 0x4000 names fill ids 0xC000 to 0xFFFF, and after that no new name gets an id.
  if (r.names.size() >= 0x4000) return 0;
  auto id = kFirstRegisteredMessage + static_cast<uint32_t>(r.names.size());
  // The name is stored as first spelled, while lookups go through the upper-cased key.
  r.names.emplace_back(name);
  r.ids.emplace(std::move(key), id);
  return id;
}

std::optional<std::string> messageName(uint32_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Ids below the base, or past the last one handed out, have no name.
  if (id < kFirstRegisteredMessage || id - kFirstRegisteredMessage >= r.names.size()) {
    return std::nullopt;
  }
  return r.names[id - kFirstRegisteredMessage];
}

std::unique_ptr<ListenerToken> addBroadcastListener(BroadcastListener listener) {
  auto& l = listeners();
  std::lock_guard lock(l.mutex);
  l.items.push_back(std::make_shared<BroadcastListener>(std::move(listener)));
  return std::make_unique<Token>(std::prev(l.items.end()));
}

void broadcast(uint32_t id, uintptr_t wParam, intptr_t lParam) {
  // Copy first, so a listener may come or go while the message is delivered.
  std::vector<std::shared_ptr<BroadcastListener>> targets;
  {
    std::lock_guard lock(listeners().mutex);
    targets.assign(listeners().items.begin(), listeners().items.end());
  }
  // The copied shared pointers keep a listener alive for this call even if its token is destroyed
  // during delivery.
  for (const auto& t : targets) (*t)(id, wParam, lParam);
}

}  // namespace corvel::messages
