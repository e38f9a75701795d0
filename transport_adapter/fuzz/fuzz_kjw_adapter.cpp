// The adapter against an outside library whose every answer comes from the
// input: result codes, status bytes, the lengths it claims, the bytes it
// delivers and the texts it hands back; and the caller's hex text and count.
// Whatever the library says, the adapter writes only within the caller's
// capacity, reads only within the caller's text, reports no failure as
// success and leaves the output empty after a failed read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "adapter/adapter.h"
#include "corvel/outside/kjw.h"

namespace {

// A false condition traps at once, which the fuzzing engine reports as a crash of this input.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Reads the input front to back, and every read past its end gives 0. small() maps a byte to
// -8..247, so bytes below 8 give negative answers. text() stops at a NUL, which it consumes but
// does not keep.
class Answers {
 public:
  Answers(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  int32_t small() { return static_cast<int32_t>(byte()) - 8; }
  std::string text() {
    std::string out;
    while (!empty()) {
      char c = static_cast<char>(byte());
      if (c == '\0') break;
      out += c;
    }
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Set only while one input runs. The C entry points below reach the input through it because their
// signatures carry no context.
Answers* g_answers = nullptr;
// Owns the text last handed out by fuzzText, which keeps the pointer valid until the next call, as
// kjw_api.h allows.
std::string g_text;

// Once the input is used up every call fails, so every loop ends.
int32_t result() {
  // A first byte below 200 gives success. A higher one takes a second byte through small(): the
  // bytes 210 then 3 give -5, and 210 then 8 give 0.
  return g_answers->empty() ? 1 : (g_answers->byte() < 200 ? 0 : g_answers->small());
}

extern "C" {
int32_t fuzzInitializeEx(int32_t, int32_t, int32_t) { return result(); }
int32_t fuzzNoArgs(void) { return result(); }
// Fills 0 to 3 ids and grows the storage with realloc, as kjw_api.h requires. The result byte is
// read before the count byte.
int32_t fuzzDeviceList(KjwIdList* list) {
  int32_t r = result();
  int32_t n = g_answers->byte() % 4;
  if (n > list->capacity) {
    void* grown = std::realloc(list->ids, sizeof(uint16_t) * static_cast<std::size_t>(n));
    if (grown == nullptr) return 8;
    list->ids = static_cast<uint16_t*>(grown);
    list->capacity = n;
  }
  for (int32_t i = 0; i < n; ++i) list->ids[i] = g_answers->byte();
  list->count = n;
  return r;
}
int32_t fuzzHandle(int32_t, const char*, intptr_t* handle) {
  *handle = g_answers->byte();
  return result();
}
// Lets negative endpoint counts reach the adapter.
int32_t fuzzEndpoints(int32_t, const char*, int32_t* count) {
  *count = g_answers->small();
  return result();
}
// Touches every byte the adapter claims to send, so a sanitizer catches a pointer that does not
// cover the length. The volatile sum keeps the loop from being dropped.
int32_t fuzzWrite(int32_t, intptr_t, int32_t, const uint8_t* bytes, int32_t* length, int32_t) {
  require(*length >= 0 && *length <= 5120);
  volatile uint8_t sum = 0;
  for (int32_t i = 0; i < *length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return result();
}
// Claims up to 255 * 64 bytes, possibly negated, but fills only the capacity. With byte 100, an
// odd flag and capacity 5000, 5000 bytes are filled and 6400 or -6400 is reported.
int32_t fuzzRead(int32_t, intptr_t, int32_t, uint8_t* buffer, int32_t* length, int32_t) {
  const int32_t capacity = *length;
  require(capacity > 0);
  int32_t r = result();
  int32_t n = g_answers->byte();
  if (g_answers->byte() & 1) n *= 64;  // sometimes more than asked for
  for (int32_t i = 0; i < n && i < capacity; ++i) buffer[i] = g_answers->byte();
  *length = (g_answers->byte() & 1) ? -n : n;
  return r;
}
// On an even byte the caller's preset pointer is left alone, so both forms of a returned text are
// exercised.
int32_t fuzzText(int32_t, const char** text) {
  if (g_answers->byte() & 1) {
    g_text = g_answers->text();
    *text = g_text.c_str();
  }
  return result();
}
// Spans -100000 to 155000, so negative ports and ports above 65535 reach the adapter.
int32_t fuzzPort(int32_t, const char*, int32_t* port) {
  *port = static_cast<int32_t>(g_answers->byte()) * 1000 - 100000;
  return result();
}
}

// Names that share a signature share one function. An unknown name yields nullptr, as a library
// lacking that entry would.
class FuzzLibrary final : public kjw::OutsideLibrary {
 public:
  void* entry(const char* name) const noexcept override {
    std::string_view n(name);
    if (n == "KJWInitializeEx") return kjw::asEntry<decltype(&KJWInitializeEx)>(&fuzzInitializeEx);
    if (n == "KJWUninitialize" || n == "KJWRefreshConnections")
      return kjw::asEntry<decltype(&KJWUninitialize)>(&fuzzNoArgs);
    if (n == "KJWGetDeviceList") return kjw::asEntry<decltype(&KJWGetDeviceList)>(&fuzzDeviceList);
    if (n == "KJWGetInterfaceHandle" || n == "KJWFindInterfaceHandle")
      return kjw::asEntry<decltype(&KJWGetInterfaceHandle)>(&fuzzHandle);
    if (n == "KJWGetNumberofEndpoints")
      return kjw::asEntry<decltype(&KJWGetNumberofEndpoints)>(&fuzzEndpoints);
    if (n == "KJWWriteData") return kjw::asEntry<decltype(&KJWWriteData)>(&fuzzWrite);
    if (n == "KJWReadData") return kjw::asEntry<decltype(&KJWReadData)>(&fuzzRead);
    if (n == "KJWGetBLANDeviceIPAddress" || n == "KJWGetProductStringDescriptor")
      return kjw::asEntry<decltype(&KJWGetBLANDeviceIPAddress)>(&fuzzText);
    if (n == "KJWGetBLANDevicePortNumber")
      return kjw::asEntry<decltype(&KJWGetBLANDevicePortNumber)>(&fuzzPort);
    return nullptr;
  }
};

// Only upper-case digits count, matching ByteToHexPair. An empty text passes.
bool isHex(const char* text) {
  for (; *text != '\0'; ++text) {
    if (std::strchr("0123456789ABCDEF", *text) == nullptr) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Answers answers(data, size);
  g_answers = &answers;
  FuzzLibrary library;
  kjw::ModemPort modem{[](intptr_t) { return true; }, [](intptr_t) { return true; },
                       [](intptr_t) { return true; }};
  kjw::Adapter adapter([&]() -> const kjw::OutsideLibrary* { return &library; }, modem);
  // Gives modes 1 to 3. The result is ignored, so the later calls also run after a failed set-up.
  adapter.initialize(1 + answers.byte() % 3);
  while (!answers.empty()) {
    switch (answers.byte() % 6) {
      case 0: {
        // The caller's hex text, with a count that may not match it.
        std::string hex = answers.text();
        // A byte shifted by 0 to 8 bits, up to 65280, crosses both the 5120-byte limit and the
        // header length.
        int32_t count = static_cast<int32_t>(answers.byte()) << (answers.byte() % 9);
        int32_t r = adapter.writeData(hex.c_str(), count);
        require(r <= 0);
        break;
      }
      case 1:
      case 2: {
        // 1 to 10201 characters; a capacity of 1 leaves room for the NUL alone.
        const std::size_t capacity = 1 + answers.byte() * 40u;
        std::string buffer(capacity + 1, '\xAA');  // one guard byte past the capacity
        buffer[0] = '\0';
        int32_t r = adapter.readData(buffer.data(), static_cast<int32_t>(capacity),
                                     answers.byte() % 2, 1 + answers.byte() % 2);
        // The guard byte is checked, the text must end within the capacity, success must give
        // even-length hex, and failure must be negative with the buffer left empty.
        require(buffer[capacity] == '\xAA');
        require(std::strlen(buffer.c_str()) < capacity);
        if (r == 0) require(isHex(buffer.c_str()) && std::strlen(buffer.c_str()) % 2 == 0);
        if (r != 0) require(r < 0 && buffer[0] == '\0');
        break;
      }
      case 3: {
        // Larger than the documented 15 and 11 characters and zeroed, so strlen measures only what
        // was appended.
        char ip[50] = {};
        char port[50] = {};
        int32_t r = adapter.getIPandPort(ip, port);
        require(r <= 0 && std::strlen(ip) <= 15 && std::strlen(port) <= 11);
        break;
      }
      case 4: {
        char text[1000] = {};
        int32_t r = adapter.getDeviceDescriptor(text);
        require(r <= 0 && std::strlen(text) <= 99);
        break;
      }
      default:
        require(adapter.getInterfaceHandle() <= 1);
        break;
    }
  }
  // Leaves no pointer to this call's local input.
  g_answers = nullptr;
  return 0;
}
