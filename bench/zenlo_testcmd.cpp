// zenlo_testcmd: the link library's own share of a test command over USB.
// VERSION goes through ZenloSendTestCmd / ZenloRecvTestCmd to a simulated
// phone, beside the plain form of those exports (plain_client.h): the same
// frame's hex text turned into bytes, sent to a phone of the same simulated
// backend through the device seam, and the reply turned into hex text,
// without our libraries. One line per interface (overhead.h):
//   zenlo_testcmd_control  the phone's control interface (send, status
//                          poll, fetch)
//   zenlo_testcmd_bulk     its bulk test-command interface (write, read)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "corvel/sim/devices.h"
#include "instance/link_instance.h"
#include "link_start.h"
#include "overhead.h"
#include "plain_client.h"
#include "raw_device_client.h"
#include "scratch_folder.h"
#include "timing.h"
#include "zenlo.h"

namespace {

// VERSION (opcode 1) behind the set-up packet of interface 8.
constexpr const char* kControlVersion = "41020000080008000000000100000000";
constexpr const char* kBulkVersion = "4102000008000C00000500010000000000000000";

std::shared_ptr<corvel::sim::SimulatedDevices> simulated(const char* layout,
                                                         const std::filesystem::path& bin) {
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts(layout);
  options.tciDir = bin;
  return std::make_shared<corvel::sim::SimulatedDevices>(options);
}

// The exports on a phone of `layout` beside `baseline`, which must give the
// same reply text.
template <typename Raw>
void measure(const char* name, const char* layout, const char* frame,
             const std::filesystem::path& bin, bench::PlainHexExchange<Raw>& baseline) {
  const int32_t seq = bench::startLinkOn(simulated(layout, bin), false);
  bench::ExportsCommand command(name, frame, seq);
  command();
  baseline();
  if (baseline.reply() != command.replyText()) {
    throw std::runtime_error(std::string(name) + ": the baseline's reply differs from ours:\n  " +
                             baseline.reply() + "\n  " + command.replyText());
  }
  bench::measurePair(name, command, baseline, bench::highSpeedUsb(baseline.wireBytes()));
  ZenloStop();
  zenlo::UseDeviceBackend(nullptr);
}

}  // namespace

int main() {
  try {
    const bench::ScratchFolder scratch("zenlo-testcmd");
    const std::filesystem::path bin = BENCH_TCI_DIR;

    const auto controlSim = simulated("control", bin);
    bench::RawControlClient controlRaw(bench::openPhoneInterface(*controlSim, "mi_08"), 8);
    bench::PlainHexExchange control(controlRaw, kControlVersion);
    measure("zenlo_testcmd_control", "control", kControlVersion, bin, control);

    const auto bulkSim = simulated("bulk", bin);
    bench::RawBulkClient bulkRaw(bench::openPhoneInterface(*bulkSim, "mi_03"));
    bench::PlainHexExchange bulk(bulkRaw, kBulkVersion);
    measure("zenlo_testcmd_bulk", "bulk", kBulkVersion, bin, bulk);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zenlo_testcmd: %s\n", e.what());
    return 1;
  }
}
