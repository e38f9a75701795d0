// The serial receive framing over arbitrary bytes from the line: "Z3R" and
// "Z3R05" test-command replies (header, then the length it announces), raw
// and AT replies, diagnostic replies and polling, with the bytes arriving
// whole or in pieces at set times. The far end is the serial seam's
// scripted double and the library clock a manual one, so every wait and
// time-out passes at once.
//
// Input: one byte of choices (format, receive, time-out), then pieces, each
// a byte of delay (in 10 ms steps), a byte of length and that many bytes.
//
// Defined outcomes: 3 or -3 from the receives, 8 or 0 from polling; and every
// receive ends. Anything else is a fault.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/clock/clock.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/fake_line.h"
#include "corvel/testing/fuzz_input.h"
#include "corvel/testing/scoped.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "transports/serial_line.h"

namespace {

using fuzzing::require;

// A program folder, a manual clock and a quiet notifier of the target's own.
struct World {
  World() {
    ::setenv("CORVEL_REGISTRY", (scratch.path() / "registry.ini").c_str(), 1);
    talvix::setLibraryFolderForTesting(scratch.path());
    corvel::clock::install(&clock);
    corvel::notify::install(std::make_shared<corvel::notify::RecordingNotifier>());
  }
  corvel::testing::TempFolder scratch{"fuzz-serial-framing"};
  corvel::clock::ManualClock clock;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  world();
  fuzzing::Input input(data, size);
  const uint8_t choice = input.byte();

  // A fresh far end for each input: nothing of the last one is on its way.
  auto backend = std::make_shared<corvel::serial::FakeBackend>();
  corvel::serial::installBackend(backend);
  talvix::GlobalModuleVars& g = talvix::threadState();
  int32_t port = 3;
  int32_t baud = 115200;
  require(talvix::SetupSerialPort(g, port, baud) == 1);
  g.strCommandFormat = (choice & 1) != 0 ? "Z3R05" : "Z3R";
  g.sngCmdTimeout = static_cast<float>(1 + ((choice >> 1) & 3));

  std::string_view rest = input.rest();
  corvel::clock::Duration after{};
  while (rest.size() >= 2) {
    after += std::chrono::milliseconds(10 * static_cast<uint8_t>(rest[0]));
    const std::size_t length =
        std::min<std::size_t>(static_cast<uint8_t>(rest[1]), rest.size() - 2);
    backend->peer().arrive(std::string(rest.substr(2, length)), after);
    rest.remove_prefix(2 + length);
  }

  std::string reply;
  switch ((choice >> 3) % 5) {
    case 0: {
      const int16_t r = talvix::ReceiveSerialZ3R(g, "TestCommand", reply);
      require(r == 3 || r == -3);
      break;
    }
    case 1: {
      const int16_t r = talvix::ReceiveSerialZ3R(g, "RawData", reply);
      require(r == 3 || r == -3);
      break;
    }
    case 2: {
      const int16_t r = talvix::ReceiveSerialZ3R(g, "ATCMND", reply);
      require(r == 3 || r == -3);
      break;
    }
    case 3: {
      const int16_t r = talvix::ReceiveSerialQC(g, reply);
      require(r == 3 || r == -3);
      break;
    }
    default: {
      const int16_t r = talvix::PollSerial(g, reply);
      require(r == 8 || r == 0);
      break;
    }
  }
  int32_t closed = 0;
  talvix::SetupSerialPort(g, closed, baud);
  corvel::serial::installBackend(nullptr);
  return 0;
}
