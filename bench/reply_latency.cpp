// reply_latency: one test command to a simulated phone that answers 1 ms
// late, through ZenloSendTestCmd / ZenloRecvTestCmd, beside the plain form
// of those exports (plain_client.h) sending the same frame to a phone of
// the same kind that answers as late, measured the same way in the same
// run. One line per transport (overhead.h):
//   control_reply_after_1ms  the phone's control interface (status polls)
//   bulk_reply_after_1ms     its bulk test-command interface
//   lan_reply_after_1ms      the socket of a USB LAN phone
// The overhead is how much later than the phone's answer our libraries
// hand it on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/sim/devices.h"
#include "corvel/sim/loopback_address.h"
#include "instance/link_instance.h"
#include "link_start.h"
#include "overhead.h"
#include "plain_client.h"
#include "raw_device_client.h"
#include "raw_socket_client.h"
#include "scratch_folder.h"
#include "timing.h"
#include "zenlo.h"

namespace {

constexpr int kWarmUp = 20;
constexpr int kRounds = 300;
// VERSION (opcode 1) in each framing; the USB interfaces take the set-up
// packet of interface 8 in front of the frame, the socket takes it bare.
constexpr const char* kControlVersion = "41020000080008000000000100000000";
constexpr const char* kBulkVersion = "4102000008000C00000500010000000000000000";
constexpr const char* kLanVersion = "000500010000000000000000";

enum class Kind { Control, Bulk, Lan };

struct Case {
  const char* name;
  Kind kind;
  const char* frame;
};

std::shared_ptr<corvel::sim::SimulatedDevices> lateSimulatedPhone(const std::string& layout,
                                                                  const std::filesystem::path& bin) {
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts(layout);
  options.tciDir = bin;
  auto sim = std::make_shared<corvel::sim::SimulatedDevices>(options);
  if (!sim->phone(0).faults().apply("delay=1")) throw std::runtime_error("no delay fault");
  return sim;
}

// Round by round, so that a change of the machine's load falls on both.
template <typename Baseline>
void measure(const Case& c, bench::ExportsCommand& command, Baseline& baseline) {
  command();
  baseline();
  if (baseline.reply() != command.replyText()) {
    throw std::runtime_error(std::string(c.name) + ": the baseline's reply differs from ours:\n  " +
                             baseline.reply() + "\n  " + command.replyText());
  }
  for (int i = 0; i < kWarmUp; ++i) {
    command();
    baseline();
  }
  std::vector<double> ours;
  std::vector<double> plain;
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(bench::timeOnce(command));
    plain.push_back(bench::timeOnce(baseline));
  }
  bench::reportLine(c.name, bench::median(ours), bench::median(plain),
                    bench::highSpeedUsb(baseline.wireBytes()));
}

void measure(const Case& c, const std::filesystem::path& bin) {
  // Each call gives another address.
  const std::string address = corvel::sim::ownLoopbackAddress();
  const std::string layout =
      c.kind == Kind::Control ? "control" : c.kind == Kind::Bulk ? "bulk" : "lan=" + address;
  auto sim = lateSimulatedPhone(layout, bin);
  const int32_t seq = bench::startLinkOn(sim, c.kind == Kind::Lan);
  bench::ExportsCommand command(c.name, c.frame, seq);

  if (c.kind == Kind::Lan) {
    // The same phone's socket.
    bench::RawPhoneClient phone(address, 11000);
    bench::PlainHexExchange baseline(phone, c.frame);
    measure(c, command, baseline);
  } else {
    // A phone of its own on the same simulated backend, as late.
    auto other = lateSimulatedPhone(layout, bin);
    if (c.kind == Kind::Control) {
      bench::RawControlClient raw(bench::openPhoneInterface(*other, "mi_08"), 8);
      bench::PlainHexExchange baseline(raw, c.frame);
      measure(c, command, baseline);
    } else {
      bench::RawBulkClient raw(bench::openPhoneInterface(*other, "mi_03"));
      bench::PlainHexExchange baseline(raw, c.frame);
      measure(c, command, baseline);
    }
  }
  ZenloStop();
  zenlo::UseDeviceBackend(nullptr);
}

}  // namespace

int main() {
  try {
    const bench::ScratchFolder scratch("reply-latency");
    const Case cases[] = {
        {"control_reply_after_1ms", Kind::Control, kControlVersion},
        {"bulk_reply_after_1ms", Kind::Bulk, kBulkVersion},
        {"lan_reply_after_1ms", Kind::Lan, kLanVersion},
    };
    for (const Case& c : cases) measure(c, BENCH_TCI_DIR);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reply_latency: %s\n", e.what());
    return 1;
  }
}
