// Replies from a phone or a peer: the message count of a bulk reply, and a
// socket reply read through each framing into a buffer of a chosen size.
// No length that the reply announces may carry a write past the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvel/testing/fuzz_input.h"
#include "device/sui.h"
#include "hex/hex_text.h"

namespace {

// A peer whose bytes are the rest of the fuzz input.
class InputSocket final : public zenlo::SocketLink {
 public:
  explicit InputSocket(std::string_view bytes) : bytes_(bytes) {}
  int32_t Send(std::span<const uint8_t>) override { return 0; }
  int32_t ReceiveExact(std::span<uint8_t> into) override {
    if (into.size() > 4096) __builtin_trap();
    if (bytes_.size() < into.size()) return 19;
    std::memcpy(into.data(), bytes_.data(), into.size());
    bytes_.remove_prefix(into.size());
    return 0;
  }
  void SetReceiveTimeout(std::chrono::milliseconds) override {}
  int32_t Reopen() override { return 0; }
  void Close() override {}
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int32_t PeerPort() const override { return 0; }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t count = 0;
  zenlo::CountReplyMessages(data, static_cast<int32_t>(std::min<size_t>(size, INT32_MAX)), &count);
  if (size >= 12 && count < 1) __builtin_trap();

  fuzzing::Input input(data, size);
  const int32_t framing = input.byte() % 3;
  const size_t capacity = 1 + input.byte() * 40u;
  const bool textMode = input.byte() & 1;
  static zenlo::SUI sui(nullptr);
  // The reply mode follows the last command sent.
  InputSocket sender("");
  const uint8_t at[] = {'A', 'T', '\r'};
  const uint8_t frame[] = {0x4B, 0x01};
  sui.SUISendSock(&sender,
                  textMode ? std::span<const uint8_t>(at) : std::span<const uint8_t>(frame));

  InputSocket peer(input.rest());
  std::vector<uint8_t> buffer(capacity + 16, 0xA5);
  int32_t length = -1;
  sui.SUIRecvSock(&peer, std::span<uint8_t>(buffer).first(capacity), &length, 5, framing);
  if (length < 0 || static_cast<size_t>(length) > capacity) __builtin_trap();
  for (size_t i = capacity; i < buffer.size(); ++i) {
    if (buffer[i] != 0xA5) __builtin_trap();
  }
  return 0;
}
