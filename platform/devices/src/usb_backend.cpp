// The libusb backend. Requests run as asynchronous transfers so that a
// time-out or cancel() can take them back; one thread per backend runs
// libusb's event handling, another turns hot-plug notices into arrival and
// removal events (libusb forbids device I/O inside its hot-plug callback,
// and the interface texts need some).
#include "corvel/devices/usb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>

#include "corvel/devices/hid.h"
#include "corvel/devices/listener_slot.h"
#include "corvel/devices/wire.h"
#include "corvel/text/ascii.h"

namespace corvel::devices {

std::vector<InterfaceInfo> describeUsbDevice(const UsbDeviceSummary& d, unsigned firstDriverIndex) {
  std::vector<InterfaceInfo> infos;
  const bool composite = std::max<std::size_t>(d.interfaceCount, d.interfaces.size()) > 1;
  unsigned driver = firstDriverIndex;
  for (const auto& iface : d.interfaces) {
    std::optional<uint8_t> number;
    if (composite) number = iface.number;
    InterfaceInfo info;
    info.path = interfacePath(d.vendorId, d.productId, number, instanceId(d.bus, d.ports, number));
    PropertySource source;
    source.vendorId = d.vendorId;
    source.productId = d.productId;
    source.revision = d.revision;
    source.interfaceNumber = number;
    source.bus = d.bus;
    source.ports = d.ports;
    source.manufacturer = d.manufacturer;
    source.description = iface.text.empty() ? d.product : iface.text;
    source.driverIndex = driver++;
    info.properties = deviceProperties(source);
    infos.push_back(std::move(info));
  }
  return infos;
}

namespace {

using namespace std::chrono_literals;

IoResult ok(std::size_t n) { return {IoStatus::Ok, n, 0}; }
IoResult failed(uint32_t error) { return {IoStatus::Failed, 0, error}; }
IoResult gone() { return {IoStatus::Gone, 0, syserr::DeviceNotConnected}; }

struct Endpoints {
  uint8_t bulkIn = 0;
  uint8_t bulkOut = 0;
};

// One device as last seen: what it shows and how to reach it. An entry
// once published is never changed (handles and callers read it without a
// lock): texts read later come in a new entry.
struct DeviceEntry {
  DeviceEntry() = default;
  DeviceEntry(const DeviceEntry& other)
      : device(libusb_ref_device(other.device)),
        key(other.key),
        summary(other.summary),
        endpoints(other.endpoints),
        infos(other.infos),
        textIndex(other.textIndex),
        unread(other.unread),
        firstDriverIndex(other.firstDriverIndex) {}
  DeviceEntry& operator=(const DeviceEntry&) = delete;
  ~DeviceEntry() {
    if (device != nullptr) libusb_unref_device(device);
  }

  bool textsRead() const { return std::find(unread.begin(), unread.end(), true) == unread.end(); }

  libusb_device* device = nullptr;  // referenced
  std::string key;
  UsbDeviceSummary summary;
  std::vector<Endpoints> endpoints;  // beside summary.interfaces
  std::vector<InterfaceInfo> infos;  // beside summary.interfaces
  // The texts' string descriptor numbers (the maker, the product, then each
  // listed interface's), and which of them could not be read yet: a device
  // just plugged in may not answer at once, and its texts are asked for
  // again on a later scan.
  std::vector<uint8_t> textIndex;
  std::vector<bool> unread;
  std::optional<unsigned> firstDriverIndex;  // given when first published
};

// The text with the given place in DeviceEntry::textIndex.
std::string& textAt(UsbDeviceSummary& s, std::size_t place) {
  if (place == 0) return s.manufacturer;
  if (place == 1) return s.product;
  return s.interfaces[place - 2].text;
}

std::string keyOf(libusb_device* dev) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string key = std::to_string(libusb_get_bus_number(dev)) + "-";
  for (int i = 0; i < n; ++i) key += std::to_string(ports[i]) + ".";
  key += "@" + std::to_string(libusb_get_device_address(dev));
  return key;
}

// The open device, shared by every handle on one of its interfaces: one
// process claims an interface once, however many handles use it.
class Connection {
 public:
  explicit Connection(libusb_device_handle* handle) : handle_(handle) {
    libusb_set_auto_detach_kernel_driver(handle_, 1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [iface, count] : claims_) {
      if (count > 0) libusb_release_interface(handle_, iface);
    }
    libusb_close(handle_);
  }
  libusb_device_handle* handle() const { return handle_; }

