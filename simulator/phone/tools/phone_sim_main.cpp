// phone-sim: the simulated phone as a program, on a pseudo-terminal
// (--serial) and/or on the USB LAN phone's ports of a loopback address
// (--lan ADDRESS). `help()` below is the one description of its options,
// faults and signals, printed by --help.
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

// One synopsis shared by usage() on standard error and help() on standard output, so both show the
// same option list.
constexpr const char* kSynopsis =
    "usage: phone-sim [--serial] [--lan ADDRESS] [--state DIR] [--tci DIR]\n"
    "                 [--fault NAME[=VALUE]]... [--version TEXT] [--restart-ms N]\n"
    "                 [--framing auto|z3r|z3r05] [--datalog-rate N]\n";

// Exit status 2 marks a refused command line; main returns this value directly, and the argument
// tests expect it.
int usage(const std::string& message) {
  std::cerr << "phone-sim: " << message << "\n"
            << kSynopsis << "phone-sim --help tells what each option takes.\n";
  return 2;
}

// What a person needs to start the phone without reading the source: every
// option with what it takes, the faults by name, and the signals.
void help() {
  // The help test looks for each fault name, the framings, the restart unit and both user signals
  // in this text, so renaming an option here breaks that test.
  std::cout
      << "phone-sim: a simulated phone.\n"
      << kSynopsis
      << "\n"
         "  --serial             a serial phone on a pseudo-terminal; the first line\n"
         "                       printed is its device path\n"
         "  --lan ADDRESS        a USB LAN phone listening on ADDRESS, a loopback\n"
         "                       address (127.x.y.z), on ports 11000, 11008, 11006,\n"
         "                       11007, 11002 and 11003; prints \"lan ADDRESS\"\n"
         "  --state DIR          keep the phone's written elements in DIR\n"
         "  --tci DIR            where the \".tci\" command tables are (default: this\n"
         "                       program's folder)\n"
         "  --fault NAME[=VALUE] switch a fault on; may be repeated:\n"
         "                         no_answer          requests are swallowed unanswered\n"
         "                         delay=MS           each reply comes MS ms late\n"
         "                         split=N            each reply comes in N pieces\n"
         "                         split_gap=MS       MS ms between the pieces (default 30)\n"
         "                         bad_checksum       wrong serial checksum or FCS-16\n"
         "                         wrong_seq          the \"Z3R05\" sequence byte not echoed\n"
         "                         oversized_length[=N]  the reply's length field says N\n"
         "                                            (none or 0: 4096 more than there is)\n"
         "                         fail_flag          the reply reports failure\n"
         "                         garbage[=N]        N stray bytes before the reply (4)\n"
         "                         close              a stream peer drops the connection\n"
         "                         remove             a USB phone leaves during a transfer\n"
         "                         hostile_names      files with unsafe names in /b\n"
         "                         many_files=N       N small files in /b/many\n"
         "                         times=N            the faults affect the next N replies\n"
         "                                            only\n"
         "  --version TEXT       the software version the phone reports\n"
         "  --restart-ms N       how long a restart takes, in milliseconds, 0 to 600000\n"
         "                       (default 1000)\n"
         "  --framing auto|z3r|z3r05\n"
         "                       frame format of the LAN test-command port: auto (the\n"
         "                       default) tells \"Z3R\" and \"Z3R05\" frames apart by\n"
         "                       their header; z3r or z3r05 takes only that format\n"
         "  --datalog-rate N     datalog bytes per second on the LAN ports (default\n"
         "                       65536)\n"
         "  --help, -h           this text\n"
         "\n"
         "Signals: SIGINT and SIGTERM stop it; SIGUSR1 switches a phone that was\n"
         "powered off on again; SIGUSR2 switches every fault off.\n";
}

// Only a whole string of decimal digits counts: from_chars takes no sign for an unsigned type and
// ptr must reach the end, so "100ms" and "" are refused, as is a value too large for unsigned
// long.
std::optional<unsigned long> number(const std::string& text) {
  unsigned long value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// /proc/self/exe links to the running program, so the default tables folder is the one beside it;
// when the link cannot be read the working directory is used.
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
  // Framing and datalog rate go into lan while parsing; its address is set only once a LAN phone
  // is made.
  LanPhone::Options lan;

  // argv[0] is the program name and is skipped.
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // value() takes the next argument and moves i past it so the loop skips it; at the end of the
    // list it returns nullopt and leaves i alone.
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
      // The 600000 ms bound is the one the help text states; a missing value leaves n empty and
      // gets the same message.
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
      // --help ends parsing at once with status 0, so options after it are not checked, while a
      // bad option before it has already returned 2.
      help();
      return 0;
    } else {
      return usage("unknown argument \"" + a + "\"");
    }
  }
  // An empty command line also ends here with status 2.
  if (!serial && !lanAddress) return usage("give --serial and/or --lan ADDRESS");

  // Signals are taken by sigwait below; threads started later inherit the
  // mask. A peer that goes away must not end the program.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Any exception from making the phone or its servers lands in the catch below with status 1, the
  // status the missing-tables test expects.
  try {
    PhoneModel phone(config);
    for (const auto& f : faults) {
      std::string error;
      // Faults are applied to the built model before any server starts, so a bad name is refused
      // with the phone's own error text and status 2 before anything is served.
      if (!phone.faults().apply(f, &error)) return usage(error);
    }
    std::unique_ptr<PtyPhone> pty;
    std::unique_ptr<LanPhone> lanPhone;
    if (serial) {
      pty = std::make_unique<PtyPhone>(phone);
      // std::endl flushes, so the process reading the pipe gets the device path as its first line
      // without waiting for more output.
      std::cout << pty->devicePath() << std::endl;
    }
    if (lanAddress) {
      lan.address = *lanAddress;
      // With both modes the serial and LAN phones are built on the same phone object, and the
      // device path is printed before the lan line.
      lanPhone = std::make_unique<LanPhone>(phone, lan);
      std::cout << "lan " << lan.address << std::endl;
    }
    std::cout.flush();

    // Only the four signals in the set come back from sigwait, so anything other than SIGUSR1 or
    // SIGUSR2 is SIGINT or SIGTERM and ends the loop; the other two may arrive any number of
    // times.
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
    // The servers are stopped before the try block ends, where lanPhone, pty and then phone are
    // destroyed in reverse order of declaration.
    if (pty) pty->stop();
    if (lanPhone) lanPhone->stop();
  } catch (const std::exception& e) {
    std::cerr << "phone-sim: " << e.what() << "\n";
    return 1;
  }
  // Reached after SIGINT or SIGTERM; the tests expect 0 from stop().
  return 0;
}
