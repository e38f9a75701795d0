// lan_roundtrip: a test command (VERSION as a "Z3R05" frame) through
// ZenloSendTestCmd / ZenloRecvTestCmd on the socket slot of a USB LAN phone
// of the simulated backend, beside the plain form of those exports
// (plain_client.h): the same frame's hex text turned into bytes, sent to the
// same phone's socket and the reply turned into hex text, without our
// libraries, so that the phone's own work falls on both sides.
// Prints one line (overhead.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "corvel/sim/devices.h"
#include "corvel/sim/loopback_address.h"
#include "instance/link_instance.h"
#include "link_start.h"
#include "overhead.h"
#include "plain_client.h"
#include "raw_socket_client.h"
#include "scratch_folder.h"
#include "timing.h"
#include "zenlo.h"

namespace {

constexpr const char* kVersionZ3R05 = "000500010000000000000000";

}  // namespace

int main() {
  bench::pinToOneCpu();
  try {
    const bench::ScratchFolder scratch("lan-roundtrip");
    const std::string address = corvel::sim::ownLoopbackAddress();

    // The ".tci" files lie beside the simulated backend, in the program
    // folder.
    auto options =
        corvel::sim::optionsFromEnvironment().value_or(corvel::sim::SimulatedDevicesOptions{});
    options.phones = *corvel::sim::parsePhoneLayouts("lan=" + address);
    options.stateDir.clear();
    auto sim = std::make_shared<corvel::sim::SimulatedDevices>(options);
    const int32_t seq = bench::startLinkOn(sim, true);

    bench::ExportsCommand command("lan_roundtrip", kVersionZ3R05, seq);
    command();
    bench::RawPhoneClient phone(address, 11000);
    bench::PlainHexExchange baseline(phone, kVersionZ3R05);
    baseline();
    if (baseline.reply() != command.replyText()) {
      throw std::runtime_error("the baseline's reply differs from ours:\n  " + baseline.reply() +
                               "\n  " + command.replyText());
    }
    bench::measurePair("lan_roundtrip", command, baseline,
                       bench::highSpeedUsb(baseline.wireBytes()));
    ZenloStop();
    zenlo::UseDeviceBackend(nullptr);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_roundtrip: %s\n", e.what());
    return 1;
  }
}