  bool claim(uint8_t iface) {
    std::lock_guard lock(mutex_);
    int& count = claims_[iface];
    if (count == 0 && libusb_claim_interface(handle_, iface) != 0) return false;
    ++count;
    return true;
  }
  void release(uint8_t iface) {
    std::lock_guard lock(mutex_);
    int& count = claims_[iface];
    if (count > 0 && --count == 0) libusb_release_interface(handle_, iface);
  }

 private:
  libusb_device_handle* handle_;
  std::mutex mutex_;
  std::map<uint8_t, int> claims_;
};

// Nothing when the device did not give the text.
std::optional<std::string> readString(libusb_device_handle* h, uint8_t index, uint16_t langid) {
  unsigned char buf[256];
  int n = libusb_get_string_descriptor(h, index, langid, buf, sizeof buf);
  if (n < 2 || buf[1] != LIBUSB_DT_STRING) return std::nullopt;
  std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), buf[0]);
  std::u16string text;
  for (std::size_t i = 2; i + 1 < len; i += 2) {
    text += static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
  }
  return toUtf8(text);
}

uint16_t firstLanguage(libusb_device_handle* h) {
  unsigned char buf[8];
  int n = libusb_get_string_descriptor(h, 0, 0, buf, sizeof buf);
  if (n >= 4) return static_cast<uint16_t>(buf[2] | (buf[3] << 8));
  return 0x0409;
}

// One transfer in flight, completed by libusb's event thread.
struct Operation {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool cancelledByCaller = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actual = 0;
};

void LIBUSB_CALL onTransferDone(libusb_transfer* t) {
  auto* op = static_cast<Operation*>(t->user_data);
  std::lock_guard lock(op->mutex);
  op->finished = true;
  op->status = t->status;
  op->actual = t->actual_length;
  op->done.notify_all();
}

class Core {
 public:
  explicit Core(uint16_t vendorId)
      : vendorId_(vendorId), listeners_(std::make_shared<ListenerSlot>()) {
    int rc = libusb_init(&ctx_);
    if (rc != 0) {
      std::fprintf(stderr, "usb backend: libusb cannot start (%s); no devices\n",
                   libusb_error_name(rc));
      ctx_ = nullptr;
      return;
    }
    events_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
      rc = libusb_hotplug_register_callback(
          ctx_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                            LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          static_cast<libusb_hotplug_flag>(0), vendorId_, LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, &Core::onHotplug, this, &hotplug_);
      hotplugRegistered_ = rc == LIBUSB_SUCCESS;
    }
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  ~Core() {
    if (ctx_ == nullptr) return;
    if (hotplugRegistered_) libusb_hotplug_deregister_callback(ctx_, hotplug_);
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    events_.request_stop();
    libusb_interrupt_event_handler(ctx_);
    if (events_.joinable()) events_.join();
    {
      std::lock_guard lock(queueMutex_);
      for (auto& notice : queue_) libusb_unref_device(notice.device);
      queue_.clear();
    }
    known_.clear();
    connections_.clear();
    libusb_exit(ctx_);
  }

  bool usable() const { return ctx_ != nullptr; }
  const std::shared_ptr<ListenerSlot>& listeners() const { return listeners_; }

