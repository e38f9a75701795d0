// PtrArray: the owning table of items behind the device, tray and endpoint
// tables. Made with all its items at once; when any allocation fails the
// table is left empty (count 0, not allocated).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace zenlo {

template <typename T>
class PtrArray {
 public:
  PtrArray() = default;
  explicit PtrArray(size_t count) noexcept { Create(count); }

  void Create(size_t count) noexcept {
    Destroy();
    try {
      std::vector<std::unique_ptr<T>> items;
      items.reserve(count);
      for (size_t i = 0; i < count; ++i) items.push_back(std::make_unique<T>());
      items_ = std::move(items);
      allocated_ = true;
    } catch (...) {
      Destroy();
    }
  }
  void Destroy() noexcept {
    items_.clear();
    allocated_ = false;
  }

  bool Allocated() const noexcept { return allocated_; }
  size_t Count() const noexcept { return items_.size(); }
  // The item at `i`, or nullptr outside the table.
  T* At(size_t i) noexcept { return i < items_.size() ? items_[i].get() : nullptr; }
  const T* At(size_t i) const noexcept { return i < items_.size() ? items_[i].get() : nullptr; }

 private:
  std::vector<std::unique_ptr<T>> items_;
  bool allocated_ = false;
};

}  // namespace zenlo
