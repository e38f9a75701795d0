// The phone model's readers of command data: test commands by opcode
// (elements, file-system requests), diagnostic bodies, AT lines, and the
// ".tci" reader.
#include <string_view>

#include "fuzz_phone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& phone = simfuzz::phone();
  simfuzz::Pieces input(data, size);
  while (!input.empty()) {
    const std::uint8_t choice = input.byte();
    switch (choice % 5) {
      case 0: {
        // Mostly the commands with the richest data: RDELEM, STELEM, FSAC.
        static const std::uint16_t opcodes[] = {0x0020, 0x0021, 0x0040, 0x0036, 0x0001};
        const std::uint16_t op = (choice & 0x80)
                                     ? static_cast<std::uint16_t>(input.byte() << 8 | input.byte())
                                     : opcodes[(choice >> 3) % 5];
        phone.execute(op, input.next());
        break;
      }
      case 1:
        phone.executeDiagnostic(input.next());
        break;
      case 2: {
        const auto line = input.next();
        phone.executeAt(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
        break;
      }
      case 3: {
        const auto text = input.next();
        corvel::sim::parseTci(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        break;
      }
      default:
        phone.powerOn();
        break;
    }
  }
  return 0;
}
