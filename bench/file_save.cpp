// The element tool's file listing and save through the whole stack: the
// windows (offscreen), the command library and the USB link library over
// "ZENLOUSB" to a simulated control phone. Beside each, in the same run, the
// same sequence of "FSAC" requests sent directly with TESTCMD through the
// same command object, with the work any tool has to do with the replies
// done plainly: for the save the bytes decoded and written to a file; for
// the listing the names built, three hidden lists emptied and filled and a
// tree of the paths emptied and built, its nodes with children expanded.
// The tool's waits are taken out through its waiter port, and what the last
// click left to draw is drawn before each run, so what is left is the
// tool's own work per request and per byte: its progress window, status
// box and the drawing they cause, and its way of doing the rest.
// Prints one line each (overhead.h), the floor a microframe for every
// command the plain side sends:
//   file_save_1MiB
//   file_listing_1000
#include <QApplication>
#include <QHash>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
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
#include "dravik/app/automation_command_object.h"
#include "dravik/core/file_listing.h"
#include "dravik/core/file_save.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/tree.h"
#include "overhead.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace dravik;

constexpr const char* kLargeFile = "/a/pics/wallpaper.jpg";
constexpr size_t kListedFiles = 1000;
// Other builds share the machine: enough rounds for a steady median.
constexpr int kRounds = 15;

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

// A person clicks when the windows are idle: what the last click left to
// draw is drawn before the clock starts, not charged to the next one.
void Settle() { QApplication::processEvents(); }

template <typename Fn>
double TimeMicros(Fn&& fn) {
  Settle();
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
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
    ++commands;
    wireBytes += (sent.size() + returned.size()) / 2;
    return hexOut;
  }
  // The transport's floor for the commands sent since the last call: a
  // microframe each at least (overhead.h).
  bench::Floor FloorOfCommands() {
    const bench::Floor floor = bench::highSpeedUsb(wireBytes, commands);
    commands = 0;
    wireBytes = 0;
    return floor;
  }

  void ToolListing() {
    tool->main().findChild<QPushButton*>("cmdViewFiles")->click();
    if (!tool->tree().isVisible()) throw std::runtime_error("listing failed: " + sink.last.text);
  }
  void DirectListing() {
    for (QListWidget* list : {&names, &records, &attributes}) list->clear();
    paths.clear();
    std::vector<std::string> found;
    const core::VolumeScan scan = core::ScanVolumeWords(Fsac(core::kFsacVolumes));
    for (const auto& [first, second] : scan.volumes) {
      const int16_t count = core::EntryCount(Fsac(core::FsacSearchRequest(first, second))).value();
      for (int16_t i = 0; i < count; ++i) {
        for (std::string& record : core::EntryRecords(Fsac(core::kFsacNextEntry), false)) {
          found.push_back(std::move(record));
        }
      }
    }
    QStringList nameItems, recordItems, attributeItems;
    for (const std::string& record : found) {
      nameItems.append(QString::fromLatin1(core::EntryName(record)));
      recordItems.append(QString::fromLatin1(record));
      attributeItems.append(QString::fromLatin1(core::RecordAttribute(record)));
    }
    names.addItems(nameItems);
    records.addItems(recordItems);
    attributes.addItems(attributeItems);
    // The tree: one item per beginning of a path up to a "/", built apart
    // from the view and handed to it at once.
    QHash<QString, QTreeWidgetItem*> byKey;
    std::vector<QTreeWidgetItem*> added;
    QList<QTreeWidgetItem*> top;
    for (const QString& name : nameItems) {
      QString path = name.left(name.indexOf(QChar(0)));
      if (!path.endsWith('/')) path += '/';
      QTreeWidgetItem* parent = nullptr;
      for (qsizetype slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1)) {
        const QString key = path.left(slash);
        QTreeWidgetItem*& item = byKey[key];
        if (item == nullptr) {
          item = new QTreeWidgetItem();
          item->setText(0, key.mid(key.lastIndexOf('/') + 1));
          added.push_back(item);
          if (parent != nullptr) {
            parent->addChild(item);
          } else {
            top.append(item);
          }
        }
        parent = item;
      }
    }
    paths.addTopLevelItems(top);
    for (size_t p = 0; p < added.size() && p < found.size(); ++p) {
      if (added[p]->childCount() > 0) added[p]->setExpanded(true);
    }
  }
  void ToolSave() {
    if (!tool->tree().SelectPath(kLargeFile)) throw std::runtime_error("no node for the file");
    tool->tree().findChild<QPushButton*>("cmdSaveFile")->click();
    if (sink.last.title != "File Saved As") throw std::runtime_error("save failed: " + sink.last.text);
  }
  void DirectSave(const std::string& record) {
    // The bytes go to the file in blocks as they come, through the tool's
    // own writer, so that both meet the allocator and the file system alike.
    core::SafeFileWriter writer;
    auto check = [](std::optional<std::string> error) {
      if (error) throw std::runtime_error("the file could not be written: " + *error);
    };
    check(writer.Open(folder, "direct.bin"));
    Fsac(core::FsacOpenRequest(core::RecordAttribute(record), record));
    std::string block;
    size_t reads = 0;
    for (std::string reply = Fsac(core::kFsacRead); reply != "08"; reply = Fsac(core::kFsacRead)) {
      if (++reads > core::kMaxSaveReads) throw std::runtime_error("the file never ended");
      block += core::DecodeHexBytes(reply).value();
      if (block.size() >= 64 * 1024) {
        check(writer.Append(block));
        block.clear();
      }
    }
    Fsac(core::kFsacClose);
    check(writer.Append(block));
    check(writer.Commit());
  }

  fs::path folder = fs::temp_directory_path() / ("file_save_bench-" + std::to_string(::getpid()));
  corvel::automation::Object object;
  std::optional<app::AutomationCommandObject> comm;
  CountingSink sink;
  NoWaits waiter;
  windows::ToolPorts ports;
  std::optional<windows::Tool> tool;
  std::string hexOut, sent, returned;
  std::size_t commands = 0;
  std::size_t wireBytes = 0;
  // The plain listing's widgets, never shown.
  QListWidget names, records, attributes;
  QTreeWidget paths;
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
      bench.FloorOfCommands();
      baseline.push_back(TimeMicros([&] { bench.DirectSave(record); }));
    }
    bench::reportLine("file_save_1MiB", Median(ours), Median(baseline), bench.FloorOfCommands());

    const size_t standard = corvel::sim::PhoneFileSystem::standard().files().size();
    PhoneFault(("many_files=" + std::to_string(kListedFiles - standard)).c_str());
    ours.clear();
    baseline.clear();
    bench::Floor listingFloor;
    for (int round = 0; round < kRounds; ++round) {
      bench.tool->tree().findChild<QPushButton*>("cmdClose")->click();
      ours.push_back(TimeMicros([&] { bench.ToolListing(); }));
      bench.FloorOfCommands();
      baseline.push_back(TimeMicros([&] { bench.DirectListing(); }));
      listingFloor = bench.FloorOfCommands();
    }
    if (bench.tool->state.intFileCount != static_cast<int16_t>(kListedFiles)) {
      throw std::runtime_error("the listing did not find every file");
    }
    bench::reportLine("file_listing_1000", Median(ours), Median(baseline), listingFloor);
    PhoneFault("clear");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file_save: %s\n", e.what());
    return 1;
  }
  return 0;
}
