// qc_roundtrip: a diagnostic status read by name on a "Talvix.CommQC"
// object, as the element tool and scripts send it, over a pseudo-terminal
// ("RS232") to the simulated phone, beside the plain client
// (plain_client.h) of another simulated phone's pseudo-terminal.
// Prints one line (overhead.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "by_name.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/phone_sim_process.h"
#include "overhead.h"
#include "plain_client.h"
#include "pty_bench.h"
#include "timing.h"

namespace {

constexpr int kPort = 7;
constexpr unsigned kStatus = 0x0C;

// The simulated phone on a pseudo-terminal of its own.
struct PhoneSim : corvel::sim::PhoneSimProcess {
  explicit PhoneSim(const std::filesystem::path& stateDir)
      : PhoneSimProcess(PHONE_SIM_PATH,
                        {"--serial", "--tci", TALVIX_DATA_DIR, "--state", stateDir.string()}) {}
};

}  // namespace

int main() {
  const std::filesystem::path bin =
      corvel::dynlib::folderOf(reinterpret_cast<const void*>(&bench::registerCommandLibrary)) /
      ".." / "bin";
  try {
    const bench::ByNameBenchProcess process("qc-roundtrip", bin);
    PhoneSim phone(process.scratch() / "state");
    ::setenv(("CORVEL_COM" + std::to_string(kPort)).c_str(), phone.device().c_str(), 1);
    bench::ByNameObject comm("Talvix.CommQC");
    if (comm.call("SetCommMode", {bench::Variant("RS232")}) != 1 ||
        comm.call("SetupComPort",
                  {bench::Variant(int32_t{kPort}), bench::Variant(int32_t{115200})}) != 1) {
      throw std::runtime_error("cannot set up the port");
    }
    bench::ByNameCommand ours(comm, "STATUS", "");
    ours();

    PhoneSim rawPhone(process.scratch() / "raw-state");
    ptybench::RawPhoneLine raw(rawPhone.device(), ptybench::LineReply::Diagnostic);
    bench::PlainTestCommand baseline(raw, bench::Framing::SerialQC, kStatus, "");
    baseline();
    baseline.checkSameAs(ours.status, ours.hexOut, ours.sent, ours.returned);

    bench::measurePair("qc_roundtrip", ours, baseline, bench::serialLine(baseline.wireBytes()));
    comm.call("CloseComPort");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qc_roundtrip: %s\n", e.what());
    return 1;
  }
}
