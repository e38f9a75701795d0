// payload_roundtrip: TESTCMD "STELEM" with a large payload, by name on a
// "Talvix.CommZ3R" object as the element tool and scripts send it, through
// the whole stack on every transport, beside the plain client
// (plain_client.h) of a simulated phone of the same kind in the same run:
//   ZENLOUSB control  the control interface (send, status poll, fetch)
//   ZENLOUSB bulk     a bulk test-command interface (write, read)
//   ZENLOTCPIP        the socket of a USB LAN phone
//   RS232             a phone on a pseudo-terminal
// each with 4,000 bytes of data and with 32,000 where the transport takes
// a frame that long. Then the resident size after 1,000 and after 100,000
// commands of 4,000 bytes on the control interface: the second must not be
// larger than the first.
// Prints one line per pair (overhead.h), and the memory line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "by_name.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/devices.h"
#include "corvel/sim/phone_sim_process.h"
#include "overhead.h"
#include "plain_client.h"
#include "pty_bench.h"
#include "raw_device_client.h"
#include "raw_socket_client.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

// A writable element of the simulated phone that holds 40,000 bytes.
constexpr unsigned kElement = 78;
constexpr unsigned kStelem = 0x0021;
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

std::string lineName(const std::string& transport, std::size_t bytes) {
  return "payload_roundtrip " + transport + " " + std::to_string(bytes);
}

// The resident size of this process in kB.
long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The sequence byte of the "Z3R05" frame `ours` sent last.
unsigned sequenceOf(const bench::ByNameCommand& ours) {
  return static_cast<unsigned>(std::stoul(ours.sent.substr(18, 2), nullptr, 16));
}

// Checks that the baseline hands back what ours did, then measures the pair.
template <typename Raw>
void comparePair(const std::string& name, bench::ByNameCommand& ours,
                 bench::PlainTestCommand<Raw>& baseline, bool serial) {
  baseline();
  baseline.checkSameAs(ours.status, ours.hexOut, ours.sent, ours.returned);
  bench::measurePair(name, ours, baseline,
                     serial ? bench::serialLine(baseline.wireBytes())
                            : bench::highSpeedUsb(baseline.wireBytes()));
}

// Over a USB interface of a simulated phone: "control" (interface 8) or
// "bulk" (interface 3), against a plain client of the same simulated
// backend.
void overUsb(bench::ByNameObject& comm, const fs::path& bin, const char* layout) {
  const bool bulk = std::string(layout) == "bulk";
  ::setenv("ZENLO_SIM_PHONES", layout, 1);
  bench::startTransport(comm, "ZENLOUSB");
  corvel::sim::SimulatedDevicesOptions options;
  options.phones = *corvel::sim::parsePhoneLayouts(layout);
  options.tciDir = bin;
  corvel::sim::SimulatedDevices sim(options);
  const std::string transport = std::string("ZENLOUSB ") + layout;

  for (std::size_t bytes : bulk ? kOnly4k : kUpTo32k) {
    bench::ByNameCommand ours(comm, "STELEM", stelemData(bytes));
    ours();
    if (bulk) {
      // A bulk interface takes "Z3R05" frames without their set-up packet;
      // our library hands the reply back behind the marker of a reply
      // message.
      bench::RawBulkClient raw(bench::openPhoneInterface(sim, "mi_03"));
      bench::PlainTestCommand baseline(raw, bench::Framing::UsbZ3R05, kStelem, ours.hexIn,
                                       bench::bulkOrSocket());
      baseline.sequenceAfter(sequenceOf(ours) - 1);
      comparePair(lineName(transport, bytes), ours, baseline, false);
    } else {
      bench::RawControlClient raw(bench::openPhoneInterface(sim, "mi_08"), 8);
      bench::PlainTestCommand baseline(raw, bench::Framing::UsbZ3R, kStelem, ours.hexIn,
                                       bench::controlInterface());
      comparePair(lineName(transport, bytes), ours, baseline, false);
    }
  }

  if (!bulk) {
    // Memory: what a long run leaves resident, against a short one.
    bench::ByNameCommand ours(comm, "STELEM", stelemData(kEverywhere));
    for (int i = 0; i < 1000; ++i) ours();
    const long afterThousand = residentKb();
    for (int i = 1000; i < 100000; ++i) ours();
    const long afterHundredThousand = residentKb();
    std::printf("memory_100k_commands: ours %ld kB, baseline %ld kB, ratio %.2f\n",
                afterHundredThousand, afterThousand,
                static_cast<double>(afterHundredThousand) / static_cast<double>(afterThousand));
  }
  comm.call("USB_Shutdown");
}

// Over the socket of a USB LAN phone, against a plain client of the same
// phone's socket.
void overLanSocket(bench::ByNameObject& comm) {
  const std::string address = bench::startLanPhone(comm);
  bench::RawPhoneClient raw(address, 11000);
  for (std::size_t bytes : kUpTo32k) {
    bench::ByNameCommand ours(comm, "STELEM", stelemData(bytes));
    ours();
    // The socket takes the frame without its 8-byte set-up packet; our
    // library hands the reply back behind the marker of a reply message.
    bench::PlainTestCommand baseline(raw, bench::Framing::UsbZ3R05, kStelem, ours.hexIn,
                                     bench::bulkOrSocket());
    baseline.sequenceAfter(sequenceOf(ours) - 1);
    comparePair(lineName("ZENLOTCPIP", bytes), ours, baseline, false);
  }
  comm.call("USB_Shutdown");
}

// The simulated phone on a pseudo-terminal of its own, its elements in
// memory (a state folder would put a file write on every STELEM).
struct PhoneSim : corvel::sim::PhoneSimProcess {
  PhoneSim() : PhoneSimProcess(PHONE_SIM_PATH, {"--serial", "--tci", TALVIX_DATA_DIR}) {}
};

// Over a pseudo-terminal, against the plain client of a second simulated
// phone's pseudo-terminal.
void overSerialLine(bench::ByNameObject& comm) {
  PhoneSim phone;
  ::setenv(("CORVEL_COM" + std::to_string(kSerialPort)).c_str(), phone.device().c_str(), 1);
  if (comm.call("SetupComPort",
                {bench::Variant(int32_t{kSerialPort}), bench::Variant(int32_t{115200})}) != 1) {
    throw std::runtime_error("cannot set up the port");
  }
  PhoneSim rawPhone;
  ptybench::RawPhoneLine raw(rawPhone.device(), ptybench::LineReply::Z3R);
  for (std::size_t bytes : kUpTo32k) {
    bench::ByNameCommand ours(comm, "STELEM", stelemData(bytes));
    ours();
    bench::PlainTestCommand baseline(raw, bench::Framing::SerialZ3R, kStelem, ours.hexIn);
    comparePair(lineName("RS232", bytes), ours, baseline, true);
  }
  comm.call("CloseComPort");
}

}  // namespace

int main() {
  const fs::path bin =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&stelemData)) / ".." / "bin";
  try {
    const bench::ByNameBenchProcess process("payload-roundtrip", bin);
    bench::ByNameObject comm("Talvix.CommZ3R");
    // The serial line first, while the object holds no other transport's
    // mode and framing.
    overSerialLine(comm);
    overUsb(comm, bin, "control");
    overUsb(comm, bin, "bulk");
    overLanSocket(comm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "payload_roundtrip: %s\n", e.what());
    return 1;
  }
  return 0;
}
