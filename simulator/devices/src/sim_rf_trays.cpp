/*
 * Simulates the HID side of the device layer: RF trays and other HID devices, parsed from a layout
 * text, that can be listed, opened, written and read. SimRfTrays and every TrayHandle it opens
 * share one State under a single mutex. A write records the report, builds the device's answer and
 * queues a copy on every handle open on that device, and a waiting read takes it from its own
 * queue. Test calls make a device arrive or leave and set named faults. Each arrival starts a new
 * generation, so handles opened before a removal stay dead afterwards.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "corvel/devices/wire.h"
#include "corvel/sim/rf_trays.h"
#include "corvel/text/ascii.h"

namespace corvel::sim {

namespace dv = corvel::devices;
using std::chrono::milliseconds;

namespace {

// Upper bound for report=N. The lower bound of 2 is needed because answer() writes bytes 0 and 1
// of every input report.
constexpr std::size_t kMostReportLength = 1024;
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusUnknown = 0xFF;
constexpr uint8_t kFill = 0xA5;

// A success carries the byte count and the other results carry only a system error code.
dv::IoResult ok(std::size_t n) { return {dv::IoStatus::Ok, n, 0}; }
dv::IoResult failed(uint32_t error) { return {dv::IoStatus::Failed, 0, error}; }
dv::IoResult gone() { return {dv::IoStatus::Gone, 0, dv::syserr::DeviceNotConnected}; }

}  // namespace

// Parses a comma-separated list of devices, each a kind word (tray or other) followed by +absent,
// +twice or +report=N, after trimming and lowering the text. For example "Tray+report=64,
// other+absent" gives two layouts, the second not present. Empty text gives default options and
// "nohid" turns the HID side off. An unknown word, a kind word after a plus, or a modifier in
// first place fails the whole parse, with a message in *error when error is non-null.
std::optional<SimHidOptions> parseTrayLayouts(std::string_view text, std::string* error) {
  SimHidOptions options;
  const std::string all = text::lower(text::trim(text));
  if (all.empty()) return options;
  if (all == "nohid") {
    options.hidSide = false;
    return options;
  }
  auto refuse = [&](std::string_view word) -> std::optional<SimHidOptions> {
    if (error) {
      *error = "unknown HID device \"" + std::string(word) +
               "\" (use tray or other, with +absent, +twice or +report=N, N 2-1024; or nohid)";
    }
    return std::nullopt;
  };
  std::string_view rest = all;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view words = text::trim(rest.substr(0, comma));
    SimTrayLayout layout;
    bool first = true;
    while (true) {
      const auto plus = words.find('+');
      const std::string_view word = text::trim(words.substr(0, plus));
      // first holds only for the word before the first plus, so kind words are taken only there
      // and modifiers only after it.
      if (first && word == "tray") {
        layout.tray = true;
      } else if (first && word == "other") {
        layout.tray = false;
      } else if (!first && word == "absent") {
        layout.present = false;
      } else if (!first && word == "twice") {
        layout.twice = true;
      } else if (!first && word.starts_with("report=")) {
        std::size_t n = 0;
        const std::string_view digits = word.substr(7);
        // Allowing at most four digits keeps n small before the range check. "report=0064" is read
        // as 64.
        if (digits.empty() || digits.size() > 4) return refuse(word);
        for (char c : digits) {
          if (c < '0' || c > '9') return refuse(word);
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (n < 2 || n > kMostReportLength) return refuse(word);
        layout.reportLength = n;
      } else {
        return refuse(word);
      }
      first = false;
      if (plus == std::string_view::npos) break;
      words = words.substr(plus + 1);
    }
    options.devices.push_back(layout);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return options;
}

// Both report-count items get reportLength minus one, little-endian. For example 64 gives a count
// of 63 (low 0x3F, high 0x00), and 1024 gives 1023 (low 0xFF, high 0x03).
std::vector<uint8_t> trayReportDescriptor(std::size_t reportLength) {
  const auto count = static_cast<uint16_t>(reportLength - 1);
  const uint8_t low = static_cast<uint8_t>(count & 0xFF);
  const uint8_t high = static_cast<uint8_t>(count >> 8);
  return {
      0x06, 0x00, 0xFF,        // usage page: vendor defined
      0x09, 0x01,              // usage 1
      0xA1, 0x01,              // collection: application
      0x15, 0x00,              //   logical minimum 0
      0x26, 0xFF, 0x00,        //   logical maximum 255
      0x75, 0x08,              //   report size 8 bits
      0x96, low,  high,        //   report count
      0x09, 0x01, 0x81, 0x02,  //   input
      0x96, low,  high,        //   report count
      0x09, 0x01, 0x91, 0x02,  //   output
      0xC0,                    // end collection
  };
}

// ---------------------------------------------------------------------------

struct TrayDevice {
  SimTrayLayout layout;
  std::size_t index = 0;
  std::string path;
  // The transparent comparator lets count() take string literals directly.
  std::set<std::string, std::less<>> faults;
  // Holds every report a write accepted, oldest first, including those left unanswered by
  // no_answer.
  std::vector<std::vector<uint8_t>> received;
  bool present = false;
  uint64_t generation = 0;  // a new one at every arrival
  // Set by commands 0x02 and 0x03 and reported by 0x04. It survives leave and arrive.
  bool lidOpen = false;
};

// Shared through shared_ptr by SimRfTrays and all its handles. Every field is guarded by mutex,
// and changed wakes reads on new reports, cancellation, departure and fault changes.
struct SimRfTrays::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<TrayDevice> devices;
  // Input reports waiting on each open handle, by handle.
  std::map<const void*, std::deque<std::vector<uint8_t>>> queues;
  std::map<const void*, std::size_t> owners;  // handle -> device

  // Builds the input report of reportLength fill bytes. Byte 0 is zero, byte 1 echoes the command
  // from the second output byte, byte 2 is the status, and the data starts at byte 3, cut to fit.
  // For example, command 0x01 on device index 2 with length 64 gives 0, 1, 0, 'T','R','A','Y','3'
  // and then fill. It is called with the mutex held, because commands change lidOpen.
  std::vector<uint8_t> answer(TrayDevice& d, std::span<const uint8_t> report) {
    std::vector<uint8_t> in(d.layout.reportLength, kFill);
    in[0] = 0;
    const uint8_t command = report.size() > 1 ? report[1] : 0;
    in[1] = command;
    std::vector<uint8_t> data;
    uint8_t status = kStatusOk;
    switch (command) {
      case 0x01:
        // The digit cycles through 1 to 9, so index 9 gives '1' again.
        data = {'T', 'R', 'A', 'Y', static_cast<uint8_t>('1' + d.index % 9)};
        break;
      case 0x02:
        d.lidOpen = true;
        data = {1};
        break;
      case 0x03:
        d.lidOpen = false;
        data = {0};
        break;
      case 0x04:
        data = {static_cast<uint8_t>(d.lidOpen ? 1 : 0)};
        break;
      default:
        status = kStatusUnknown;
        break;
    }
    if (in.size() > 2) in[2] = status;
    for (std::size_t i = 0; i < data.size() && 3 + i < in.size(); ++i) in[3 + i] = data[i];
    return in;
  }
};

namespace {

class TrayHandle final : public dv::HidHandle {
 public:
  TrayHandle(std::shared_ptr<SimRfTrays::State> state, std::size_t device, uint64_t generation)
      : state_(std::move(state)), device_(device), generation_(generation) {
    std::lock_guard lock(state_->mutex);
    // Creates the handle's empty queue, so write() can deliver to it before the first read.
    state_->queues[this];
    state_->owners[this] = device_;
  }
  ~TrayHandle() override {
    // Cancels before erasing, so no read of this handle is still waiting on the queue being
    // removed.
    cancel();
    std::lock_guard lock(state_->mutex);
    state_->queues.erase(this);
    state_->owners.erase(this);
  }

  std::vector<uint8_t> reportDescriptor() override {
    std::lock_guard lock(state_->mutex);
    const TrayDevice& d = state_->devices[device_];
    // An empty descriptor stands for both a departed device and the no_descriptor fault.
    if (!alive(d) || d.faults.count("no_descriptor")) return {};
    return trayReportDescriptor(d.layout.reportLength);
  }

  dv::IoResult write(std::span<const uint8_t> report, milliseconds) override {
    std::lock_guard lock(state_->mutex);
    TrayDevice& d = state_->devices[device_];
    if (!alive(d)) return gone();
    if (d.faults.count("fail_write")) return failed(dv::syserr::GenFailure);
    if (report.empty() || report.size() > d.layout.reportLength) {
      return failed(dv::syserr::InvalidParameter);
    }
    d.received.emplace_back(report.begin(), report.end());
    // With no_answer the write still succeeds and is recorded, but no handle receives anything, so
    // reads time out.
    if (!d.faults.count("no_answer")) {
      const std::vector<uint8_t> in = state_->answer(d, report);
      // Every handle open on the device sees the report, as the system
      // gives each reader its own copy.
      for (auto& [handle, queue] : state_->queues) {
        // Matching uses the device index only. A handle from an earlier generation also gets the
        // copy, but its reads report the device gone first.
        if (state_->owners[handle] == device_) queue.push_back(in);
      }
      state_->changed.notify_all();
    }
    return ok(report.size());
  }

  dv::IoResult read(std::span<uint8_t> out, milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    // busy_ lets cancel() wait for reads in progress. done() lowers it and wakes that wait on
    // every exit path.
    ++busy_;
    auto done = [&](dv::IoResult r) {
      --busy_;
      state_->changed.notify_all();
      return r;
    };
    auto& queue = state_->queues[this];
    const bool ready = state_->changed.wait_for(lock, timeout, [&] {
      const TrayDevice& d = state_->devices[device_];
      return cancelled_ || !alive(d) || d.faults.count("fail_read") || !queue.empty();
    });
    const TrayDevice& d = state_->devices[device_];
    // The checks run in this order: cancellation, departure, fail_read, timeout. A queued report
    // is taken only when none applies, so fail_read also hides reports already queued.
    if (cancelled_) return done(failed(dv::syserr::OperationAborted));
    if (!alive(d)) return done(gone());
    if (d.faults.count("fail_read")) return done(failed(dv::syserr::GenFailure));
    if (!ready) return done({dv::IoStatus::TimedOut, 0, dv::syserr::SemTimeout});
    std::vector<uint8_t> report = std::move(queue.front());
    queue.pop_front();
    const std::size_t n = std::min(report.size(), out.size());
    std::copy_n(report.begin(), n, out.begin());
    return done(ok(n));
  }

  // Wakes every read on this handle and waits until all have returned. It then clears the flag, so
  // later reads wait normally.
  void cancel() override {
    std::unique_lock lock(state_->mutex);
    cancelled_ = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return busy_ == 0; });
    cancelled_ = false;
  }

 private:
  // A handle is alive only while its device is present and has not arrived again since the handle
  // was opened.
  bool alive(const TrayDevice& d) const { return d.present && d.generation == generation_; }

  std::shared_ptr<SimRfTrays::State> state_;
  std::size_t device_;
  uint64_t generation_;
  bool cancelled_ = false;  // guarded by the state's mutex
  int busy_ = 0;            // likewise
};

}  // namespace

// Every device starts in generation 1 and is present as its layout says. The path uses the tray or
// other ids with an instance built from the device's position.
SimRfTrays::SimRfTrays(std::vector<SimTrayLayout> devices) : state_(std::make_shared<State>()) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    TrayDevice d;
    d.layout = devices[i];
    d.index = i;
    char instance[40];
    std::snprintf(instance, sizeof instance, "7&51a4c0&0&%04zx", i);
    d.path = dv::hidPath(d.layout.tray ? kTrayVendorId : kOtherHidVendorId,
                         d.layout.tray ? kTrayProductId : kOtherHidProductId, instance);
    d.present = d.layout.present;
    d.generation = 1;
    state_->devices.push_back(std::move(d));
  }
}

SimRfTrays::~SimRfTrays() = default;

// Counts only present devices, and lists a +twice device twice with the same path. For
// [tray+twice, other], n of 0 and 1 give the tray, 2 gives the other device, and 3 gives nullopt.
std::optional<dv::InterfaceInfo> SimRfTrays::hidAt(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  for (const TrayDevice& d : state_->devices) {
    if (!d.present) continue;
    const std::size_t shown = d.layout.twice ? 2 : 1;
    if (n >= shown) {
      n -= shown;
      continue;
    }
    dv::InterfaceInfo info;
    info.path = d.path;
    info.properties = {d.layout.tray ? "Quorvane" : "Other maker",
                       "Port_#0001.Hub_#0002",
                       d.layout.tray ? "HID\\VID_04D8&PID_0032" : "HID\\VID_046D&PID_C31C",
                       d.layout.tray ? "Quorvane USB RF Phone Tray" : "HID device",
                       "",
                       ""};
    return info;
  }
  return std::nullopt;
}

std::unique_ptr<dv::HidHandle> SimRfTrays::openHid(std::string_view path, uint32_t* systemError) {
  // The lowered path must equal a stored path exactly. An absent device reads as not found, and
  // fail_open on a present match refuses with access denied.
  const std::string wanted = text::lower(path);
  std::optional<std::pair<std::size_t, uint64_t>> found;
  {
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < state_->devices.size() && !found; ++i) {
      const TrayDevice& d = state_->devices[i];
      if (d.path != wanted || !d.present) continue;
      if (d.faults.count("fail_open")) {
        if (systemError) *systemError = dv::syserr::AccessDenied;
        return nullptr;
      }
      // The generation is taken under the lock, so the handle belongs to this arrival even if the
      // device leaves before the handle exists.
      found.emplace(i, d.generation);
    }
  }
  if (!found) {
    if (systemError) *systemError = dv::syserr::FileNotFound;
    return nullptr;
  }
  // The handle is made after the lock is released, because its constructor takes the same mutex.
  return std::make_unique<TrayHandle>(state_, found->first, found->second);
}

std::size_t SimRfTrays::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.size();
}

// Fails for an unknown index or an already present device. Otherwise it bumps the generation,
// which kills handles from earlier arrivals.
bool SimRfTrays::arrive(std::size_t device) {
  std::lock_guard lock(state_->mutex);
  if (device >= state_->devices.size() || state_->devices[device].present) return false;
  TrayDevice& d = state_->devices[device];
  d.present = true;
  ++d.generation;
  return true;
}

bool SimRfTrays::leave(std::size_t device) {
  {
    std::lock_guard lock(state_->mutex);
    if (device >= state_->devices.size() || !state_->devices[device].present) return false;
    state_->devices[device].present = false;
  }
  // Waiting reads are woken so they return gone instead of timing out.
  state_->changed.notify_all();
  return true;
}

bool SimRfTrays::present(std::size_t device) const {
  std::lock_guard lock(state_->mutex);
  return device < state_->devices.size() && state_->devices[device].present;
}

// Adds one named fault, or removes them all with "clear". An unknown name or index returns false,
// and adding a fault twice changes nothing. The wake-up lets fail_read reach reads already
// waiting.
bool SimRfTrays::fault(std::size_t device, std::string_view fault) {
  static constexpr std::string_view kFaults[] = {"fail_open", "fail_write", "fail_read",
                                                 "no_answer", "no_descriptor"};
  {
    std::lock_guard lock(state_->mutex);
    if (device >= state_->devices.size()) return false;
    auto& faults = state_->devices[device].faults;
    if (fault == "clear") {
      faults.clear();
    } else if (std::find(std::begin(kFaults), std::end(kFaults), fault) != std::end(kFaults)) {
      faults.emplace(fault);
    } else {
      return false;
    }
  }
  state_->changed.notify_all();
  return true;
}

std::vector<std::vector<uint8_t>> SimRfTrays::received(std::size_t device) const {
  std::lock_guard lock(state_->mutex);
  if (device >= state_->devices.size()) return {};
  return state_->devices[device].received;
}

std::string SimRfTrays::path(std::size_t device) const {
  std::lock_guard lock(state_->mutex);
  return device < state_->devices.size() ? state_->devices[device].path : std::string();
}

}  // namespace corvel::sim
