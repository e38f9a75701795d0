// payload_roundtrip: TESTCMD "STELEM" with a large payload through the
// whole stack, on every transport, beside a raw client sending the same
// command to a simulated phone of the same kind in the same run:
//   ZENLOUSB control  the control interface (send, status poll, fetch)
//   ZENLOUSB bulk     a bulk test-command interface (write, read)
//   ZENLOTCPIP        the socket of a USB LAN phone
//   RS232             a phone on a pseudo-terminal
// each with 4,000 bytes of data and with 32,000 where the transport takes
// a frame that long. Then the resident size after 1,000 and after 100,000
// commands of 4,000 bytes on the control interface: the second must not be
// larger than the first.
// The raw client keeps TESTCMD's contract of hex text in and hex text out:
// it starts from the same data digits, turns them into the frame's bytes
// once with a plain loop, sends the frame through the same simulated
// transport without our libraries, and turns the reply into hex text.
// Prints one line per pair: NAME: ours X us, baseline Y us, ratio R.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "classes/comm_z3r.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/devices.h"
#include "corvel/sim/phone_sim_process.h"
#include "hex_text_client.h"
#include "loopback_ping_pong.h"
#include "pty_bench.h"
#include "raw_device_client.h"
#include "state/global_module_vars.h"
#include "state/status.h"
#include "talvix_bench.h"
#include "z3r/driver.h"

namespace {

namespace fs = std::filesystem;

// A writable element of the simulated phone that holds 40,000 bytes.
constexpr unsigned kElement = 78;
// The payloads: 4,000 bytes on every transport, 32,000 where the transport
// takes a frame that long (the link library refuses it on a bulk slot).
constexpr std::size_t kEverywhere = 4000;
const std::vector<std::size_t> kUpTo32k = {kEverywhere, 32000};
const std::vector<std::size_t> kOnly4k = {kEverywhere};
constexpr int kSerialPort = 7;

// STELEM's data: element, record 1, offset 0, the length, then `bytes`
// bytes of a pattern that holds every byte value (so also the ones some
// framings escape).
std::string stelemData(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char head[17];
  std::snprintf(head, sizeof head, "%04X00010000%04X", kElement, static_cast<unsigned>(bytes));
  std::string data = head;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>((i * 7) & 0xFF);
    data += kDigits[b >> 4];
    data += kDigits[b & 0xF];
  }
  return data;
}

bool succeeded(int32_t status) {
  return status == talvix::TCSuccess_NoDataZ3R || status == talvix::TCSuccess_DataZ3R;
}

// One STELEM through TESTCMD on the thread's state record; throws unless
// it succeeds.
struct Command {
  talvix::GlobalModuleVars& state;
  std::string data;
  std::string hexOut, sent, returned;
  void operator()() {
    const int16_t status =
        talvix::TESTCMD(state, false, "STELEM", data, hexOut, sent, returned, true);
    if (!succeeded(status)) {
      throw std::runtime_error("STELEM failed with " + std::to_string(status) + ": " + returned);
    }
  }
};

std::string lineName(const char* transport, std::size_t bytes) {
  return "payload_roundtrip " + std::string(transport) + " " + std::to_string(bytes);
}

// The resident size of this process in kB.
long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Over a USB interface of a simulated phone: "control" (interface 8) or
// "bulk" (interface 3), against a raw client of the same simulated backend.
void overUsb(talvix::GlobalModuleVars& state, const fs::path& bin, const char* layout) {
  const bool bulk = std::string(layout) == "bulk";
  ::setenv("ZENLO_SIM_PHONES", layout, 1);
  bench::startTransport(state, "ZENLOUSB");
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts(layout);
  options.tciDir = bin;
  corvel::sim::SimulatedDevices sim(options);
  const char* const interface = bulk ? "mi_03" : "mi_08";
  const std::string transport = std::string("ZENLOUSB ") + layout;

  for (std::size_t bytes : bulk ? kOnly4k : kUpTo32k) {
    Command ours{state, stelemData(bytes), {}, {}, {}};
    ours();
    const std::vector<std::uint8_t> frame = bench::bytesOfHex<std::uint8_t>(ours.sent);
    if (bulk) {
      // A bulk interface takes the frame without its set-up packet.
      bench::RawBulkClient raw(bench::openPhoneInterface(sim, interface),
                               std::vector<std::uint8_t>(frame.begin() + 8, frame.end()));
      bench::HexTextClient client(raw, ours.sent, 16, ours.data, false);
      ptybench::measurePair(lineName(transport.c_str(), bytes).c_str(), ours, client);
    } else {
      bench::RawControlClient raw(bench::openPhoneInterface(sim, interface), frame);
      bench::HexTextClient client(raw, ours.sent, 0, ours.data, false);
      ptybench::measurePair(lineName(transport.c_str(), bytes).c_str(), ours, client);
    }
  }

  if (!bulk) {
    // Memory: what a long run leaves resident, against a short one.
    Command ours{state, stelemData(kEverywhere), {}, {}, {}};
    for (int i = 0; i < 1000; ++i) ours();
    const long afterThousand = residentKb();
    for (int i = 1000; i < 100000; ++i) ours();
    const long afterHundredThousand = residentKb();
    std::printf("memory_100k_commands: ours %ld kB, baseline %ld kB, ratio %.2f\n",
                afterHundredThousand, afterThousand,
                static_cast<double>(afterHundredThousand) / static_cast<double>(afterThousand));
  }
  talvix::ShutdownTransport(state);
}

