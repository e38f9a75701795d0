// The USB LAN test-command stream in each framing, fed in arbitrary pieces.
#include "fuzz_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& phone = simfuzz::phone();
  simfuzz::Pieces input(data, size);
  const auto framing = static_cast<corvel::sim::SocketFraming>(input.byte() % 3);
  corvel::sim::SocketCodec codec(phone, framing);
  while (!input.empty()) {
    if (input.byte() == 0xFF) codec.idle();
    codec.feed(input.next());
  }
  codec.idle();
  return 0;
}
