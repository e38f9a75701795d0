// phone-sim: the simulated phone as a program.
//
//   phone-sim --serial [options]        a serial phone on a pseudo-terminal;
//                                       the first line of output is its
//                                       device path
//   phone-sim --lan ADDRESS [options]   a USB LAN phone listening on ADDRESS
//                                       (ports 11000, 11008, 11006, 11007,
//                                       11002, 11003); prints "lan ADDRESS"
//   options:
//     --state DIR          keep the phone's written elements in DIR
//     --tci DIR            where the ".tci" files are (default: this
//                          program's folder)
//     --fault NAME[=VALUE] switch a fault on (no_answer, delay=MS, split=N,
//                          split_gap=MS, bad_checksum, wrong_seq,
//                          oversized_length[=N], fail_flag, garbage[=N],
//                          close, remove, times=N); may be repeated
//     --version TEXT       the software version the phone reports
//     --restart-ms N       how long a restart takes (default 1000)
//     --framing auto|z3r|z3r05   frame format of the LAN test-command port
//     --datalog-rate N     datalog bytes per second on the LAN ports
//
// Signals: SIGINT and SIGTERM stop it cleanly; SIGUSR1 switches a phone that
// was powered off on again; SIGUSR2 switches every fault off.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/sim/phone.h"

namespace {

using namespace corvel::sim;

int usage(const std::string& message) {
  std::cerr << "phone-sim: " << message << "\n"
            << "usage: phone-sim [--serial] [--lan ADDRESS] [--state DIR] [--tci DIR]\n"
            << "                 [--fault NAME[=VALUE]]... [--version TEXT] [--restart-ms N]\n"
            << "                 [--framing auto|z3r|z3r05] [--datalog-rate N]\n";
  return 2;
}

std::optional<unsigned long> number(const std::string& text) {
  unsigned long value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::filesystem::path programFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  bool serial = false;
  std::optional<std::string> lanAddress;
  PhoneConfig config;
  config.tciDir = programFolder();
  std::vector<std::string> faults;
  LanPhone::Options lan;

  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--serial") {
      serial = true;
    } else if (a == "--lan") {
      lanAddress = value();
      if (!lanAddress) return usage("--lan needs an address");
      // The simulated phone is for this computer only: it listens on
      // loopback addresses and nowhere else.
      in_addr parsed{};
      if (::inet_pton(AF_INET, lanAddress->c_str(), &parsed) != 1 ||
          (ntohl(parsed.s_addr) >> 24) != 127) {
        return usage("--lan needs a loopback address (127.x.y.z)");
      }
    } else if (a == "--state") {
      auto v = value();
      if (!v) return usage("--state needs a folder");
      config.stateDir = *v;
    } else if (a == "--tci") {
      auto v = value();
      if (!v) return usage("--tci needs a folder");
      config.tciDir = *v;
    } else if (a == "--fault") {
      auto v = value();
      if (!v) return usage("--fault needs a name");
      faults.push_back(*v);
    } else if (a == "--version") {
      auto v = value();
      if (!v) return usage("--version needs a text");
      config.softwareVersion = *v;
    } else if (a == "--restart-ms") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n || *n > 600000) return usage("--restart-ms needs a number of milliseconds");
      config.restartTime = std::chrono::milliseconds(*n);
    } else if (a == "--framing") {
      auto v = value();
      if (v && *v == "auto")
        lan.framing = SocketFraming::Auto;
      else if (v && *v == "z3r")
        lan.framing = SocketFraming::Z3R;
      else if (v && *v == "z3r05")
        lan.framing = SocketFraming::Z3R05;
      else
        return usage("--framing takes auto, z3r or z3r05");
    } else if (a == "--datalog-rate") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      if (!n || *n == 0 || *n > 100000000) return usage("--datalog-rate needs a positive number");
      lan.datalogBytesPerSecond = *n;
    } else if (a == "--help" || a == "-h") {
      usage("a simulated phone");
      return 0;
    } else {
      return usage("unknown argument \"" + a + "\"");
    }
  }
  if (!serial && !lanAddress) return usage("give --serial and/or --lan ADDRESS");

  // Signals are taken by sigwait below; threads started later inherit the
  // mask. A peer that goes away must not end the program.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    PhoneModel phone(config);
    for (const auto& f : faults) {
      std::string error;
      if (!phone.faults().apply(f, &error)) return usage(error);
    }
    std::unique_ptr<PtyPhone> pty;
    std::unique_ptr<LanPhone> lanPhone;
    if (serial) {
      pty = std::make_unique<PtyPhone>(phone);
      std::cout << pty->devicePath() << std::endl;
    }
    if (lanAddress) {
      lan.address = *lanAddress;
      lanPhone = std::make_unique<LanPhone>(phone, lan);
      std::cout << "lan " << lan.address << std::endl;
    }
    std::cout.flush();

    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received == SIGUSR1) {
        phone.powerOn();
      } else if (received == SIGUSR2) {
        phone.faults().clear();
      } else {
        break;
      }
    }
    if (pty) pty->stop();
    if (lanPhone) lanPhone->stop();
  } catch (const std::exception& e) {
    std::cerr << "phone-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
