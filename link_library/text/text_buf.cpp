/*
 * Implements TextBuf, a length-counted byte string whose storage, when present, holds length_
 * characters followed by a NUL. Assigning, copying and appending go through Replace or Grow, which
 * build the new text in fresh storage and swap it in only after allocation succeeds, so a failed
 * allocation leaves the old text. A null storage pointer marks a text never given characters,
 * distinct from an empty text that has storage. FindFirst and FindNext share cursor_, which
 * assigning, copying and truncating reset to -1.
 */
#include "text/text_buf.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "corvel/text/ascii.h"

namespace zenlo {

namespace {

// The cap keeps both the length and the allocation size length + 1 within int32_t.
constexpr size_t kMaxLength = static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 1;

// One byte more than the length for the terminating NUL; yields null instead of throwing.
char* NewStorage(size_t length) noexcept { return new (std::nothrow) char[length + 1]; }

}  // namespace

TextBuf::TextBuf(TextBuf&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      cursor_(std::exchange(other.cursor_, -1)) {}

TextBuf& TextBuf::operator=(const TextBuf& other) noexcept {
  if (this != &other) CopyFrom(other);
  return *this;
}

TextBuf& TextBuf::operator=(TextBuf&& other) noexcept {
  if (this != &other) {
    // The old storage is freed before the other's is taken, or it would leak.
    Clear();
    storage_ = std::exchange(other.storage_, nullptr);
    length_ = std::exchange(other.length_, 0);
    cursor_ = std::exchange(other.cursor_, -1);
  }
  return *this;
}

void TextBuf::Init() noexcept {
  storage_ = nullptr;
  length_ = 0;
  cursor_ = -1;
}

void TextBuf::InitFrom(const char* text) noexcept {
  Init();
  Assign(text);
}

void TextBuf::Clear() noexcept {
  delete[] storage_;
  Init();
}

// Even an empty text gets storage holding just a NUL, so the result never reads as a text without
// storage.
bool TextBuf::Replace(std::string_view text) noexcept {
  if (text.size() > kMaxLength) return false;
  char* fresh = NewStorage(text.size());
  if (!fresh) return false;
  if (!text.empty()) std::memcpy(fresh, text.data(), text.size());
  fresh[text.size()] = '\0';
  delete[] storage_;
  storage_ = fresh;
  length_ = static_cast<int32_t>(text.size());
  return true;
}

void TextBuf::Assign(const char* text) noexcept {
  cursor_ = -1;
  if (!text) {
    Clear();
    return;
  }
  Replace(text);
}

void TextBuf::AssignBytes(std::string_view bytes) noexcept {
  cursor_ = -1;
  Replace(bytes);
}

void TextBuf::CopyFrom(const TextBuf& other) noexcept {
  if (this == &other) return;
  cursor_ = -1;
  // A source without storage leaves this one without storage too, keeping the NULL and empty cases
  // apart.
  if (!other.storage_) {
    Clear();
    return;
  }
  Replace(other.View());
}

bool TextBuf::Grow(std::string_view extra) noexcept {
  // Example: length_ 5 plus 3 extra gives total 8, a 9-byte block with the NUL at index 8.
  const size_t total = static_cast<size_t>(length_) + extra.size();
  if (total > kMaxLength) return false;
  char* fresh = NewStorage(total);
  if (!fresh) return false;
  if (length_ > 0) std::memcpy(fresh, storage_, static_cast<size_t>(length_));
  if (!extra.empty()) std::memcpy(fresh + length_, extra.data(), extra.size());
  fresh[total] = '\0';
  delete[] storage_;
  storage_ = fresh;
  length_ = static_cast<int32_t>(total);
  return true;
}

void TextBuf::Append(const TextBuf& other) noexcept {
  if (!other.storage_) return;
  // Appending a text to itself: take a copy of the characters first.
  if (&other == this) {
    const std::string copy(View());
    Grow(copy);
    return;
  }
  Grow(other.View());
}

void TextBuf::AppendText(const char* text) noexcept {
  if (!text) return;
  Grow(text);
}

void TextBuf::AppendChar(char c) noexcept { Grow(std::string_view(&c, 1)); }

// Clearing comes first, so a failed allocation leaves the text without storage and returns 0.
int TextBuf::Allocate(int32_t n, char c) noexcept {
  if (n <= 0) return 0;
  Clear();
  char* fresh = NewStorage(static_cast<size_t>(n));
  if (!fresh) return 0;
  std::memset(fresh, c, static_cast<size_t>(n));
  fresh[n] = '\0';
  storage_ = fresh;
  length_ = n;
  return 1;
}

void TextBuf::Fill(char c) noexcept {
  if (storage_ && length_ > 0) std::memset(storage_, c, static_cast<size_t>(length_));
}

int TextBuf::Reverse() noexcept {
  // An empty text with storage returns 1 with nothing swapped; "abc" becomes "cba" after one swap.
  if (!storage_ || length_ == 1) return 0;
  for (int32_t i = 0, j = length_ - 1; i < j; ++i, --j) std::swap(storage_[i], storage_[j]);
  return 1;
}

// n counts characters cut from the end: length 5 and n 2 leave length 3 with the NUL at index 3; n
// at least the length empties the text but keeps its storage.
int TextBuf::Truncate(int32_t n) noexcept {
  if (n <= 0) return 0;
  cursor_ = -1;
  if (n >= length_) {
    length_ = 0;
    if (storage_) storage_[0] = '\0';
    return 1;
  }
  length_ -= n;
  storage_[length_] = '\0';
  return 1;
}

// length_ is left unchanged: "abcde" with n 2 becomes "cde" followed by two zero bytes, still
// length 5.
void TextBuf::DropFront(int32_t n) noexcept {
  if (n <= 0 || !storage_) return;
  if (n >= length_) {
    std::memset(storage_, 0, static_cast<size_t>(length_));
    return;
  }
  const auto keep = static_cast<size_t>(length_ - n);
  std::memmove(storage_, storage_ + n, keep);
  std::memset(storage_ + keep, 0, static_cast<size_t>(n));
}

// An index out of range yields the storage start, which is null for a text without storage.
char* TextBuf::At(int32_t i) noexcept {
  if (i >= 0 && i < length_) return storage_ + i;
  return storage_;
}

const char* TextBuf::At(int32_t i) const noexcept {
  if (i >= 0 && i < length_) return storage_ + i;
  return storage_;
}

bool TextBuf::Equals(const TextBuf& other) const noexcept {
  if (length_ != other.length_) return false;
  // Two zero-length texts are equal whether or not either has storage.
  return length_ == 0 || std::memcmp(storage_, other.storage_, static_cast<size_t>(length_)) == 0;
}

bool TextBuf::EqualsText(const char* text) const noexcept {
  const std::string_view other = text ? std::string_view(text) : std::string_view();
  return View() == other;
}

int32_t TextBuf::FindFirst(char c) noexcept {
  cursor_ = -1;
  return FindNext(c);
}

// The search starts after the cursor: in "a,b,c" FindFirst(',') gives 1, then FindNext gives 3,
// then -1, which resets the cursor to start over.
int32_t TextBuf::FindNext(char c) noexcept {
  for (int32_t i = cursor_ + 1; i < length_; ++i) {
    if (storage_[i] == c) {
      cursor_ = i;
      return i;
    }
  }
  cursor_ = -1;
  return -1;
}

int32_t TextBuf::FindLast(char c) const noexcept {
  for (int32_t i = length_ - 1; i >= 0; --i) {
    if (storage_[i] == c) return i;
  }
  return -1;
}

int32_t TextBuf::Find(const char* text) const noexcept {
  // A null or empty pattern, or a text without storage, finds nothing.
  if (!text || !*text || !storage_) return -1;
  const auto at = View().find(text);
  return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
}

void TextBuf::ToLower() noexcept {
  for (int32_t i = 0; i < length_; ++i) {
    storage_[i] = corvel::text::toLower(storage_[i]);
  }
}

}  // namespace zenlo