  // The present devices of our vendor, in bus and port order. Texts not
  // read yet are read here, without the lock: a device slow to answer holds
  // up only the caller that reads it. A device another caller is reading
  // for the first time shows once that caller has read it.
  std::vector<std::shared_ptr<const DeviceEntry>> scan() {
    std::vector<std::shared_ptr<const DeviceEntry>> present;
    if (ctx_ == nullptr) return present;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return present;
    std::map<std::string, std::shared_ptr<const DeviceEntry>> found;
    std::vector<std::shared_ptr<DeviceEntry>> drafts;  // ours to read
    std::vector<std::pair<std::string, libusb_device*>> arrived;  // ours to describe and read
    {
      std::lock_guard lock(knownMutex_);
      std::map<std::string, std::shared_ptr<const DeviceEntry>> still;
      for (ssize_t i = 0; i < n; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor dd{};
        if (libusb_get_device_descriptor(dev, &dd) != 0 || dd.idVendor != vendorId_) continue;
        std::string key = keyOf(dev);
        if (auto it = known_.find(key); it != known_.end()) {
          still[key] = it->second;
          found[key] = it->second;
          if (!it->second->textsRead() && reading_.insert(key).second) {
            drafts.push_back(std::make_shared<DeviceEntry>(*it->second));
          }
        } else if (reading_.insert(key).second) {
          arrived.emplace_back(key, dev);
        }
      }
      // With hot-plug notices a departed device stays known until its notice
      // has turned into removal events; without them nobody else drops it.
      if (hotplugRegistered_) {
        for (auto& [key, entry] : known_) still.emplace(key, entry);
      }
      known_ = std::move(still);
    }
    for (auto& [key, dev] : arrived) {
      if (auto draft = describe(dev)) {
        drafts.push_back(std::move(draft));
      } else {
        abandon(key);
      }
    }
    for (auto& draft : drafts) {
      readTexts(*draft);
      std::string key = draft->key;
      found[key] = publish(std::move(draft));
    }
    libusb_free_device_list(list, 1);
    for (auto& [key, entry] : found) present.push_back(entry);
    std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
      return std::tie(a->summary.bus, a->summary.ports) <
             std::tie(b->summary.bus, b->summary.ports);
    });
    return present;
  }

  // The open device of an entry (one per device, shared).
  std::shared_ptr<Connection> connect(const DeviceEntry& entry, uint32_t& error) {
    std::lock_guard lock(connectionsMutex_);
    auto& weak = connections_[entry.key];
    if (auto existing = weak.lock()) return existing;
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(entry.device, &h);
    if (rc == LIBUSB_ERROR_ACCESS) {
      // The technician can mend this, and nothing else tells him how.
      std::fprintf(stderr,
                   "usb backend: no permission to open the phone %04x:%04x (bus %u, device %u). "
                   "Give your user access to the maker's phones with a udev rule such as "
                   "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", MODE=\"0660\", "
                   "TAG+=\"uaccess\" in /etc/udev/rules.d/, then plug the phone in again.\n",
                   entry.summary.vendorId, entry.summary.productId, entry.summary.bus,
                   static_cast<unsigned>(libusb_get_device_address(entry.device)),
                   entry.summary.vendorId);
    }
    if (rc != 0) {
      // A phone that is gone is not found; one we may not open is refused;
      // anything else (busy, out of memory) is a failure of the device.
      error = rc == LIBUSB_ERROR_NO_DEVICE ? syserr::FileNotFound
              : rc == LIBUSB_ERROR_ACCESS  ? syserr::AccessDenied
                                           : syserr::GenFailure;
      return nullptr;
    }
    auto made = std::make_shared<Connection>(h);
    weak = made;
    return made;
  }

 private:
  struct Notice {
    libusb_device* device;  // referenced
    bool arrived;
  };

  static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event,
                                   void* user) {
    auto* self = static_cast<Core*>(user);
    libusb_ref_device(dev);
    {
      std::lock_guard lock(self->queueMutex_);
      self->queue_.push_back({dev, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    }
    self->queued_.notify_all();
    return 0;  // stay registered
  }

  void work(std::stop_token stop) {
    for (;;) {
      Notice notice{};
      {
        std::unique_lock lock(queueMutex_);
        if (!queued_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        notice = queue_.front();
        queue_.pop_front();
      }
      std::vector<InterfaceInfo> infos;
      std::string key = keyOf(notice.device);
      if (notice.arrived) {
        if (auto entry = settle(notice.device, key)) infos = entry->infos;
      } else {
        std::unique_lock lock(knownMutex_);
        // A caller reading its texts publishes it when done; it leaves after.
        readDone_.wait(lock, [&] { return reading_.count(key) == 0; });
        if (auto it = known_.find(key); it != known_.end()) {
          infos = it->second->infos;
          known_.erase(it);
        }
      }
      libusb_unref_device(notice.device);
      for (const auto& info : infos) {
        DeviceEvent ev;
        ev.kind = notice.arrived ? DeviceEvent::Kind::Arrival : DeviceEvent::Kind::Removal;
        ev.classGuid = std::string(classes::Phone);
        ev.path = info.path;
        listeners_->deliver(ev);
      }
    }
  }

  // The device as its descriptors show it, its texts not read yet; nothing
  // for a device without a configuration.
  static std::shared_ptr<DeviceEntry> describe(libusb_device* dev) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) return nullptr;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0) {
      return nullptr;
    }
    auto entry = std::make_shared<DeviceEntry>();
    entry->device = libusb_ref_device(dev);
    entry->key = keyOf(dev);
    UsbDeviceSummary& s = entry->summary;
    s.vendorId = dd.idVendor;
    s.productId = dd.idProduct;
    s.revision = dd.bcdDevice;
    s.bus = libusb_get_bus_number(dev);
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    s.ports.assign(ports, ports + std::max(n, 0));
    entry->textIndex = {dd.iManufacturer, dd.iProduct};
    s.interfaceCount = config->bNumInterfaces;
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& iface = config->interface[i];
      if (iface.num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = iface.altsetting[0];
      // The phone driver's interfaces are the vendor-specific ones; a
      // modem (CDC), network link (RNDIS/ECM) or disk belongs to its kernel
      // driver, and claiming it would take it away from that driver.
      if (alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) continue;
      UsbInterfaceSummary is;
      is.number = alt.bInterfaceNumber;
      Endpoints ep;
      for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& d = alt.endpoint[e];
        if ((d.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if ((d.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
          if (ep.bulkIn == 0) ep.bulkIn = d.bEndpointAddress;
        } else if (ep.bulkOut == 0) {
          ep.bulkOut = d.bEndpointAddress;
        }
      }
      is.bulk = ep.bulkIn != 0 || ep.bulkOut != 0;
      s.interfaces.push_back(is);
      entry->endpoints.push_back(ep);
      entry->textIndex.push_back(alt.iInterface);
    }
    libusb_free_config_descriptor(config);
    // A text without a string descriptor is read already: it is empty.
    for (uint8_t index : entry->textIndex) entry->unread.push_back(index != 0);
    return entry;
  }

  // Reads the texts not read yet. They need the device opened: without the
  // right to open it the device still shows, with empty texts.
  static void readTexts(DeviceEntry& entry) {
    if (entry.textsRead()) return;
    libusb_device_handle* h = nullptr;
    if (libusb_open(entry.device, &h) != 0) return;
    uint16_t lang = firstLanguage(h);
    for (std::size_t i = 0; i < entry.textIndex.size(); ++i) {
      if (!entry.unread[i]) continue;
      if (auto text = readString(h, entry.textIndex[i], lang)) {
        textAt(entry.summary, i) = std::move(*text);
        entry.unread[i] = false;
      }
    }
    libusb_close(h);
  }

  // An arrived device's entry, its texts read as far as the device gives
  // them: the known one when it is whole, else one read now and published.
  std::shared_ptr<const DeviceEntry> settle(libusb_device* dev, const std::string& key) {
    std::shared_ptr<DeviceEntry> draft;
    {
      std::unique_lock lock(knownMutex_);
      readDone_.wait(lock, [&] { return reading_.count(key) == 0; });
      auto it = known_.find(key);
      if (it != known_.end() && it->second->textsRead()) return it->second;
      if (it != known_.end()) draft = std::make_shared<DeviceEntry>(*it->second);
      reading_.insert(key);
    }
    if (!draft) draft = describe(dev);
    if (!draft) {
      abandon(key);
      return nullptr;
    }
    readTexts(*draft);
    return publish(std::move(draft));
  }

  // Makes a read entry the known one; the first time a device is published
  // its interfaces get their driver numbers.
  std::shared_ptr<const DeviceEntry> publish(std::shared_ptr<DeviceEntry> draft) {
    {
      std::lock_guard lock(knownMutex_);
      if (!draft->firstDriverIndex) {
        draft->firstDriverIndex = nextDriverIndex_;
        nextDriverIndex_ += static_cast<unsigned>(draft->summary.interfaces.size());
      }
      draft->infos = describeUsbDevice(draft->summary, *draft->firstDriverIndex);
      known_[draft->key] = draft;
      reading_.erase(draft->key);
    }
    readDone_.notify_all();
    return draft;
  }

  // The device read by nobody after all.
  void abandon(const std::string& key) {
    {
      std::lock_guard lock(knownMutex_);
      reading_.erase(key);
    }
    readDone_.notify_all();
  }

  uint16_t vendorId_;
  libusb_context* ctx_ = nullptr;
  std::shared_ptr<ListenerSlot> listeners_;

  std::mutex knownMutex_;
  std::map<std::string, std::shared_ptr<const DeviceEntry>> known_;
  // Devices whose texts a caller (or the hot-plug thread) is reading now,
  // without the lock; nobody else reads them meanwhile.
  std::set<std::string> reading_;
  std::condition_variable readDone_;
  unsigned nextDriverIndex_ = 0;

  std::mutex connectionsMutex_;
  std::map<std::string, std::weak_ptr<Connection>> connections_;

  std::mutex queueMutex_;
  std::condition_variable_any queued_;
  std::deque<Notice> queue_;

  libusb_hotplug_callback_handle hotplug_ = 0;
  bool hotplugRegistered_ = false;
  std::jthread events_;
  std::jthread worker_;
};

class UsbHandle final : public DeviceHandle {
 public:
  UsbHandle(std::shared_ptr<Core> core, std::shared_ptr<const DeviceEntry> entry, std::size_t index,
            std::shared_ptr<Connection> connection, bool claimed)
      : core_(std::move(core)),
        entry_(std::move(entry)),
        index_(index),
        connection_(std::move(connection)),
        claimed_(claimed) {}

  ~UsbHandle() override {
    cancel();
    if (claimed_) connection_->release(number());
  }

  IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   std::chrono::milliseconds timeout) override {
    using Kind = PlannedRequest::Kind;
    PlannedRequest plan = planRequest(code, in, out.size());
    const UsbInterfaceSummary& iface = entry_->summary.interfaces[index_];
    const Endpoints& ep = entry_->endpoints[index_];
    switch (plan.kind) {
      case Kind::Rejected:
        return failed(plan.error);
      case Kind::ConfigurationSwitch:
        return failed(syserr::NotSupported);
      case Kind::InterfaceInfo:
        return ok(writeInterfaceReply(out, iface.bulk, iface.number));
      case Kind::Descriptor:
        return descriptor(plan.descriptor, out, timeout);
      case Kind::Control:
        return control(plan.control, out, timeout);
      case Kind::BulkWrite: {
        if (ep.bulkOut == 0) return failed(syserr::InvalidFunction);
        std::vector<uint8_t> data(plan.payload.begin(), plan.payload.end());
        IoResult r = transfer(LIBUSB_TRANSFER_TYPE_BULK, ep.bulkOut, data, timeout);
        r.bytesReturned = 0;
        return r;
      }
      case Kind::BulkRead: {
        if (ep.bulkIn == 0) return failed(syserr::InvalidFunction);
        if (plan.readLength == 0) return ok(writeReplyHeader(out, 0) ? kReplyHeaderSize : 0);
        std::vector<uint8_t> data(plan.readLength);
        IoResult r = transfer(LIBUSB_TRANSFER_TYPE_BULK, ep.bulkIn, data, timeout);
        if (r.status != IoStatus::Ok) return r;
        std::size_t n = std::min(r.bytesReturned, plan.readLength);
        writeReplyHeader(out, n);
        std::copy_n(data.begin(), n, out.begin() + kReplyHeaderSize);
        return ok(kReplyHeaderSize + n);
      }
    }
    return failed(syserr::InvalidFunction);
  }

  void cancel() override {
    std::unique_lock lock(mutex_);
    for (auto& [op, t] : outstanding_) {
      {
        std::lock_guard opLock(op->mutex);
        op->cancelledByCaller = true;
      }
      libusb_cancel_transfer(t);
    }
    ended_.wait(lock, [this] { return outstanding_.empty(); });
  }

 private:
  uint8_t number() const { return entry_->summary.interfaces[index_].number; }

  IoResult descriptor(const DescriptorRequest& d, std::span<uint8_t> out,
                      std::chrono::milliseconds timeout) {
    const auto& s = entry_->summary;
    switch (d.type) {
      case LIBUSB_DT_DEVICE:
        return ok(writeTextReply(out, s.product));
      case LIBUSB_DT_CONFIG: {
        const std::string& text = s.interfaces[index_].text;
        return ok(writeTextReply(out, text.empty() ? s.product : text));
      }
      case LIBUSB_DT_STRING: {
        // A standard GET_DESCRIPTOR on the device, language 0409 (the list
        // of languages for index 0).
        SetupPacket setup{0x80, LIBUSB_REQUEST_GET_DESCRIPTOR,
                          static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | d.index),
                          static_cast<uint16_t>(d.index == 0 ? 0 : 0x0409), 255};
        std::array<uint8_t, 255> buf{};
        IoResult r = runControl(setup, {}, buf, timeout);
        if (r.status != IoStatus::Ok) return r;
        std::size_t n = std::min<std::size_t>(r.bytesReturned, buf[0]);
        std::u16string text;
        for (std::size_t i = 2; i + 1 < n; i += 2) {
          text += static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
        }
        return ok(writeTextReply(out, toUtf8(text)));
      }
      default:
        return failed(syserr::InvalidParameter);
    }
  }

  IoResult control(const ControlRequest& c, std::span<uint8_t> out,
                   std::chrono::milliseconds timeout) {
    std::vector<uint8_t> in(c.setup.isIn() ? c.setup.length : 0);
    IoResult r = runControl(c.setup, c.out, in, timeout);
    if (r.status != IoStatus::Ok) return r;
    if (!c.setup.isIn()) {
      return ok(writeReplyHeader(out, 0) ? kReplyHeaderSize : 0);
    }
    std::size_t n = std::min(r.bytesReturned, in.size());
    writeReplyHeader(out, n);
    std::copy_n(in.begin(), n, out.begin() + kReplyHeaderSize);
    return ok(kReplyHeaderSize + n);
  }

  // A control transfer: OUT data from `outData`, IN data into `inData`;
  // bytesReturned is the data stage's length.
  IoResult runControl(const SetupPacket& setup, std::span<const uint8_t> outData,
                      std::span<uint8_t> inData, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> buf(LIBUSB_CONTROL_SETUP_SIZE + setup.length);
    libusb_fill_control_setup(buf.data(), setup.requestType, setup.request, setup.value,
                              setup.index, setup.length);
    if (!setup.isIn()) std::copy(outData.begin(), outData.end(), buf.begin() + 8);
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return failed(syserr::GenFailure);
    libusb_fill_control_transfer(t, connection_->handle(), buf.data(), &onTransferDone, nullptr, 0);
    IoResult r = run(t, timeout);
    if (r.status == IoStatus::Ok && setup.isIn()) {
      std::size_t n = std::min(r.bytesReturned, inData.size());
      std::copy_n(buf.begin() + LIBUSB_CONTROL_SETUP_SIZE, n, inData.begin());
      r.bytesReturned = n;
    }
    return r;
  }

  IoResult transfer(libusb_transfer_type type, uint8_t endpoint, std::vector<uint8_t>& data,
                    std::chrono::milliseconds timeout) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return failed(syserr::GenFailure);
    libusb_fill_bulk_transfer(t, connection_->handle(), endpoint, data.data(),
                              static_cast<int>(data.size()), &onTransferDone, nullptr, 0);
    t->type = static_cast<unsigned char>(type);
    return run(t, timeout);
  }

  // Submits, waits up to the time-out, cancels a late transfer, frees it.
  IoResult run(libusb_transfer* t, std::chrono::milliseconds timeout) {
    Operation op;
    t->user_data = &op;
    int rc = 0;
    {
      // Registered and submitted in one step: a cancel sees the transfer
      // only once it can be cancelled, or not at all.
      std::lock_guard lock(mutex_);
      outstanding_[&op] = t;
      rc = libusb_submit_transfer(t);
    }
    auto finish = [&](IoResult r) {
      {
        std::lock_guard lock(mutex_);
        outstanding_.erase(&op);
      }
      ended_.notify_all();
      libusb_free_transfer(t);
      return r;
    };
    if (rc != 0) return finish(rc == LIBUSB_ERROR_NO_DEVICE ? gone() : failed(syserr::GenFailure));
    {
      // A transfer that completes while it is being cancelled counts as done.
      std::unique_lock lock(op.mutex);
      if (!op.done.wait_for(lock, std::max(timeout, 0ms), [&] { return op.finished; })) {
        lock.unlock();
        libusb_cancel_transfer(t);
        lock.lock();
        op.done.wait(lock, [&] { return op.finished; });
      }
    }
    // A read ends early only on a short packet or a full buffer: what came
    // before its time ran out was taken from the device and is handed on,
    // not dropped.
    const auto received = static_cast<std::size_t>(std::max(op.actual, 0));
    const bool bulkIn =
        t->type == LIBUSB_TRANSFER_TYPE_BULK && (t->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    switch (op.status) {
      case LIBUSB_TRANSFER_COMPLETED:
        return finish(ok(received));
      case LIBUSB_TRANSFER_CANCELLED:
        if (op.cancelledByCaller) return finish(failed(syserr::OperationAborted));
        if (bulkIn && received > 0) return finish(ok(received));
        return finish({IoStatus::TimedOut, 0, syserr::SemTimeout});
      case LIBUSB_TRANSFER_TIMED_OUT:
        if (bulkIn && received > 0) return finish(ok(received));
        return finish({IoStatus::TimedOut, 0, syserr::SemTimeout});
      case LIBUSB_TRANSFER_NO_DEVICE:
        return finish(gone());
      default:
        return finish(failed(syserr::GenFailure));
    }
  }

  std::shared_ptr<Core> core_;  // keeps the event thread running for our transfers
  std::shared_ptr<const DeviceEntry> entry_;
  std::size_t index_;
  std::shared_ptr<Connection> connection_;
  bool claimed_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<Operation*, libusb_transfer*> outstanding_;
};

