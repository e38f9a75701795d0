// TESTCMD "RDELEM" through the whole stack: the command library frames it,
// the USB link library carries it to the simulated phone, and the reply is
// checked. Two pairs, each measured in one run:
//   ZENLOUSB    over the phone's control interface, beside a raw client
//               sending the same frame to a phone of the same simulated
//               backend (send, status poll, fetch);
//   ZENLOTCPIP  over the socket of a USB LAN phone, beside a raw client
//               sending the same frame to the same phone's socket.
// Like TESTCMD, each raw client starts from the address as hex text and
// ends with the reply as hex text.
// Prints one line per pair: NAME: ours X us, baseline Y us, ratio R.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/devices.h"
#include "hex_text_client.h"
#include "loopback_ping_pong.h"
#include "raw_device_client.h"
#include "state/global_module_vars.h"
#include "talvix_bench.h"
#include "transports/usb_transfer.h"
#include "z3r/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "0064000200000004";  // element 100, record 2, 4 bytes

double medianMicros(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename Fn>
double timeBlock(int count, Fn&& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

void report(const char* name, double ours, double baseline) {
  std::printf("testcmd_roundtrip %s: ours %.1f us, baseline %.1f us, ratio %.2f\n", name, ours,
              baseline, ours / baseline);
}

// One RDELEM through TESTCMD; throws unless it gives `ok`.
struct Command {
  talvix::GlobalModuleVars& state;
  int16_t ok;
  std::string hexOut, sent, returned;
  void operator()() {
    if (talvix::TESTCMD(state, false, "RDELEM", kAddress, hexOut, sent, returned, true) != ok) {
      throw std::runtime_error("command failed: " + returned);
    }
  }
};

void overControlInterface(talvix::GlobalModuleVars& state, const std::filesystem::path& bin) {
  ::setenv("ZENLO_SIM_PHONES", "control", 1);
  state.strCommandFormat = "Z3R";
  bench::startTransport(state, "ZENLOUSB");
  Command ours{state, 8, {}, {}, {}};
  ours();

  // The baseline: the same frame through a simulated phone of the same
  // backend, without our libraries: send, poll the status until a reply
  // waits, fetch it.
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts("control");
  options.tciDir = bin;
  corvel::sim::SimulatedDevices sim(options);
  bench::RawControlClient raw(bench::openPhoneInterface(sim, "mi_08"),
                              bench::bytesOfHex<std::uint8_t>(ours.sent));
  bench::HexTextClient baseline(raw, ours.sent, 0, kAddress, false);

  for (int i = 0; i < 50; ++i) ours();  // warm up
  std::vector<double> oursSamples, baseSamples;
  for (int block = 0; block < 15; ++block) {
    oursSamples.push_back(timeBlock(100, ours));
    baseSamples.push_back(timeBlock(100, baseline));
  }
  talvix::ShutdownTransport(state);
  report("ZENLOUSB", medianMicros(oursSamples), medianMicros(baseSamples));
}

void overLanSocket(talvix::GlobalModuleVars& state) {
  const std::string address = bench::startLanPhone(state);
  Command ours{state, 6, {}, {}, {}};
  ours();

  // On the wire: the frame without its 8-byte set-up packet out, the
  // reply (its 12-byte header and data) back; the command library puts 6
  // bytes of its own in front of the reply it returns. The baseline sends
  // those same bytes to the same phone's socket without our libraries.
  const std::size_t reply = ours.returned.size() / 2 - 6;
  bench::RawPhoneClient phone(address, 11000, bench::bytesOfHex(ours.sent, 16), reply);
  bench::HexTextClient raw(phone, ours.sent, 16, kAddress, false);

  for (int i = 0; i < 200; ++i) {
    ours();
    raw();
  }
  // Block by block, alternating, so that a change of the machine's load
  // falls on both; each figure is the median of its blocks.
  std::vector<double> oursSamples, baseSamples;
  for (int block = 0; block < 15; ++block) {
    oursSamples.push_back(timeBlock(200, ours));
    baseSamples.push_back(timeBlock(200, raw));
  }
  talvix::ShutdownTransport(state);
  report("ZENLOTCPIP", medianMicros(oursSamples), medianMicros(baseSamples));
}

}  // namespace

int main() {
  const std::filesystem::path bin =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&medianMicros)) / ".." / "bin";
  const bench::TalvixBenchProcess process("testcmd-roundtrip", bin);
  auto& state = talvix::threadState();
  state.CommandTableZ3R = {{"RDELEM", "0020"}};
  try {
    overControlInterface(state, bin);
    overLanSocket(state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testcmd_roundtrip: %s\n", e.what());
    return 1;
  }
  return 0;
}
