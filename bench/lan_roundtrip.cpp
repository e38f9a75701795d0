// lan_roundtrip: a test command (VERSION as a "Z3R05" frame) through
// ZenloSendTestCmd / ZenloRecvTestCmd on the socket slot of a USB LAN phone
// of the simulated backend, beside a plain loopback TCP ping-pong that moves
// the same number of bytes each way.
//
// A second pair shows the link's own share: the same command beside a raw
// client that sends the frame's bytes to the same simulated phone and reads
// its reply, so that the phone's own work falls on both sides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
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

constexpr int kWarmUp = 200;
constexpr int kRounds = 4000;
constexpr const char* kVersionZ3R05 = "000500010000000000000000";
constexpr int32_t kTestCommand = 8;

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / ("lan-roundtrip-" + std::to_string(::getpid()));
  bench::pinToOneCpu();
  try {
    fs::create_directories(work);
    if (!std::getenv("CORVEL_REGISTRY")) {
      ::setenv("CORVEL_REGISTRY", (work / "registry.ini").c_str(), 1);
    }
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    const std::string address = corvel::sim::ownLoopbackAddress();

    // The ".tci" files lie beside the simulated backend, in the program
    // folder.
    auto options =
        corvel::sim::optionsFromEnvironment().value_or(corvel::sim::SimulatedDevicesOptions{});
    options.phones = *corvel::sim::parsePhoneLayouts("lan=" + address);
    options.stateDir.clear();
    auto sim = std::make_shared<corvel::sim::SimulatedDevices>(options);
    const int32_t seq = bench::startLinkOn(sim, true);

    std::vector<char> reply(30000);
    int32_t length = 0;
    auto command = [&] {
      int32_t messages = 0;
      if (ZenloSendTestCmd(kVersionZ3R05, seq, kTestCommand) != 0 ||
          ZenloRecvTestCmd(reply.data(), &length, 5000, &messages, seq, kTestCommand) != 0 ||
          messages != 1) {
        throw std::runtime_error("the test command failed");
      }
    };
    command();
    bench::LoopbackPingPong raw(address, std::strlen(kVersionZ3R05) / 2,
                                static_cast<std::size_t>(length));
    bench::RawPhoneClient direct(address, 11000, {0x00, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
                                 static_cast<std::size_t>(length));

    // The two alternate round by round, so that a change in the machine's
    // load or in where the threads run falls on both alike; each figure is
    // the median of its rounds.
    for (int i = 0; i < kWarmUp; ++i) {
      command();
      raw();
      direct();
    }
    std::vector<double> ours;
    std::vector<double> baseline;
    std::vector<double> oursBesidePhone;
    std::vector<double> phoneOnly;
    for (int i = 0; i < kRounds; ++i) {
      ours.push_back(bench::timeOnce(command));
      baseline.push_back(bench::timeOnce(raw));
    }
    for (int i = 0; i < kRounds; ++i) {
      oursBesidePhone.push_back(bench::timeOnce(command));
      phoneOnly.push_back(bench::timeOnce(direct));
    }
    ZenloStop();
    zenlo::UseDeviceBackend(nullptr);

    auto report = [](const char* name, const std::vector<double>& a, const std::vector<double>& b) {
      const double oursUs = bench::median(a);
      const double baselineUs = bench::median(b);
      std::printf("%s: ours %.1f us, baseline %.1f us, ratio %.2f\n", name, oursUs, baselineUs,
                  oursUs / baselineUs);
    };
    report("lan_roundtrip", ours, baseline);
    report("lan_roundtrip_link_share", oursBesidePhone, phoneOnly);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_roundtrip: %s\n", e.what());
    std::error_code ec;
    fs::remove_all(work, ec);
    return 1;
  }
}