class UsbBackend final : public DeviceBackend {
 public:
  explicit UsbBackend(uint16_t vendorId) : core_(std::make_shared<Core>(vendorId)) {}

  std::optional<InterfaceInfo> interfaceAt(std::string_view classGuid, std::size_t n) override {
    // Only the phone driver's class: hubs, modems, disks and network
    // adapters of the phone are not reached through libusb.
    if (!text::equalsCaseless(classGuid, classes::Phone)) return std::nullopt;
    for (const auto& entry : core_->scan()) {
      if (n < entry->infos.size()) return entry->infos[n];
      n -= entry->infos.size();
    }
    return std::nullopt;
  }

  std::unique_ptr<DeviceHandle> open(std::string_view path, uint32_t* systemError) override {
    uint32_t error = syserr::FileNotFound;
    std::string wanted = text::lower(path);
    for (const auto& entry : core_->scan()) {
      for (std::size_t i = 0; i < entry->infos.size(); ++i) {
        if (entry->infos[i].path != wanted) continue;
        auto connection = core_->connect(*entry, error);
        if (!connection) break;
        const auto& iface = entry->summary.interfaces[i];
        bool claimed = connection->claim(iface.number);
        // Control requests reach an unclaimed interface; bulk ones do not.
        if (!claimed && iface.bulk) {
          error = syserr::AccessDenied;
          break;
        }
        return std::make_unique<UsbHandle>(core_, entry, i, std::move(connection), claimed);
      }
    }
    if (systemError != nullptr) *systemError = error;
    return nullptr;
  }

  std::unique_ptr<Subscription> subscribe(Listener listener) override {
    return core_->listeners()->subscribe(std::move(listener));
  }

  // HID devices (the RF phone trays) stay with the kernel's HID driver and
  // are reached through its hidraw nodes.
  std::shared_ptr<HidSide> hid() override { return hid_; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<HidSide> hid_ = createHidrawSide();
};

}  // namespace

std::shared_ptr<DeviceBackend> createUsbBackend(uint16_t vendorId) {
  return std::make_shared<UsbBackend>(vendorId);
}

}  // namespace corvel::devices
