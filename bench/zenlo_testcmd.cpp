// zenlo_testcmd: the link library's own share of a test command over USB.
// VERSION goes through ZenloSendTestCmd / ZenloRecvTestCmd to a simulated
// phone, beside a raw client that sends the same bytes to a phone of the
// same simulated backend through the device seam and takes the reply
// without our libraries. Like the exports, the raw client starts from the
// frame as hex text and ends with the reply as hex text. One line per
// interface:
//   zenlo_testcmd_control  the phone's control interface (send, status
//                          poll, fetch)
//   zenlo_testcmd_bulk     its bulk test-command interface (write, read)
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvel/sim/devices.h"
#include "hex_text_client.h"
#include "instance/link_instance.h"
#include "link_start.h"
#include "loopback_ping_pong.h"
#include "pty_bench.h"
#include "raw_device_client.h"
#include "zenlo.h"

namespace {

// VERSION (opcode 1) behind the set-up packet of interface 8.
constexpr const char* kControlVersion = "41020000080008000000000100000000";
constexpr const char* kBulkVersion = "4102000008000C00000500010000000000000000";

struct Case {
  const char* name;
  const char* layout;
  const char* frame;
};

std::shared_ptr<corvel::sim::SimulatedDevices> simulated(const char* layout,
                                                         const std::filesystem::path& bin) {
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts(layout);
  options.tciDir = bin;
  return std::make_shared<corvel::sim::SimulatedDevices>(options);
}

template <typename Raw>
void measure(const Case& c, const std::filesystem::path& bin, Raw& raw) {
  const int32_t seq = bench::startLinkOn(simulated(c.layout, bin), false);
  bench::ExportsCommand command(c.name, c.frame, seq);
  ptybench::measurePair(c.name, command, raw);
  ZenloStop();
  zenlo::UseDeviceBackend(nullptr);
}

}  // namespace

int main() {
  try {
    const bench::ScratchFolder scratch("zenlo-testcmd");
    const std::filesystem::path bin = BENCH_TCI_DIR;

    const Case control{"zenlo_testcmd_control", "control", kControlVersion};
    const auto controlSim = simulated(control.layout, bin);
    bench::RawControlClient controlRaw(bench::openPhoneInterface(*controlSim, "mi_08"),
                                       bench::bytesOfHex<std::uint8_t>(control.frame));
    bench::HexTextClient controlText(controlRaw, control.frame, 0, control.frame, false);
    measure(control, bin, controlText);

    const Case bulk{"zenlo_testcmd_bulk", "bulk", kBulkVersion};
    const auto bulkSim = simulated(bulk.layout, bin);
    bench::RawBulkClient bulkRaw(bench::openPhoneInterface(*bulkSim, "mi_03"),
                                 bench::bytesOfHex<std::uint8_t>(bulk.frame));
    bench::HexTextClient bulkText(bulkRaw, bulk.frame, 0, bulk.frame, false);
    measure(bulk, bin, bulkText);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zenlo_testcmd: %s\n", e.what());
    return 1;
  }
}
