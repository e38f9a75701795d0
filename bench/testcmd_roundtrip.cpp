// TESTCMD "RDELEM" through the whole stack on "ZENLOUSB": the command
// library frames it, the USB link library carries it over the simulated
// phone's control interface, and the reply is checked, beside a direct call
// of the simulated phone's request handler with the same command, in one
// run. Prints one line per pair: NAME: ours X us, baseline Y us, ratio R.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvel/dynlib.h"
#include "corvel/sim/phone.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "transports/usb_transfer.h"
#include "z3r/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main() {
  const std::filesystem::path bin =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&medianMicros)) / ".." / "bin";
  ::setenv("ZENLO_DEVICE_BACKEND", "simulated", 1);
  ::setenv("ZENLO_SIM_PHONES", "control", 1);
  talvix::setLibraryFolderForTesting(bin);

  auto& state = talvix::threadState();
  state.CommandTableZ3R = {{"RDELEM", "0020"}};
  if (talvix::SetTransportMode(state, "ZENLOUSB") != 1 ||
      talvix::GetUSBInterfaceHandle(state, false, 0, "ANY") != 1) {
    std::fprintf(stderr, "testcmd_roundtrip: the link library found no phone\n");
    return 1;
  }
  const std::string address = "0064000200000004";
  std::string hexOut, sent, returned;
  auto ours = [&] {
    if (talvix::TESTCMD(state, false, "RDELEM", address, hexOut, sent, returned, true) != 8) {
      std::fprintf(stderr, "testcmd_roundtrip: command failed: %s\n", returned.c_str());
      std::exit(1);
    }
  };

  corvel::sim::PhoneConfig config;
  config.tciDir = bin;
  corvel::sim::PhoneModel phone(config);
  const corvel::sim::Bytes data{0x00, 0x64, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04};
  volatile std::size_t sink = 0;
  auto baseline = [&] { sink = sink + phone.execute(std::uint16_t{0x0020}, data).data.size(); };

  for (int i = 0; i < 50; ++i) ours();  // warm up
  std::vector<double> oursSamples, baseSamples;
  for (int block = 0; block < 15; ++block) {
    oursSamples.push_back(timeBlock(100, ours));
    baseSamples.push_back(timeBlock(100, baseline));
  }
  talvix::ShutdownTransport(state);
  const double o = medianMicros(oursSamples);
  const double b = medianMicros(baseSamples);
  std::printf("testcmd_roundtrip ZENLOUSB: ours %.1f us, baseline %.1f us, ratio %.2f\n", o, b,
              o / b);
  return 0;
}
