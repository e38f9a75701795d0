// The serial line codec fed arbitrary bytes in arbitrary pieces.
#include "fuzz_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& phone = simfuzz::phone();
  corvel::sim::SerialCodec codec(phone);
  simfuzz::Pieces input(data, size);
  while (!input.empty()) {
    if (input.byte() == 0xFF) codec.idle();
    codec.feed(input.next());
  }
  return 0;
}
