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
#include "loopback_ping_pong.h"
#include "pty_bench.h"
#include "raw_device_client.h"
#include "state/global_module_vars.h"
#include "talvix_bench.h"
#include "z3r/driver.h"
#include "z3r/status.h"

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

// The value of a hex digit, or -1 for any other character.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hands `frame` to a raw client, whichever form of bytes it takes, and
// returns the reply's bytes.
template <typename Raw>
std::span<const std::uint8_t> exchangeFrame(Raw& raw, std::span<const std::uint8_t> frame) {
  if constexpr (requires { raw.exchange(frame); }) {
    return raw.exchange(frame);
  } else {
    const std::vector<char>& reply =
        raw.exchange(reinterpret_cast<const char*>(frame.data()), frame.size());
    return {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()};
  }
}

// The baseline a careful client of a hex-text command interface would be:
// it starts from the same data digits TESTCMD is handed, turns them into
// the frame's bytes once with a plain loop (refusing a non-hex digit),
// puts the frame's header in front (and, on the serial line, the 16-bit
// sum of every byte after the two start bytes behind), exchanges the frame
// through `raw`, and ends with the reply as upper-case hex text.
template <typename Raw>
class HexTextClient {
 public:
  // `sent`: the frame as TESTCMD reported it sent, whose data and (on the
  // serial line) sum lie behind the header that starts at digit `from`.
  HexTextClient(Raw& raw, const std::string& sent, std::size_t from, std::string data,
                bool summed)
      : raw_(raw), data_(std::move(data)), summed_(summed) {
    const std::size_t at = sent.find(data_, from);
    if (at == std::string::npos || sent.size() != at + data_.size() + (summed ? 4 : 0)) {
      throw std::runtime_error("the frame sent does not carry the data as expected");
    }
    head_ = bench::bytesOfHex<std::uint8_t>(sent.substr(from, at - from));
    frame_.resize(head_.size() + data_.size() / 2 + (summed ? 2 : 0));
    // The frame built here is the one the command library sent.
    (*this)();
    if (frame_ != bench::bytesOfHex<std::uint8_t>(sent, from)) {
      throw std::runtime_error("the raw client builds another frame than ours");
    }
  }

  void operator()() {
    std::copy(head_.begin(), head_.end(), frame_.begin());
    unsigned sum = 0;
    for (std::size_t i = 2; i < head_.size(); ++i) sum += head_[i];
    std::uint8_t* out = frame_.data() + head_.size();
    for (std::size_t i = 0; i + 1 < data_.size(); i += 2) {
      const int high = digitValue(data_[i]);
      const int low = digitValue(data_[i + 1]);
      if (high < 0 || low < 0) throw std::runtime_error("the data is not hex text");
      out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
      sum += out[i / 2];
    }
    if (summed_) {
      frame_[frame_.size() - 2] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
      frame_[frame_.size() - 1] = static_cast<std::uint8_t>(sum & 0xFF);
    }
    const std::span<const std::uint8_t> reply = exchangeFrame(raw_, frame_);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    replyText_.resize(2 * reply.size());
    for (std::size_t i = 0; i < reply.size(); ++i) {
      replyText_[2 * i] = kDigits[reply[i] >> 4];
      replyText_[2 * i + 1] = kDigits[reply[i] & 0xF];
    }
  }

 private:
  Raw& raw_;
  std::string data_;
  bool summed_;
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> frame_;
  std::string replyText_;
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
      HexTextClient client(raw, ours.sent, 16, ours.data, false);
      ptybench::measurePair(lineName(transport.c_str(), bytes).c_str(), ours, client);
    } else {
      bench::RawControlClient raw(bench::openPhoneInterface(sim, interface), frame);
      HexTextClient client(raw, ours.sent, 0, ours.data, false);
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
    HexTextClient client(raw, ours.sent, 16, ours.data, false);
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
    HexTextClient client(raw, sent, 0, data, true);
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
