// datalog_capture: 64 MiB of the simulated phone's MCU datalog captured by
// the link library's datalogger in continuous mode ("MCNT") into ".bin"
// files, beside a plain reader that takes the same stream through the device
// seam in reads of the same size, gathers them in a 1 MiB buffer and writes
// it to a file of its own with write(2) whenever it fills, as a capture
// must. Both run against a phone of their own whose stream is never the
// limit. Afterwards the files are checked against the stream: every byte,
// in order. Prints the line of the pair (overhead.h) and whether every byte
// arrived.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvel/devices/wire.h"
#include "corvel/sim/datalog.h"
#include "corvel/sim/devices.h"
#include "instance/link_instance.h"
#include "overhead.h"
#include "zenlo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCapture = 64ull * 1024 * 1024;
constexpr size_t kRead = 4096;
constexpr size_t kGather = size_t{1} << 20;

std::shared_ptr<corvel::sim::SimulatedDevices> MakePhone() {
  corvel::sim::SimulatedDevicesOptions o;
  o.phones = *corvel::sim::parsePhoneLayouts("control");
  o.tciDir = BENCH_TCI_DIR;
  // Far more than any reader takes: the reader sets the pace.
  o.datalogBytesPerSecond = size_t{1} << 40;
  return std::make_shared<corvel::sim::SimulatedDevices>(o);
}

std::vector<fs::path> BinFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".bin") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the files, one after the other, are the stream from its start.
bool EveryByteInOrder(const fs::path& folder, uint64_t atLeast) {
  uint64_t offset = 0;
  std::vector<uint8_t> chunk(1 << 20);
  for (const auto& f : BinFiles(folder)) {
    std::ifstream in(f, std::ios::binary);
    while (in) {
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      const auto want =
          corvel::sim::DatalogStream::expected(corvel::sim::DatalogChannel::Mcu, offset, n);
      const auto bad = std::mismatch(want.begin(), want.end(), chunk.begin());
      if (bad.first != want.end()) {
        std::fprintf(stderr, "datalog_capture: the stream breaks at byte %llu of %s\n",
                     static_cast<unsigned long long>(offset + static_cast<uint64_t>(
                                                                   bad.first - want.begin())),
                     f.filename().c_str());
        return false;
      }
      offset += n;
    }
  }
  return offset >= atLeast;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ours(const fs::path& folder, bool* inOrder) {
  auto phone = MakePhone();
  zenlo::UseDeviceBackend(phone);
  zenlo::CreateProcessInstance();
  const std::string path = folder.string() + "/";
  if (ZenloStart(1, 1, 1 << 20, path.c_str(), 0x7FFFFFFF, nullptr, 0) != 0) {
    throw std::runtime_error("the link does not start");
  }
  // From the first byte of the stream taken to the last written.
  auto& stream = phone->phone(0).datalog(corvel::sim::DatalogChannel::Mcu);
  while (stream.position() == 0) std::this_thread::yield();
  const auto start = Clock::now();
  // The file in use is the one that grows (the capture never rotates).
  const fs::path file = zenlo::Instance()->DatalogPath();
  for (;;) {
    std::error_code ec;
    if (fs::file_size(file, ec) >= kCapture && !ec) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto end = Clock::now();
  ZenloStop();
  zenlo::UseDeviceBackend(nullptr);
  *inOrder = EveryByteInOrder(folder, kCapture);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double Baseline(const fs::path& folder) {
  auto phone = MakePhone();
  std::string mcuPath;
  for (const auto& info : phone->interfacesOf(0)) {
    if (info.path.find("mi_00") != std::string::npos) mcuPath = info.path;
  }
  auto handle = phone->open(mcuPath);
  if (!handle) throw std::runtime_error("the MCU interface does not open");
  const std::array<uint8_t, 5> request = {0x02, static_cast<uint8_t>(kRead),
                                          static_cast<uint8_t>(kRead >> 8), 0, 0};
  std::vector<uint8_t> out(kRead + 5);
  const int file = ::open((folder / "baseline.capture").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) throw std::runtime_error("the baseline's file does not open");
  std::vector<uint8_t> gathered;
  gathered.reserve(kGather + kRead);
  const auto flush = [&] {
    if (::write(file, gathered.data(), gathered.size()) !=
        static_cast<ssize_t>(gathered.size())) {
      throw std::runtime_error("the baseline's write failed");
    }
    gathered.clear();
  };
  uint64_t taken = 0;
  const auto start = Clock::now();
  while (taken < kCapture) {
    const auto r = handle->request(corvel::devices::requests::BulkRead, request, out,
                                   std::chrono::milliseconds(5000));
    if (r.status != corvel::devices::IoStatus::Ok) throw std::runtime_error("a read failed");
    // The first four bytes of a read are the interface's own header.
    if (r.bytesReturned > 4) {
      gathered.insert(gathered.end(), out.data() + 4, out.data() + r.bytesReturned);
      taken += r.bytesReturned - 4;
      if (gathered.size() >= kGather) flush();
    }
  }
  flush();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::close(file);
  return us;
}

}  // namespace

int main() {
  try {
    // Rounds of both, taking each side's median: a busy machine stalls a
    // single run of either now and then.
    constexpr int kRounds = 7;
    std::vector<double> ours;
    std::vector<double> baseline;
    bool inOrder = true;
    for (int round = 0; round < kRounds; ++round) {
      const fs::path folder = fs::temp_directory_path() /
                              ("datalog_capture." + std::to_string(::getpid()) + "." +
                               std::to_string(round));
      fs::create_directories(folder);
      bool thisRound = false;
      baseline.push_back(Baseline(folder));
      ours.push_back(Ours(folder, &thisRound));
      inOrder = inOrder && thisRound;
      std::error_code ec;
      if (thisRound) fs::remove_all(folder, ec);
    }
    // The floor: the stream's bytes on a high-speed bulk pipe.
    bench::reportLine("datalog_capture_64MiB", Median(ours), Median(baseline),
                      bench::highSpeedUsb(kCapture));
    std::printf("datalog_capture_64MiB: every byte arrived in order: %s\n", inOrder ? "yes" : "no");
    return inOrder ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "datalog_capture: %s\n", e.what());
    return 1;
  }
}
