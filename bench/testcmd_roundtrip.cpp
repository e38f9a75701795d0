// TESTCMD "RDELEM" as the element tool and a script send it: by name, on a
// "Talvix.CommZ3R" object created by its ProgID; the command library frames
// it, the USB link library carries it to the simulated phone, and the reply
// is checked. Two pairs, each measured in one run:
//   ZENLOUSB    over the phone's control interface, beside the plain client
//               (plain_client.h) of a phone of the same simulated backend
//               (send, status poll, fetch);
//   ZENLOTCPIP  over the socket of a USB LAN phone, beside the plain client
//               of the same phone's socket.
// Prints one line per pair (overhead.h).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "by_name.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/devices.h"
#include "overhead.h"
#include "plain_client.h"
#include "raw_device_client.h"
#include "raw_socket_client.h"
#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "0064000200000004";  // element 100, record 2, 4 bytes
constexpr unsigned kRdelem = 0x0020;

template <typename Fn>
double timeBlock(int count, Fn&& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Blocks of `perBlock` rounds of each, alternating, so that a change of the
// machine's load falls on both; each figure is the median of its blocks.
template <typename Ours, typename Baseline>
void measure(const char* name, Ours& ours, Baseline& baseline, int perBlock,
             const bench::Floor& floor) {
  for (int i = 0; i < 200; ++i) {
    ours();
    baseline();
  }
  std::vector<double> oursSamples, baseSamples;
  for (int block = 0; block < 15; ++block) {
    oursSamples.push_back(timeBlock(perBlock, ours));
    baseSamples.push_back(timeBlock(perBlock, baseline));
  }
  bench::reportLine(std::string("testcmd_roundtrip ") + name, bench::median(oursSamples),
                    bench::median(baseSamples), floor);
}

template <typename Raw>
void checkSame(const bench::PlainTestCommand<Raw>& baseline, const bench::ByNameCommand& ours) {
  baseline.checkSameAs(ours.status, ours.hexOut, ours.sent, ours.returned);
}

void overControlInterface(bench::ByNameObject& comm, const std::filesystem::path& bin) {
  ::setenv("ZENLO_SIM_PHONES", "control", 1);
  bench::startTransport(comm, "ZENLOUSB");
  bench::ByNameCommand ours(comm, "RDELEM", kAddress);
  ours();

  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts("control");
  options.tciDir = bin;
  corvel::sim::SimulatedDevices sim(options);
  bench::RawControlClient raw(bench::openPhoneInterface(sim, "mi_08"), 8);
  bench::PlainTestCommand baseline(raw, bench::Framing::UsbZ3R, kRdelem, kAddress,
                                   bench::controlInterface());
  baseline();
  checkSame(baseline, ours);

  measure("ZENLOUSB", ours, baseline, 100, bench::highSpeedUsb(baseline.wireBytes()));
  comm.call("USB_Shutdown");
}

void overLanSocket(bench::ByNameObject& comm) {
  const std::string address = bench::startLanPhone(comm);
  bench::ByNameCommand ours(comm, "RDELEM", kAddress);
  ours();

  // The socket takes the frame without its 8-byte set-up packet; our
  // library hands the reply back behind the marker of a reply message.
  bench::RawPhoneClient phone(address, 11000);
  bench::PlainTestCommand baseline(phone, bench::Framing::UsbZ3R05, kRdelem, kAddress,
                                   bench::bulkOrSocket());
  baseline.sequenceAfter(static_cast<unsigned>(std::stoul(ours.sent.substr(18, 2), nullptr, 16)) - 1);
  baseline();
  checkSame(baseline, ours);

  measure("ZENLOTCPIP", ours, baseline, 200, bench::highSpeedUsb(baseline.wireBytes()));
  comm.call("USB_Shutdown");
}

}  // namespace

int main() {
  const std::filesystem::path bin =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&overLanSocket)) / ".." / "bin";
  try {
    const bench::ByNameBenchProcess process("testcmd-roundtrip", bin);
    bench::ByNameObject comm("Talvix.CommZ3R");
    overControlInterface(comm, bin);
    overLanSocket(comm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "testcmd_roundtrip: %s\n", e.what());
    return 1;
  }
  return 0;
}
