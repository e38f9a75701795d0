// reply_latency: one test command to a simulated phone that answers 1 ms
// late, through ZenloSendTestCmd / ZenloRecvTestCmd, beside a plain 1 ms
// sleep measured the same way in the same run. One line per transport:
//   control_reply_after_1ms  the phone's control interface (status polls)
//   bulk_reply_after_1ms     its bulk test-command interface
//   lan_reply_after_1ms      the socket of a USB LAN phone
// A ratio near 1 means the link adds little to the phone's own latency.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/sim/devices.h"
#include "corvel/sim/loopback_address.h"
#include "instance/link_instance.h"
#include "link_start.h"
#include "loopback_ping_pong.h"
#include "zenlo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 20;
constexpr int kRounds = 300;
// VERSION (opcode 1) in each framing; the USB interfaces take the set-up
// packet of interface 8 in front of the frame, the socket takes it bare.
constexpr const char* kControlVersion = "41020000080008000000000100000000";
constexpr const char* kBulkVersion = "4102000008000C00000500010000000000000000";
constexpr const char* kLanVersion = "000500010000000000000000";

struct Case {
  const char* name;
  std::string layout;
  const char* frame;
  bool socket;
};

void measure(const Case& c, const std::filesystem::path& bin) {
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts(c.layout);
  options.tciDir = bin;
  auto sim = std::make_shared<corvel::sim::SimulatedDevices>(options);
  const int32_t seq = bench::startLinkOn(sim, c.socket);
  if (!sim->phone(0).faults().apply("delay=1")) throw std::runtime_error("no delay fault");

  bench::ExportsCommand command(c.name, c.frame, seq);
  auto sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

  for (int i = 0; i < kWarmUp; ++i) command();
  // Round by round, so that a change of the machine's load falls on both.
  std::vector<double> ours;
  std::vector<double> baseline;
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(bench::timeOnce(command));
    baseline.push_back(bench::timeOnce(sleep));
  }
  ZenloStop();
  zenlo::UseDeviceBackend(nullptr);

  const double oursUs = bench::median(ours);
  const double baselineUs = bench::median(baseline);
  std::printf("%s: ours %.1f us, baseline %.1f us, ratio %.2f\n", c.name, oursUs, baselineUs,
              oursUs / baselineUs);
}

}  // namespace

int main() {
  try {
    const bench::ScratchFolder scratch("reply-latency");
    const Case cases[] = {
        {"control_reply_after_1ms", "control", kControlVersion, false},
        {"bulk_reply_after_1ms", "bulk", kBulkVersion, false},
        {"lan_reply_after_1ms", "lan=" + corvel::sim::ownLoopbackAddress(), kLanVersion, true},
    };
    for (const Case& c : cases) measure(c, BENCH_TCI_DIR);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reply_latency: %s\n", e.what());
    return 1;
  }
}
