// The element tool's file listing and save through the whole stack: the
// windows (offscreen), the command library and the USB link library over
// "ZENLOUSB" to a simulated control phone. Beside each, the same sequence of
// "FSAC" requests sent directly with TESTCMD through the same command
// object, in the same run. The tool's waits are taken out through its
// waiter port, so what is left is its own work per request and per byte.
// Prints:
//   file_save_1MiB: ours X us, baseline Y us, ratio R
//   file_listing_1000: ours X us, baseline Y us, ratio R
#include <QApplication>
#include <QPushButton>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/automation/dispatch.h"
#include "corvel/automation/server.h"
#include "corvel/messages/messages.h"
#include "corvel/process/process.h"
#include "corvel/sim/control.h"
#include "corvel/sim/file_system.h"
#include "dravik/core/file_listing.h"
#include "dravik/core/file_save.h"
#include "dravik/windows/command_object.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace dravik;

constexpr const char* kLargeFile = "/a/pics/wallpaper.jpg";
constexpr size_t kListedFiles = 1000;
constexpr int kRounds = 5;

class CountingSink final : public core::MessageSink {
 public:
  void Show(const core::Message& message) override { last = message; }
  void Beep() override {}
  core::Message last;
};

class NoWaits final : public core::Waiter {
 public:
  void WaitSeconds(double) override {}
};

void PhoneFault(const char* fault) {
  const std::string path = std::string(CORVEL_BIN_DIR) + "/" + CORVEL_SIM_DEVICES_LIBRARY;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("the simulated phones are not loaded");
  auto fn = reinterpret_cast<decltype(&CorvelSimPhoneFault)>(::dlsym(handle, "CorvelSimPhoneFault"));
  const int done = fn != nullptr ? fn(0, fault) : -1;
  ::dlclose(handle);
  if (done != 0) throw std::runtime_error(std::string("fault switch refused: ") + fault);
}

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename Fn>
double TimeMicros(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void Report(const char* name, double ours, double baseline) {
  std::printf("%s: ours %.0f us, baseline %.0f us, ratio %.2f\n", name, ours, baseline,
              ours / baseline);
  std::fflush(stdout);
}

struct Bench {
  Bench() {
    corvel::process::LaunchRequest request;
    request.program = fs::path(CORVEL_BIN_DIR) / "regsvr";
    request.arguments = {"/s", (fs::path(CORVEL_BIN_DIR) / "libTalvix.so").string()};
    request.detached = false;
    const auto started = corvel::process::current()->launch(request);
    if (!started.ok() ||
        corvel::process::waitForExit(started.pid, std::chrono::seconds(60)) != 0) {
      throw std::runtime_error("the command library could not be registered");
    }
    object = corvel::automation::CreateObject("Talvix.CommZ3R");
    comm.emplace(object);
    ports.objComm = &*comm;
    ports.sink = &sink;
    ports.waiter = &waiter;
    ports.programFolder = folder;
    ports.endProgram = [](int) {};
    tool.emplace(ports, windows::Pictures{});
    tool->main().Form_Load();
    tool->main().show();
    tool->main().mnu11GSM_Click();
  }
  ~Bench() {
    corvel::messages::setPumpHook({});
    comm->USB_Shutdown();
    fs::remove_all(folder);
  }

  std::string Fsac(const std::string& hexIn) {
    comm->TESTCMD(core::kFsacCommand, hexIn, hexOut, sent, returned);
    return hexOut;
  }

  void ToolListing() {
    tool->main().findChild<QPushButton*>("cmdViewFiles")->click();
    if (!tool->tree().isVisible()) throw std::runtime_error("listing failed: " + sink.last.text);
  }
  void DirectListing() {
    const core::VolumeScan scan = core::ScanVolumeWords(Fsac(core::kFsacVolumes));
    for (const auto& [first, second] : scan.volumes) {
      const int16_t count = core::EntryCount(Fsac(core::FsacSearchRequest(first, second))).value();
      for (int16_t i = 0; i < count; ++i) Fsac(core::kFsacNextEntry);
    }
  }
  void ToolSave() {
    if (!tool->tree().SelectPath(kLargeFile)) throw std::runtime_error("no node for the file");
    tool->tree().findChild<QPushButton*>("cmdSaveFile")->click();
    if (sink.last.title != "File Saved As") throw std::runtime_error("save failed: " + sink.last.text);
  }
  void DirectSave(const std::string& record) {
    Fsac(core::FsacOpenRequest(core::RecordAttribute(record), record));
    size_t reads = 0;
    while (Fsac(core::kFsacRead) != "08") {
      if (++reads > core::kMaxSaveReads) throw std::runtime_error("the file never ended");
    }
    Fsac(core::kFsacClose);
  }

  fs::path folder = fs::temp_directory_path() / ("file_save_bench-" + std::to_string(::getpid()));
  corvel::automation::Object object;
  std::optional<windows::AutomationCommandObject> comm;
  CountingSink sink;
  NoWaits waiter;
  windows::ToolPorts ports;
  std::optional<windows::Tool> tool;
  std::string hexOut, sent, returned;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("ZENLO_DEVICE_BACKEND", "simulated", 1);
  ::setenv("ZENLO_SIM_PHONES", "control", 1);
  QApplication app(argc, argv);
  try {
    Bench bench;
    // The large file's record as the listing gives it.
    bench.ToolListing();
    const core::FileEntries entries = bench.tool->tree().Entries();
    std::string record;
    for (size_t j = 0; j < entries.size(); ++j) {
      if (core::UpToNul(entries.names[j]) == kLargeFile) record = entries.records[j];
    }
    if (record.empty()) throw std::runtime_error("the large file was not listed");

    std::vector<double> ours, baseline;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(TimeMicros([&] { bench.ToolSave(); }));
      baseline.push_back(TimeMicros([&] { bench.DirectSave(record); }));
    }
    Report("file_save_1MiB", Median(ours), Median(baseline));

    const size_t standard = corvel::sim::PhoneFileSystem::standard().files().size();
    PhoneFault(("many_files=" + std::to_string(kListedFiles - standard)).c_str());
    ours.clear();
    baseline.clear();
    for (int round = 0; round < kRounds; ++round) {
      bench.tool->tree().findChild<QPushButton*>("cmdClose")->click();
      ours.push_back(TimeMicros([&] { bench.ToolListing(); }));
      baseline.push_back(TimeMicros([&] { bench.DirectListing(); }));
    }
    if (bench.tool->state.intFileCount != static_cast<int16_t>(kListedFiles)) {
      throw std::runtime_error("the listing did not find every file");
    }
    Report("file_listing_1000", Median(ours), Median(baseline));
    PhoneFault("clear");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file_save: %s\n", e.what());
    return 1;
  }
  return 0;
}