// Over the socket of a USB LAN phone, against a raw client of the same
// phone's socket.
void overLanSocket(talvix::GlobalModuleVars& state) {
  const std::string address = bench::startLanPhone(state);
  for (std::size_t bytes : kUpTo32k) {
    Command ours{state, stelemData(bytes), {}, {}, {}};
    ours();
    // The frame goes without its 8-byte set-up packet; the command library
    // puts 6 bytes of its own in front of the reply it returns.
    bench::RawPhoneClient raw(address, 11000, bench::bytesOfHex(ours.sent, 16),
                              ours.returned.size() / 2 - 6);
    bench::HexTextClient client(raw, ours.sent, 16, ours.data, false);
    ptybench::measurePair(lineName("ZENLOTCPIP", bytes).c_str(), ours, client);
  }
  talvix::ShutdownTransport(state);
}

// The simulated phone on a pseudo-terminal of its own.
struct PhoneSim : corvel::sim::PhoneSimProcess {
  explicit PhoneSim(const std::string& tciDir)
      : PhoneSimProcess(PHONE_SIM_PATH, {"--serial", "--tci", tciDir}) {}
};

// Over a pseudo-terminal, through CommZ3R as a script drives it, against
// the same frame written raw to a second simulated phone's pseudo-terminal.
void overSerialLine() {
  PhoneSim phone(TALVIX_DATA_DIR);
  ::setenv(("CORVEL_COM" + std::to_string(kSerialPort)).c_str(), phone.device().c_str(), 1);
  auto object = talvix::CommZ3R::create();
  auto& comm = static_cast<talvix::CommZ3R&>(*object);
  if (comm.SetupComPort(kSerialPort, 115200) != 1) {
    throw std::runtime_error("cannot set up the port");
  }
  PhoneSim rawPhone(TALVIX_DATA_DIR);
  for (std::size_t bytes : kUpTo32k) {
    const std::string data = stelemData(bytes);
    std::string hexOut, sent, returned;
    auto command = [&] {
      const int32_t status = comm.TESTCMD("STELEM", data, hexOut, sent, returned, true);
      if (!succeeded(status)) {
        throw std::runtime_error("STELEM failed with " + std::to_string(status));
      }
    };
    command();
    ptybench::RawPhoneLine raw(rawPhone.device(), bench::bytesOfHex(sent));
    bench::HexTextClient client(raw, sent, 0, data, true);
    ptybench::measurePair(lineName("RS232", bytes).c_str(), command, client);
  }
  comm.CloseComPort();
}

}  // namespace

int main() {
  const fs::path bin =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&stelemData)) / ".." / "bin";
  // The sockets and pseudo-terminals measured here, with the phones started
  // below, on one CPU: see pinToOneCpu.
  bench::pinToOneCpu();
  try {
    const bench::TalvixBenchProcess process("payload-roundtrip", bin);
    auto& state = talvix::threadState();
    state.CommandTableZ3R = {{"STELEM", "0021"}};
    // The serial line first, while the thread's record holds no other
    // transport's mode and framing.
    overSerialLine();
    overUsb(state, bin, "control");
    overUsb(state, bin, "bulk");
    overLanSocket(state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "payload_roundtrip: %s\n", e.what());
    return 1;
  }
  return 0;
}
