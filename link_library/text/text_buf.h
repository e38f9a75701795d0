// TextBuf: the link library's own text type. An 8-bit string with an explicit
// length, storage that always ends in a NUL (so it can be handed to C
// interfaces as it is) and a cursor for stepping through the occurrences of a
// character. A text that was never given characters has no storage at all,
// and hands NULL to a C interface; code that builds socket endpoints relies
// on that difference.
//
// No operation throws: a failed allocation leaves the text as it was (or as
// the operation says).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zenlo {

class TextBuf {
 public:
  TextBuf() noexcept = default;
  explicit TextBuf(const char* text) noexcept { InitFrom(text); }
  TextBuf(const TextBuf& other) noexcept { CopyFrom(other); }
  TextBuf(TextBuf&& other) noexcept;
  TextBuf& operator=(const TextBuf& other) noexcept;
  TextBuf& operator=(TextBuf&& other) noexcept;
  ~TextBuf() { Clear(); }

  void Init() noexcept;
  void InitFrom(const char* text) noexcept;
  void Clear() noexcept;
  void Assign(const char* text) noexcept;
  // Texts with embedded NULs or without a terminator (device replies).
  void AssignBytes(std::string_view bytes) noexcept;
  void CopyFrom(const TextBuf& other) noexcept;
  void Append(const TextBuf& other) noexcept;
  void AppendText(const char* text) noexcept;
  void AppendChar(char c) noexcept;
  int Allocate(int32_t n, char c) noexcept;
  void Fill(char c) noexcept;
  int Reverse() noexcept;
  int Truncate(int32_t n) noexcept;
  void DropFront(int32_t n) noexcept;
  char* At(int32_t i) noexcept;
  const char* At(int32_t i) const noexcept;
  bool Equals(const TextBuf& other) const noexcept;
  bool EqualsText(const char* text) const noexcept;
  bool DiffersFrom(const char* text) const noexcept { return !EqualsText(text); }
  int32_t FindFirst(char c) noexcept;
  int32_t FindNext(char c) noexcept;
  int32_t FindLast(char c) const noexcept;
  int32_t Find(const char* text) const noexcept;
  void ToLower() noexcept;

  // The storage pointer (NULL when the text has none), as C interfaces take it.
  const char* Storage() const noexcept { return storage_; }
  // Never NULL: "" for a text without storage.
  const char* c_str() const noexcept { return storage_ ? storage_ : ""; }
  int32_t Length() const noexcept { return length_; }
  int32_t Cursor() const noexcept { return cursor_; }
  bool Empty() const noexcept { return length_ == 0; }
  std::string_view View() const noexcept {
    return storage_ ? std::string_view(storage_, static_cast<size_t>(length_)) : std::string_view();
  }
  std::string Str() const { return std::string(View()); }

 private:
  // Builds `length_ + extra.size()` characters in new storage; false (and
  // nothing changed) when memory or the 32-bit length runs out.
  bool Grow(std::string_view extra) noexcept;
  bool Replace(std::string_view text) noexcept;

  char* storage_ = nullptr;
  int32_t length_ = 0;
  int32_t cursor_ = -1;
};

}  // namespace zenlo
