/*
 * Presents simulated USB phones, and optionally simulated trays, to the device layer as one
 * backend. Options come from environment variables and layout texts. Impl builds each phone's
 * interfaces, plugs phones in and out through one Attachment per plug-in, and runs a worker thread
 * that delivers arrival and removal events in order and fires timed actions such as configuration
 * switches and fault removals. SimHandle serves requests on one interface, bound to the attachment
 * it was opened on. C entry points hand out a process-wide backend, rebuilt when the environment
 * or vendor id changes, and let tests count or steer the latest one.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "corvel/devices/listener_slot.h"
#include "corvel/devices/simulated_entry.h"
#include "corvel/devices/wire.h"
#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/codecs.h"
#include "corvel/sim/devices.h"
#include "corvel/text/ascii.h"
#include "sim_configurations.h"
#include "sim_modem_line.h"
#include "lan_adapters.h"

namespace corvel::sim {

namespace dv = corvel::devices;
using text::lower;
using text::trim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A success carries its byte count, and the other results carry only a system error code.
dv::IoResult ok(std::size_t n) { return {dv::IoStatus::Ok, n, 0}; }
dv::IoResult failed(uint32_t error) { return {dv::IoStatus::Failed, 0, error}; }
dv::IoResult gone() { return {dv::IoStatus::Gone, 0, dv::syserr::DeviceNotConnected}; }
dv::IoResult timedOut() { return {dv::IoStatus::TimedOut, 0, dv::syserr::SemTimeout}; }
// A device that refuses a request stalls it.
dv::IoResult stalled() { return failed(dv::syserr::GenFailure); }

// Header and data into the output (the data cut to what fits).
dv::IoResult reply(std::span<uint8_t> out, ByteView data) {
  // The returned length is the header plus the copied data. Data beyond the buffer is dropped
  // without an error.
  std::size_t n = std::min(data.size(), out.size() - dv::kReplyHeaderSize);
  dv::writeReplyHeader(out, n);
  std::copy_n(data.begin(), n, out.begin() + dv::kReplyHeaderSize);
  return ok(dv::kReplyHeaderSize + n);
}

}  // namespace

// Parses comma-separated layouts, each a kind word (control, bulk or flash) and + modifiers, after
// trimming and lowering the text. Empty text or "none" gives no phones. For example
// "Control+modem, flash+absent" gives a control phone that arrives in its modem configuration and
// an absent flash-mode phone. Words these branches do not know, including an unknown kind, are
// offered to applyLanWord. The parse fails only if that call refuses too, with the whole device
// quoted in *error.
std::optional<std::vector<SimPhoneLayout>> parsePhoneLayouts(std::string_view text,
                                                             std::string* error) {
  std::vector<SimPhoneLayout> phones;
  std::string all = lower(trim(text));
  if (all.empty() || all == "none") return phones;
  std::string_view rest = all;
  while (true) {
    auto comma = rest.find(',');
    std::string_view token = trim(rest.substr(0, comma));
    SimPhoneLayout layout;
    bool first = true;
    std::string_view words = token;
    while (true) {
      auto plus = words.find('+');
      std::string_view word = trim(words.substr(0, plus));
      bool known = true;
      if (first) {
        if (word == "control") {
          layout.kind = SimPhoneKind::Control;
        } else if (word == "bulk") {
          layout.kind = SimPhoneKind::Bulk;
        } else if (word == "flash") {
          layout.kind = SimPhoneKind::Flash;
        } else {
          known = false;
        }
      } else if (word == "flash" && layout.kind != SimPhoneKind::Flash) {
        layout.apFlash = true;
      } else if (word == "absent") {
        layout.present = false;
      } else if (word == "modem") {
        // When several start words appear, the last one wins.
        layout.startAs = SimStartConfig::Modem;
      } else if (word == "msd") {
        layout.startAs = SimStartConfig::MassStorage;
      } else if (word == "mtp") {
        layout.startAs = SimStartConfig::Mtp;
      } else if (word == "composite") {
        layout.startAs = SimStartConfig::Composite;
      } else if (word == "modemport") {
        layout.modemPort = true;
      } else {
        known = false;
      }
      if (!known && !applyLanWord(word, first, layout)) {
        if (error != nullptr) {
          *error = "unknown phone layout \"" + std::string(token) +
                   "\" (use control, bulk or flash, with +flash, +absent, +modem, +msd, +mtp, "
                   "+composite or +modemport)";
        }
        return std::nullopt;
      }
      first = false;
      if (plus == std::string_view::npos) break;
      words = words.substr(plus + 1);
    }
    phones.push_back(layout);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return phones;
}

// Unset variables leave the defaults in place. A phone or tray layout that does not parse, or a
// bad rate, fails the whole call, with *error set when error is non-null.
std::optional<SimulatedDevicesOptions> optionsFromEnvironment(std::string* error) {
  SimulatedDevicesOptions options;
  if (const char* phones = std::getenv("ZENLO_SIM_PHONES")) {
    auto layouts = parsePhoneLayouts(phones, error);
    if (!layouts) return std::nullopt;
    options.phones = std::move(*layouts);
  }
  if (const char* trays = std::getenv("ZENLO_SIM_TRAYS")) {
    auto hid = parseTrayLayouts(trays, error);
    if (!hid) return std::nullopt;
    options.hid = std::move(*hid);
  }
  // An empty state variable counts as unset.
  if (const char* state = std::getenv("ZENLO_SIM_STATE"); state != nullptr && *state != '\0') {
    options.stateDir = state;
  }
  if (const char* rate = std::getenv("ZENLO_SIM_DATALOG_RATE"); rate != nullptr && *rate != '\0') {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(rate, &end, 10);
    // strtoull wraps a leading minus instead of refusing it, so '-' is refused here. Trailing
    // characters and zero are refused too, so "2k" and "0" both fail.
    if (*end != '\0' || value == 0 || rate[0] == '-') {
      if (error) *error = std::string("ZENLO_SIM_DATALOG_RATE is not a byte rate: ") + rate;
      return std::nullopt;
    }
    options.datalogBytesPerSecond = static_cast<std::size_t>(value);
  }
  // The address of this static locates the library that holds this code, and that library's folder
  // becomes tciDir.
  static const int anchor = 0;
  options.tciDir = dynlib::folderOf(&anchor);
  return options;
}

// ---------------------------------------------------------------------------

namespace {

enum class Role {
  TestControl, TestBulk, McuLog, DspLog, ApFlash, Flash,
  // interfaces of the configurations a phone arrives in, and its modem
  Modem, Disk, Mtp, Idle
};

// number goes into interface replies as 0 when absent. bulk is reported in those replies. text
// answers configuration descriptor requests. classGuid is the class the interface is listed under.
struct SimInterface {
  Role role = Role::TestControl;
  std::optional<uint8_t> number;  // none for a phone in flash mode
  std::string text;
  bool bulk = false;
  dv::InterfaceInfo info;
  std::string classGuid = std::string(dv::classes::Phone);
};

// One plugging-in of a phone, from arrival to removal. A handle belongs to
// the attachment it was opened on, so once the phone has left, the handle
// stays dead even when the phone comes back.
struct Attachment {
  // since anchors datalog production, so each plug-in starts its datalog stream from zero.
  explicit Attachment(PhoneModel& phone) : control(phone), bulk(phone), since(Clock::now()) {}

  // One request in progress. owner is the handle that sent it, and stop interrupts that request's
  // waits.
  struct Pending {
    const void* owner = nullptr;
    std::stop_source stop;
    bool cancelled = false;
  };

  // Registers a request; nullopt once the phone has left.
  std::optional<std::pair<uint64_t, std::stop_token>> begin(const void* owner) {
    std::lock_guard lock(mutex);
    if (isGone) return std::nullopt;
    // Ids start at 1 and only grow, so within one attachment an id names one request.
    uint64_t id = ++lastId;
    auto& p = pending[id];
    p.owner = owner;
    return std::make_pair(id, p.stop.get_token());
  }

  // Why a request that waited got nothing.
  dv::IoResult unanswered(uint64_t id) {
    // Departure takes precedence over cancellation, and cancellation over timeout. It must run
    // before end() erases the id, or a cancelled request reads as timed out.
    std::lock_guard lock(mutex);
    if (isGone) return gone();
    auto it = pending.find(id);
    if (it != pending.end() && it->second.cancelled) return failed(dv::syserr::OperationAborted);
    return timedOut();
  }

  // The notify lets a cancel() waiting on this owner's requests finish.
  void end(uint64_t id) {
    {
      std::lock_guard lock(mutex);
      pending.erase(id);
    }
    ended.notify_all();
  }

  // Marks and stops every request of one handle, then waits until they have all called end(). A
  // handle's own request must not call it, or it would wait for itself.
  void cancel(const void* owner) {
    std::unique_lock lock(mutex);
    for (auto& [id, p] : pending) {
      if (p.owner == owner) {
        p.cancelled = true;
        p.stop.request_stop();
      }
    }
    ended.wait(lock, [&] {
      return std::none_of(pending.begin(), pending.end(),
                          [&](const auto& e) { return e.second.owner == owner; });
    });
  }

  // Afterwards begin() refuses, and every pending wait is stopped, so those requests end as gone.
  void leave() {
    {
      std::lock_guard lock(mutex);
      isGone = true;
      for (auto& [id, p] : pending) p.stop.request_stop();
    }
    changed.notify_all();
  }

  std::size_t outstanding() const {
    std::lock_guard lock(mutex);
    return pending.size();
  }

  UsbControlInterface control;
  UsbBulkInterface bulk;
  const Clock::time_point since;
  std::shared_ptr<SimModemLine> modem;  // while a modem interface shows

  mutable std::mutex mutex;
  std::condition_variable_any changed;  // datalog and flash waits
  std::condition_variable_any ended;    // a request ended
  bool isGone = false;
  uint64_t lastId = 0;
  std::map<uint64_t, Pending> pending;
  std::size_t delivered[2] = {0, 0};  // datalog bytes taken: MCU, DSP
};

// Lives as long as the backend. interfaces and startInterfaces are filled once in Impl's
// constructor and not changed after, so handles may refer into them. attachment is guarded by
// mutex, while the atomics are used without it.
struct SimPhone {
  SimPhoneLayout layout;
  std::unique_ptr<PhoneModel> model;
  std::vector<SimInterface> interfaces;
  std::string product;
  std::string serial;

  // The configuration the phone arrives in (empty: its test one), and
  // whether it shows that one now.
  std::vector<SimInterface> startInterfaces;
  // True while the phone shows startInterfaces. detach() sets it again for the next plug-in, and a
  // switch clears it.
  std::atomic<bool> inStart{false};
  std::atomic<std::size_t> switchCount{0};

  mutable std::mutex mutex;
  std::shared_ptr<Attachment> attachment;  // none while unplugged
  // Holds the configuration number last set by the vendor control request.
  std::atomic<uint16_t> configuration{0};
  std::atomic<std::size_t> flashBytes{0};

  const std::vector<SimInterface>& showing() const {
    return inStart ? startInterfaces : interfaces;
  }

  std::shared_ptr<Attachment> current() const {
    std::lock_guard lock(mutex);
    return attachment;
  }
  // An interface without a number matches 0.
  const SimInterface* byNumber(uint8_t number) const {
    for (const auto& i : showing()) {
      if (i.number.value_or(0) == number) return &i;
    }
    return nullptr;
  }
};

}  // namespace

struct SimulatedDevices::Impl {
  explicit Impl(SimulatedDevicesOptions o) : options(std::move(o)) {
    // A zero rate becomes 1, so the datalog's division by the rate stays defined.
    if (options.vendorId == 0) options.vendorId = dv::kDefaultPhoneVendorId;
    if (options.datalogBytesPerSecond == 0) options.datalogBytesPerSecond = 1;
    // The counter is shared by all phones, so every interface gets its own driver index.
    unsigned driver = 0;
    lan = std::make_unique<LanAdapters>(options.vendorId, options.datalogBytesPerSecond);
    for (std::size_t i = 0; i < options.phones.size(); ++i) {
      auto phone = std::make_unique<SimPhone>();
      phone->layout = options.phones[i];
      PhoneConfig config;
      config.tciDir = options.tciDir;
      // The first phone uses the state folder itself and the others use subfolders. Three phones
      // use dir, dir/phone2 and dir/phone3.
      if (!options.stateDir.empty()) {
        config.stateDir =
            i == 0 ? options.stateDir : options.stateDir / ("phone" + std::to_string(i + 1));
      }
      phone->model = std::make_unique<PhoneModel>(config);
      // LAN phones go to the adapters and get no USB interfaces. Other phones take port i+1, so
      // the first phone is on port 1.
      if (phone->layout.kind == SimPhoneKind::Lan) {
        lan->add(i, phone->layout, *phone->model);
      } else {
        describe(*phone, static_cast<uint8_t>(i + 1), driver);
      }
      phones.push_back(std::move(phone));
    }
    if (options.hid.hidSide) trays = std::make_shared<SimRfTrays>(options.hid.devices);
    // The worker starts before the first attach, so timers from an initial modem line are served.
    // attach(i, false) queues no events for phones present at start.
    worker = std::jthread([this](std::stop_token stop) { run(stop); });
    for (std::size_t i = 0; i < phones.size(); ++i) {
      if (phones[i]->layout.present) attach(i, false);
    }
  }

  // Modems hang up first. The worker then stops, so no event or timer runs during teardown. Last,
  // each attachment leaves, which ends any waiting request as gone.
  ~Impl() {
    for (auto& phone : phones) {
      if (auto att = phone->current(); att && att->modem) att->modem->hangUp();
    }
    worker.request_stop();
    if (worker.joinable()) worker.join();
    for (auto& phone : phones) {
      if (auto att = phone->current()) att->leave();
    }
  }

  // Port 3 gives serial "SIM0003". Interface numbers are MCU log 0, DSP log 1, test bulk 3, AP
  // flash 4 and test control 8. A flash-mode phone shows only one unnumbered flash interface. The
  // modem port, when wanted, comes before these in the test interfaces.
  void describe(SimPhone& phone, uint8_t port, unsigned& driver) {
    bool flashMode = phone.layout.kind == SimPhoneKind::Flash;
    uint16_t pid = flashMode ? kSimFlashProductId : kSimProductId;
    phone.product = std::string(flashMode ? simtext::FlashProduct : simtext::Product);
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%04u", static_cast<unsigned>(port));
    phone.serial = serial;
    auto add = [&](Role role, std::optional<uint8_t> number, std::string_view text, bool bulk) {
      SimInterface i;
      i.role = role;
      i.number = number;
      i.text = std::string(text);
      i.bulk = bulk;
      const uint8_t ports[] = {port};
      i.info.path =
          dv::interfacePath(options.vendorId, pid, number, dv::instanceId(kSimBus, ports, number));
      dv::PropertySource source;
      source.vendorId = options.vendorId;
      source.productId = pid;
      source.revision = 0x0100;
      source.interfaceNumber = number;
      source.bus = kSimBus;
      source.ports = ports;
      source.manufacturer = std::string(simtext::Manufacturer);
      source.description = i.text;
      source.driverIndex = driver++;
      i.info.properties = dv::deviceProperties(source);
      phone.interfaces.push_back(std::move(i));
    };
    for (const ConfigInterface& c : startConfiguration(phone.layout.startAs)) {
      phone.startInterfaces.push_back(configInterface(c, port, phone.serial, driver));
    }
    // A phone with no start configuration shows its test interfaces from the first plug-in.
    phone.inStart = !phone.startInterfaces.empty();
    if (phone.layout.modemPort) {
      phone.interfaces.push_back(configInterface(modemPortInterface(), port, phone.serial, driver));
    }
    if (flashMode) {
      add(Role::Flash, std::nullopt, simtext::FlashInterface, true);
      return;
    }
    add(Role::McuLog, uint8_t{0}, simtext::McuLogger, true);
    add(Role::DspLog, uint8_t{1}, simtext::DspLogger, true);
    if (phone.layout.kind == SimPhoneKind::Bulk) {
      add(Role::TestBulk, uint8_t{3}, simtext::TestCommand, true);
    }
    if (phone.layout.apFlash) add(Role::ApFlash, uint8_t{4}, simtext::ApFlash, true);
    if (phone.layout.kind == SimPhoneKind::Control) {
      add(Role::TestControl, uint8_t{8}, simtext::TestCommand, false);
    }
  }

  SimInterface configInterface(const ConfigInterface& c, uint8_t port, const std::string& serial,
                               unsigned& driver) {
    SimInterface i;
    // Configuration roles other than modem, disk and MTP become Idle.
    i.role = c.role == ConfigRole::Modem ? Role::Modem
             : c.role == ConfigRole::Disk ? Role::Disk
             : c.role == ConfigRole::Mtp  ? Role::Mtp
                                          : Role::Idle;
    i.number = c.number;
    i.text = c.text;
    i.classGuid = c.classGuid;
    i.info.path = configInterfacePath(c, options.vendorId, kSimBus, port, serial);
    const uint8_t ports[] = {port};
    dv::PropertySource source;
    source.vendorId = options.vendorId;
    source.productId = c.productId;
    source.revision = 0x0100;
    source.interfaceNumber = c.number;
    source.bus = kSimBus;
    source.ports = ports;
    source.manufacturer = std::string(simtext::Manufacturer);
    source.description = c.text;
    source.driverIndex = driver++;
    i.info.properties = dv::deviceProperties(source);
    return i;
  }

  // --- plugging ------------------------------------------------------------

  bool attach(std::size_t index, bool announce) {
    // Returns false when the phone is already attached. The modem line is made only if the
    // interfaces showing now include a modem. If it cannot be made, the phone attaches without
    // one, and its callback asks for a switch away from the modem configuration.
    SimPhone& phone = *phones[index];
    {
      std::lock_guard lock(phone.mutex);
      if (phone.attachment) return false;
      phone.attachment = std::make_shared<Attachment>(*phone.model);
      const auto& shown = phone.showing();
      if (std::any_of(shown.begin(), shown.end(),
                      [](const SimInterface& i) { return i.role == Role::Modem; })) {
        try {
          phone.attachment->modem = std::make_shared<SimModemLine>(
              *phone.model, [this, index] { requestSwitch(index, SimStartConfig::Modem); });
        } catch (const std::exception& e) {
          std::fprintf(stderr, "simulated devices: no modem line: %s\n", e.what());
        }
      }
    }
    // A LAN failure undoes the attachment and rethrows, so the phone stays unplugged.
    if (lan->owns(index)) {
      try {
        lan->attach(index);
      } catch (...) {
        std::lock_guard lock(phone.mutex);
        phone.attachment.reset();
        throw;
      }
      if (announce) queueLanEvent(index, dv::DeviceEvent::Kind::Arrival);
    }
    if (announce) queueEvents(phone, dv::DeviceEvent::Kind::Arrival);
    return true;
  }

  // A switch the phone was asked for in the configuration it arrived in:
  // shortly after, it leaves and comes back in its test configuration.
  void requestSwitch(std::size_t index, SimStartConfig from) {
    // Ignored unless the phone still shows the start configuration the request came from. The
    // timer checks again, since the phone may have left or switched during the delay. inStart is
    // cleared only after detach(), which would set it again, so the phone comes back with its test
    // interfaces.
    SimPhone& phone = *phones[index];
    if (!phone.inStart || phone.layout.startAs != from) return;
    after(options.removalDelay, [this, index, from] {
      SimPhone& p = *phones[index];
      if (!p.inStart || p.layout.startAs != from || !detach(index)) return;
      p.inStart = false;
      ++p.switchCount;
      attach(index, true);
    });
  }

  bool detach(std::size_t index) {
    SimPhone& phone = *phones[index];
    std::shared_ptr<Attachment> att;
    {
      std::lock_guard lock(phone.mutex);
      // Moving the attachment out under the lock means a second detach finds none and returns
      // false.
      att = std::move(phone.attachment);
      phone.attachment.reset();
    }
    if (!att) return false;
    if (att->modem) att->modem->hangUp();
    att->leave();
    // Queued before inStart is reset, so the removal events name the interfaces that were showing.
    queueEvents(phone, dv::DeviceEvent::Kind::Removal);
    if (lan->owns(index)) {
      lan->detach(index);
      queueLanEvent(index, dv::DeviceEvent::Kind::Removal);
    }
    // Plugged in again, a phone shows the configuration it arrives in.
    phone.inStart = !phone.startInterfaces.empty();
    return true;
  }

  // --- events and timed actions, on the backend's own thread -----------------

  void queueEvents(const SimPhone& phone, dv::DeviceEvent::Kind kind) {
    {
      // queued counts every event, and waitForEvents() compares it with delivered.
      std::lock_guard lock(workMutex);
      for (const auto& i : phone.showing()) {
        dv::DeviceEvent ev;
        ev.kind = kind;
        ev.classGuid = i.classGuid;
        ev.path = i.info.path;
        events.push_back(std::move(ev));
        ++queued;
      }
    }
    work.notify_all();
  }

  // A USB LAN phone comes and goes as its network adapter.
  void queueLanEvent(std::size_t index, dv::DeviceEvent::Kind kind) {
    auto adapter = lan->adapterOf(index);
    // Nothing is queued when the phone has no adapter.
    if (!adapter) return;
    {
      std::lock_guard lock(workMutex);
      events.push_back(dv::DeviceEvent{kind, std::string(dv::classes::Network), adapter->path});
      ++queued;
    }
    work.notify_all();
  }

  void after(std::chrono::milliseconds delay, std::function<void()> action) {
    {
      std::lock_guard lock(workMutex);
      timers.emplace(Clock::now() + delay, std::move(action));
      // The version change wakes a sleeping worker, so it recomputes its wake time when the new
      // timer is due earlier.
      ++timerVersion;
    }
    work.notify_all();
  }

  // Events go before due timers. Both run with workMutex released, so listeners and actions may
  // queue more events or timers. Otherwise the worker sleeps until an event is queued, a timer is
  // added, the earliest timer falls due, or stop is requested.
  void run(std::stop_token stop) {
    std::unique_lock lock(workMutex);
    while (!stop.stop_requested()) {
      if (!events.empty()) {
        dv::DeviceEvent ev = std::move(events.front());
        events.pop_front();
        lock.unlock();
        listeners->deliver(ev);
        lock.lock();
        ++delivered;
        deliveredChanged.notify_all();
        continue;
      }
      if (!timers.empty() && timers.begin()->first <= Clock::now()) {
        auto action = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        lock.unlock();
        action();
        lock.lock();
        continue;
      }
      uint64_t seen = timerVersion;
      auto wake = [&] { return !events.empty() || timerVersion != seen; };
      if (timers.empty()) {
        work.wait(lock, stop, wake);
      } else {
        work.wait_until(lock, stop, timers.begin()->first, wake);
      }
    }
  }

  // Waits until every event queued before the call has been delivered; with queued 5 and delivered
  // 3 it waits for two more deliveries. It also stops waiting once the worker is no longer
  // joinable.
  void waitForEvents() {
    std::unique_lock lock(workMutex);
    uint64_t target = queued;
    deliveredChanged.wait(lock, [&] { return delivered >= target || !worker.joinable(); });
  }

  SimulatedDevicesOptions options;
  std::vector<std::unique_ptr<SimPhone>> phones;
  std::shared_ptr<dv::ListenerSlot> listeners = std::make_shared<dv::ListenerSlot>();

  std::mutex workMutex;
  std::condition_variable_any work;
  std::condition_variable_any deliveredChanged;
  std::deque<dv::DeviceEvent> events;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  uint64_t timerVersion = 0;
  uint64_t queued = 0;
  uint64_t delivered = 0;
  std::unique_ptr<LanAdapters> lan;  // before the phones it serves end
  std::shared_ptr<SimRfTrays> trays;
  std::atomic<std::size_t> openHandles{0};
  std::jthread worker;  // last: stopped first
};

// ---------------------------------------------------------------------------

namespace {

// Serves requests on one interface of one attachment. After the phone leaves, every request fails
// as gone, even if the phone comes back. impl_ keeps Impl alive for the handle's lifetime.
class SimHandle final : public dv::DeviceHandle {
 public:
  SimHandle(std::shared_ptr<SimulatedDevices::Impl> impl, std::size_t phoneIndex,
            const SimInterface& iface, std::shared_ptr<Attachment> att)
      : impl_(std::move(impl)),
        phoneIndex_(phoneIndex),
        phone_(*impl_->phones[phoneIndex]),
        iface_(iface),
        att_(std::move(att)) {
    ++impl_->openHandles;
  }

  ~SimHandle() override {
    // Stops this handle's requests and waits for them before the handle goes.
    att_->cancel(this);
    --impl_->openHandles;
  }

  dv::IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                       std::chrono::milliseconds timeout) override {
    auto begun = att_->begin(this);
    if (!begun) return gone();
    auto [id, stop] = *begun;
    // A negative timeout counts as zero.
    dv::IoResult result = serve(code, in, out, std::max(timeout, 0ms), id, stop);
    att_->end(id);
    return result;
  }

  void cancel() override { att_->cancel(this); }

 private:
  dv::IoResult serve(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                     std::chrono::milliseconds timeout, uint64_t id, std::stop_token stop) {
    using Kind = dv::PlannedRequest::Kind;
    // SCSI pass-through is answered before the request is planned.
    if (code == dv::requests::ScsiPassThrough) return passThrough(in);
    dv::PlannedRequest plan = dv::planRequest(code, in, out.size());
    switch (plan.kind) {
      case Kind::Rejected:
        return failed(plan.error);
      case Kind::ConfigurationSwitch:
        // Taken by every interface; only an MTP phone switches on it.
        if (iface_.role == Role::Mtp) impl_->requestSwitch(phoneIndex_, SimStartConfig::Mtp);
        return ok(0);
      case Kind::InterfaceInfo:
        return ok(dv::writeInterfaceReply(out, iface_.bulk, iface_.number.value_or(0)));
      case Kind::Descriptor:
        return descriptor(plan.descriptor, out);
      case Kind::Control:
        return control(plan.control, out);
      case Kind::BulkWrite:
        return bulkWrite(plan.payload);
      case Kind::BulkRead:
        return bulkRead(plan.readLength, out, timeout, id, stop);
    }
    return failed(dv::syserr::InvalidFunction);
  }

  // Type 1 is the device, type 2 the configuration, and type 3 a string by index 0 to 3. Anything
  // else stalls.
  dv::IoResult descriptor(const dv::DescriptorRequest& d, std::span<uint8_t> out) {
    switch (d.type) {
      case 1:  // device: its product text
        return ok(dv::writeTextReply(out, phone_.product));
      case 2:  // configuration: the text of the interface it is asked on
        return ok(dv::writeTextReply(out, iface_.text));
      case 3:
        switch (d.index) {
          case 0:
            return ok(dv::writeTextReply(out, "\xD0\x89"));  // language 0409
          case 1:
            return ok(dv::writeTextReply(out, simtext::Manufacturer));
          case 2:
            return ok(dv::writeTextReply(out, phone_.product));
          case 3:
            return ok(dv::writeTextReply(out, phone_.serial));
          default:
            return stalled();
        }
      default:
        return stalled();
    }
  }

  // A control transfer reaches the device; the set-up packet's wIndex picks
  // the interface, whichever interface's handle carried it.
  dv::IoResult control(const dv::ControlRequest& c, std::span<uint8_t> out) {
    const dv::SetupPacket& s = c.setup;
    if (s.requestType == 0x40 && s.request == 0x01) {
      // The maker's request that moves the phone to another configuration;
      // the configuration's number rides in wIndex.
      phone_.configuration = s.index;
      // The number is stored either way. The switch acts only on a phone that started in the
      // composite configuration and still shows it.
      if (s.index == kTestConfiguration) {
        impl_->requestSwitch(phoneIndex_, SimStartConfig::Composite);
      }
      return ok(dv::writeReplyHeader(out, 0) ? dv::kReplyHeaderSize : 0);
    }
    // The low byte of wIndex must name the test control interface among those showing now.
    if (!s.toInterface()) return stalled();
    const SimInterface* target = phone_.byNumber(static_cast<uint8_t>(s.index & 0xFF));
    if (target == nullptr || target->role != Role::TestControl) return stalled();
    // With the remove fault set, an OUT request 0x02 is swallowed with a plain success reply.
    if (!s.isIn() && s.request == 0x02 && takeRemoveFault()) {
      return ok(dv::writeReplyHeader(out, 0) ? dv::kReplyHeaderSize : 0);
    }
    auto setup = dv::encodeSetup(s);
    UsbControlInterface::Result r = att_->control.control(setup, c.out);
    if (r.stalled) return stalled();
    // An OUT transfer is answered with the header alone.
    if (!s.isIn()) return ok(dv::writeReplyHeader(out, 0) ? dv::kReplyHeaderSize : 0);
    return reply(out, r.in);
  }

  dv::IoResult bulkWrite(std::span<const uint8_t> payload) {
    switch (iface_.role) {
      case Role::TestBulk:
        // A frame swallowed by the remove fault never reaches the model, but the write still
        // reports success.
        if (!takeRemoveFault()) att_->bulk.write(payload);
        return ok(0);
      case Role::ApFlash:
      case Role::Flash:
        phone_.flashBytes += payload.size();
        return ok(0);
      case Role::McuLog:
      case Role::DspLog:
        return ok(0);  // the datalog interfaces take commands and ignore them
      case Role::TestControl:
      case Role::Modem:
      case Role::Disk:
      case Role::Mtp:
      case Role::Idle:
        break;
    }
    return failed(dv::syserr::InvalidFunction);
  }

  // SCSI pass-through reaches a phone's disk; the one request it knows is
  // the switch to the test configuration.
  dv::IoResult passThrough(std::span<const uint8_t> in) {
    if (iface_.role != Role::Disk) return failed(dv::syserr::InvalidFunction);
    if (!isMassStorageSwitch(in)) return failed(dv::syserr::InvalidParameter);
    impl_->requestSwitch(phoneIndex_, SimStartConfig::MassStorage);
    return ok(0);
  }

  dv::IoResult bulkRead(std::size_t wanted, std::span<uint8_t> out,
                        std::chrono::milliseconds timeout, uint64_t id, std::stop_token stop) {
    // The control interface serves no bulk reads. A zero-length read gets the header at once.
    if (iface_.role == Role::TestControl) return failed(dv::syserr::InvalidFunction);
    if (wanted == 0) return reply(out, {});
    auto deadline = Clock::now() + timeout;
    switch (iface_.role) {
      case Role::TestBulk: {
        // An empty result falls through to unanswered(), which chooses gone, aborted or timed out.
        Bytes data = att_->bulk.read(wanted, timeout, stop);
        if (!data.empty()) return reply(out, data);
        break;
      }
      case Role::McuLog:
      case Role::DspLog:
        if (auto r = datalog(wanted, out, deadline, stop)) return *r;
        break;
      default: {
        // Flash interfaces have nothing to say.
        std::unique_lock lock(att_->mutex);
        // The predicate is always false, so this wait ends only at the deadline or when cancel or
        // departure stops the request.
        att_->changed.wait_until(lock, stop, deadline, [] { return false; });
        break;
      }
    }
    return att_->unanswered(id);
  }

  // The datalog streams at the configured rate from the phone's arrival on;
  // a read waits for a useful amount (512 bytes, or less when fewer are
  // wanted) and takes what has been produced.
  std::optional<dv::IoResult> datalog(std::size_t wanted, std::span<uint8_t> out,
                                      Clock::time_point deadline, std::stop_token stop) {
    // Returns nullopt on deadline or stop, and the caller then asks unanswered() why.
    const bool mcu = iface_.role == Role::McuLog;
    const double rate = static_cast<double>(impl_->options.datalogBytesPerSecond);
    const std::size_t need = std::min<std::size_t>(wanted, 512);
    std::unique_lock lock(att_->mutex);
    // Each channel has its own counter, kept per attachment.
    std::size_t& delivered = att_->delivered[mcu ? 0 : 1];
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      double seconds = std::chrono::duration<double>(now - att_->since).count();
      auto produced = static_cast<std::size_t>(seconds * rate);
      std::size_t available = produced > delivered ? produced - delivered : 0;
      // At 1000 bytes per second, a 4096-byte read needs 512. At 0.3 s only 300 bytes were
      // produced, so it sleeps until since + 0.512 s and then takes 512. At 2 s the next read
      // finds 1488 available and takes them all.
      if (available >= need) {
        std::size_t n = std::min(wanted, available);
        delivered += n;
        Bytes data = phone_.model->datalog(mcu ? DatalogChannel::Mcu : DatalogChannel::Dsp).next(n);
        lock.unlock();
        return reply(out, data);
      }
      if (now >= deadline) break;
      // ready is when delivered + need bytes will have been produced.
      auto ready = att_->since +
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(delivered + need) / rate));
      att_->changed.wait_until(lock, stop, std::min(ready, deadline), [] { return false; });
    }
    return std::nullopt;
  }

  // The "remove" fault: the phone takes the frame, never answers it, and is
  // pulled out shortly after, while the caller waits for the reply.
  bool takeRemoveFault() {
    // One-shot: the flag is cleared before the removal is scheduled, so each setting swallows one
    // frame. Returns true when the caller must drop the frame.
    FaultPlan& plan = phone_.model->faults();
    FaultSettings settings = plan.current();
    if (!settings.removeDevice) return false;
    settings.removeDevice = false;
    plan.set(settings);
    SimulatedDevices::Impl* impl = impl_.get();
    std::size_t index = phoneIndex_;
    // detach runs on the worker after removalDelay, while the caller's read may still be waiting.
    impl->after(impl->options.removalDelay, [impl, index] { impl->detach(index); });
    return true;
  }

  std::shared_ptr<SimulatedDevices::Impl> impl_;
  std::size_t phoneIndex_;
  SimPhone& phone_;
  const SimInterface& iface_;
  std::shared_ptr<Attachment> att_;
};

}  // namespace

SimulatedDevices::SimulatedDevices(SimulatedDevicesOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

SimulatedDevices::~SimulatedDevices() = default;

std::optional<dv::InterfaceInfo> SimulatedDevices::interfaceAt(std::string_view classGuid,
                                                               std::size_t n) {
  // LAN adapters are searched first. Then come the matching interfaces of attached phones, counted
  // across phones in order. With two attached phones showing one interface of the class each, n of
  // 0 and 1 return them and 2 gives nullopt.
  if (auto adapter = impl_->lan->interfaceAt(lower(classGuid), n)) return adapter;
  const std::string wanted = lower(classGuid);
  for (const auto& phone : impl_->phones) {
    auto att = phone->current();
    if (!att) continue;
    for (const auto& iface : phone->showing()) {
      if (iface.classGuid != wanted) continue;
      if (n-- > 0) continue;
      dv::InterfaceInfo info = iface.info;
      // A modem names the terminal that carries it.
      if (iface.role == Role::Modem) info.properties[1] = att->modem ? att->modem->devicePath() : "";
      return info;
    }
  }
  return std::nullopt;
}

std::unique_ptr<dv::DeviceHandle> SimulatedDevices::open(std::string_view path,
                                                         uint32_t* systemError) {
  // LAN hubs are tried first. Only attached phones match, and the handle is bound to their current
  // attachment.
  std::string wanted = lower(path);
  if (auto hub = impl_->lan->open(wanted)) return hub;
  for (std::size_t p = 0; p < impl_->phones.size(); ++p) {
    SimPhone& phone = *impl_->phones[p];
    auto att = phone.current();
    if (!att) continue;
    for (const auto& iface : phone.showing()) {
      if (iface.info.path == wanted) return std::make_unique<SimHandle>(impl_, p, iface, att);
    }
  }
  if (systemError != nullptr) *systemError = dv::syserr::FileNotFound;
  return nullptr;
}

std::unique_ptr<dv::DeviceBackend::Subscription> SimulatedDevices::subscribe(Listener listener) {
  return impl_->listeners->subscribe(std::move(listener));
}

// Null when the HID side was turned off.
std::shared_ptr<dv::HidSide> SimulatedDevices::hid() { return impl_->trays; }

std::shared_ptr<SimRfTrays> SimulatedDevices::trays() const { return impl_->trays; }

std::size_t SimulatedDevices::phoneCount() const { return impl_->phones.size(); }

const SimPhoneLayout& SimulatedDevices::layout(std::size_t phone) const {
  return impl_->phones.at(phone)->layout;
}

bool SimulatedDevices::arrive(std::size_t phone) {
  // False for an unknown index or a phone already plugged in. Events are announced.
  return phone < impl_->phones.size() && impl_->attach(phone, true);
}

bool SimulatedDevices::leave(std::size_t phone) {
  return phone < impl_->phones.size() && impl_->detach(phone);
}

bool SimulatedDevices::present(std::size_t phone) const {
  return phone < impl_->phones.size() && impl_->phones[phone]->current() != nullptr;
}

PhoneModel& SimulatedDevices::phone(std::size_t phone) { return *impl_->phones.at(phone)->model; }

// Gives the test interfaces whether attached or not, never the start ones, plus the LAN adapter if
// any.
std::vector<dv::InterfaceInfo> SimulatedDevices::interfacesOf(std::size_t phone) const {
  std::vector<dv::InterfaceInfo> infos;
  for (const auto& i : impl_->phones.at(phone)->interfaces) infos.push_back(i.info);
  if (auto adapter = impl_->lan->adapterOf(phone)) infos.push_back(*adapter);
  return infos;
}

std::size_t SimulatedDevices::openHandles() const { return impl_->openHandles.load(); }

std::size_t SimulatedDevices::outstandingRequests() const {
  std::size_t n = 0;
  for (const auto& phone : impl_->phones) {
    if (auto att = phone->current()) n += att->outstanding();
  }
  return n;
}

std::size_t SimulatedDevices::statusPolls(std::size_t phone) const {
  auto att = impl_->phones.at(phone)->current();
  return att ? att->control.statusPolls() : 0;
}

uint16_t SimulatedDevices::configuration(std::size_t phone) const {
  return impl_->phones.at(phone)->configuration;
}

std::size_t SimulatedDevices::flashBytesWritten(std::size_t phone) const {
  return impl_->phones.at(phone)->flashBytes;
}

bool SimulatedDevices::inTestConfiguration(std::size_t phone) const {
  return !impl_->phones.at(phone)->inStart;
}

std::size_t SimulatedDevices::switches(std::size_t phone) const {
  return impl_->phones.at(phone)->switchCount;
}

void SimulatedDevices::waitForEvents() const { impl_->waitForEvents(); }

// ---------------------------------------------------------------------------
// The backend the C entry made last. Kept in objects that are never
// destroyed, so that a backend outliving the statics at exit finds them.

namespace {

// Both objects are allocated and never freed.
std::mutex& latestMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::weak_ptr<SimulatedDevices>& latest() {
  static auto* w = new std::weak_ptr<SimulatedDevices>;
  return *w;
}

// The backend the C entry hands out, and the world it shows: the phones,
// the state folder and the vendor id it was made for. Unlike the objects
// above it ends with the process's statics, so that the phones it holds
// stop their threads at exit.
struct Handed {
  std::string world;
  std::shared_ptr<SimulatedDevices> backend;
};

std::mutex& handedMutex() {
  static auto* m = new std::mutex;
  return *m;
}

Handed& handedBackend() {
  static Handed handed;
  return handed;
}

// Builds the vendor id, then one line per variable: "=" and the value when set, "-" when unset, so
// an empty variable differs from an unset one. Vendor 4660 with only ZENLO_SIM_PHONES=control
// gives "4660\n=control\n-\n-\n-".
std::string worldWanted(uint16_t vendorId) {
  std::string world = std::to_string(vendorId);
  for (const char* name :
       {"ZENLO_SIM_PHONES", "ZENLO_SIM_STATE", "ZENLO_SIM_TRAYS", "ZENLO_SIM_DATALOG_RATE"}) {
    const char* value = std::getenv(name);
    world += value != nullptr ? std::string("\n=") + value : std::string("\n-");
  }
  return world;
}

// Returns -1 for no backend, an out-of-range phone or an exception, and otherwise f's result.
template <typename F>
int onPhone(int phone, F f) {
  try {
    auto sim = latestSimulatedDevices();
    if (!sim || phone < 0 || static_cast<std::size_t>(phone) >= sim->phoneCount()) return -1;
    return f(*sim, static_cast<std::size_t>(phone));
  } catch (...) {
    return -1;
  }
}

}  // namespace

// Null once the handed-out backend has been destroyed.
std::shared_ptr<SimulatedDevices> latestSimulatedDevices() {
  std::lock_guard lock(latestMutex());
  return latest().lock();
}

}  // namespace corvel::sim

// While the world is unchanged, each call returns a new heap shared_ptr to the same backend, owned
// by the caller. On failure it prints to stderr and returns null.
extern "C" std::shared_ptr<corvel::devices::DeviceBackend>* CorvelSimulatedBackend(
    uint16_t vendorId) {
  using namespace corvel::sim;
  try {
    std::lock_guard lock(handedMutex());
    Handed& handed = handedBackend();
    const std::string world = worldWanted(vendorId);
    if (!handed.backend || handed.world != world) {
      // The old phones leave (and free their addresses) before the new
      // arrive.
      handed = Handed{};
      std::string error;
      auto options = optionsFromEnvironment(&error);
      if (!options) {
        std::fprintf(stderr, "simulated devices: %s\n", error.c_str());
        return nullptr;
      }
      // The vendor id of the call overrides the default.
      options->vendorId = vendorId;
      auto made = std::make_shared<SimulatedDevices>(std::move(*options));
      {
        std::lock_guard latestLock(latestMutex());
        // latest is replaced only after a backend was made, so test hooks move to it at once.
        latest() = made;
      }
      handed = Handed{world, std::move(made)};
    }
    return new std::shared_ptr<corvel::devices::DeviceBackend>(handed.backend);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simulated devices: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "simulated devices: cannot be made\n");
  }
  return nullptr;
}

namespace {

// A count of the latest simulated backend; -1 without one.
template <typename F>
int countOfLatest(F count) {
  // Returns -1 when there is no backend or the count throws.
  try {
    auto sim = corvel::sim::latestSimulatedDevices();
    return sim ? static_cast<int>(count(*sim)) : -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" int CorvelSimPhoneCount() {
  return countOfLatest([](const corvel::sim::SimulatedDevices& sim) { return sim.phoneCount(); });
}

extern "C" int CorvelSimOpenHandles() {
  return countOfLatest([](const corvel::sim::SimulatedDevices& sim) { return sim.openHandles(); });
}

extern "C" int CorvelSimOutstandingRequests() {
  return countOfLatest(
      [](const corvel::sim::SimulatedDevices& sim) { return sim.outstandingRequests(); });
}

extern "C" int CorvelSimPhoneArrive(int phone) {
  return corvel::sim::onPhone(phone, [](corvel::sim::SimulatedDevices& sim, std::size_t p) {
    return sim.arrive(p) ? 0 : 1;
  });
}

extern "C" int CorvelSimPhoneLeave(int phone) {
  return corvel::sim::onPhone(phone, [](corvel::sim::SimulatedDevices& sim, std::size_t p) {
    return sim.leave(p) ? 0 : 1;
  });
}

extern "C" int CorvelSimPhoneCommands(int phone) {
  return corvel::sim::onPhone(phone, [](corvel::sim::SimulatedDevices& sim, std::size_t p) {
    // The mask keeps the low 31 bits, so the result stays non-negative. A count of 2^31 + 5 gives
    // 5.
    return static_cast<int>(sim.phone(p).commandsExecuted() & 0x7FFFFFFF);
  });
}

extern "C" int CorvelSimPhoneFault(int phone, const char* fault) {
  // A null name returns -1. "clear" empties the fault plan, and other names go to apply(), which
  // returns -1 for a name it refuses.
  if (fault == nullptr) return -1;
  return corvel::sim::onPhone(phone, [fault](corvel::sim::SimulatedDevices& sim, std::size_t p) {
    corvel::sim::FaultPlan& plan = sim.phone(p).faults();
    if (std::string_view(fault) == "clear") {
      plan.clear();
      return 0;
    }
    return plan.apply(fault) ? 0 : -1;
  });
}
