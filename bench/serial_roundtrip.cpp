// serial_roundtrip: "RDELEM" through the command library over a
// pseudo-terminal to the simulated phone, beside the same frame written raw
// to another simulated phone's pseudo-terminal and its reply read back.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "classes/comm_z3r.h"
#include "corvel/sim/phone_sim_process.h"
#include "loopback_ping_pong.h"
#include "pty_bench.h"
#include "state/library_paths.h"

namespace {

constexpr int kPort = 7;
// Element 100, record 1, offset 0, 8 bytes.
const std::string kAddress =
    "0064"
    "0001"
    "0000"
    "0008";

// The simulated phone on a pseudo-terminal of its own.
struct PhoneSim : corvel::sim::PhoneSimProcess {
  PhoneSim(const std::string& tciDir, const std::string& stateDir)
      : PhoneSimProcess(PHONE_SIM_PATH, {"--serial", "--tci", tciDir, "--state", stateDir}) {}
};

}  // namespace

int main() {
  try {
    bench::pinToOneCpu();
    const ptybench::WorkFolder work("serial-roundtrip-", TALVIX_DATA_DIR);
    talvix::setLibraryFolderForTesting(work.path());

    PhoneSim phone(TALVIX_DATA_DIR, (work.path() / "state").string());
    ::setenv(("CORVEL_COM" + std::to_string(kPort)).c_str(), phone.device().c_str(), 1);
    auto object = talvix::CommZ3R::create();
    auto& comm = static_cast<talvix::CommZ3R&>(*object);
    if (comm.SetupComPort(kPort, 115200) != 1) throw std::runtime_error("cannot set up the port");

    std::string hexOut, sent, returned;
    auto command = [&] {
      const int32_t status = comm.TESTCMD("RDELEM", kAddress, hexOut, sent, returned, true);
      if (status != 8) throw std::runtime_error("RDELEM failed with " + std::to_string(status));
    };
    command();
    // The baseline: the same frame to a second simulated phone on a
    // pseudo-terminal of its own, written and read raw.
    PhoneSim rawPhone(TALVIX_DATA_DIR, (work.path() / "raw-state").string());
    ptybench::RawPhoneLine raw(rawPhone.device(), bench::bytesOfHex(sent));
    ptybench::measurePair("serial_roundtrip", command, raw);
    comm.CloseComPort();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serial_roundtrip: %s\n", e.what());
    return 1;
  }
}
