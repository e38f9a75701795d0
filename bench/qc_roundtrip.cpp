// qc_roundtrip: a diagnostic status read through CommQC.TESTCMD over a
// pseudo-terminal ("RS232") to the simulated phone, beside the same frame
// written raw to another simulated phone's pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "classes/comm_qc.h"
#include "corvel/sim/phone_sim_process.h"
#include "loopback_ping_pong.h"
#include "pty_bench.h"
#include "state/library_paths.h"

namespace {

constexpr int kPort = 7;

}  // namespace

int main() {
  try {
    bench::pinToOneCpu();
    const ptybench::WorkFolder work("qc-roundtrip-", TALVIX_DATA_DIR);
    talvix::setLibraryFolderForTesting(work.path());

    corvel::sim::PhoneSimProcess phone(
        PHONE_SIM_PATH,
        {"--serial", "--tci", TALVIX_DATA_DIR, "--state", (work.path() / "state").string()});
    ::setenv(("CORVEL_COM" + std::to_string(kPort)).c_str(), phone.device().c_str(), 1);
    auto object = talvix::CommQC::create();
    auto& comm = static_cast<talvix::CommQC&>(*object);
    if (comm.SetCommMode("RS232") != 1 || comm.SetupComPort(kPort, 115200) != 1) {
      throw std::runtime_error("cannot set up the port");
    }

    std::string hexOut, sent, returned;
    auto command = [&] {
      const int32_t status = comm.TESTCMD("STATUS", "", hexOut, sent, returned, true);
      if (status != 8) throw std::runtime_error("STATUS failed with " + std::to_string(status));
    };
    command();
    // The baseline: the same frame to a second simulated phone on a
    // pseudo-terminal of its own, written and read raw.
    corvel::sim::PhoneSimProcess rawPhone(
        PHONE_SIM_PATH,
        {"--serial", "--tci", TALVIX_DATA_DIR, "--state", (work.path() / "raw-state").string()});
    ptybench::RawPhoneLine raw(rawPhone.device(), bench::bytesOfHex(sent));
    ptybench::measurePair("qc_roundtrip", command, raw);
    comm.CloseComPort();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qc_roundtrip: %s\n", e.what());
    return 1;
  }
}
