// The USB control interface (set-up packets and data stages) and the bulk
// interface, with fault switches chosen by the input.
#include <chrono>

#include "fuzz_phone.h"

// Drives the shared phone's USB control and bulk interfaces from fuzz input. The first byte turns
// on up to four fault switches, one per low bit. After that, each step's byte picks, modulo 4, one
// of four actions: a set-up packet with its data stage, a control frame write, a bulk write, or a
// bulk read of 1 to 4081 bytes with no wait.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& phone = simfuzz::phone();
  simfuzz::Pieces input(data, size);
  const std::uint8_t switches = input.byte();
  if (switches & 1) phone.faults().apply("garbage=3");
  if (switches & 2) phone.faults().apply("split=3");
  if (switches & 4) phone.faults().apply("oversized_length");
  if (switches & 8) phone.faults().apply("wrong_seq");
  corvel::sim::UsbControlInterface control(phone);
  corvel::sim::UsbBulkInterface bulk(phone);
  while (!input.empty()) {
    switch (input.byte() % 4) {
      case 0: {
        const auto setup = input.next();
        control.control(setup, input.next());
        break;
      }
      case 1:
        control.writeFrame(input.next());
        break;
      case 2:
        bulk.write(input.next());
        break;
      default:
        bulk.read(input.byte() * 16u + 1u, std::chrono::milliseconds(0));
        break;
    }
  }
  return 0;
}
