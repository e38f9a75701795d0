/*
 * Simulates USB LAN phones as network adapters on one simulated hub. add records each phone in the
 * shared State with its hub port, loopback address, product id and adapter interface. attach and
 * detach switch its presence and start or stop its LanPhone listeners. interfaceAt and open expose
 * the present adapters and the hub. HubHandle answers hub requests from the same State and holds a
 * shared_ptr to it, so it stays valid after LanAdapters is gone. Every State access takes its
 * mutex, and listeners are destroyed outside it.
 */
#include "lan_adapters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "corvel/devices/wire.h"
#include "corvel/sim/front_ends.h"

namespace corvel::sim {

namespace dv = corvel::devices;

namespace {

constexpr std::string_view kDhcpManufacturer = "Simulated Networks";
constexpr std::string_view kAdapterDescription = "Quorvane USB LAN Adapter";
// Hub request layouts (packed): a connection-information reply holds the
// port (4), the device descriptor (18), configuration, speed, is-hub (1
// each), the address (2), the open pipes (4), the status (4) and 11 bytes
// per pipe; a descriptor request holds the port (4) and a set-up packet (8)
// before its data.
constexpr std::size_t kNodeInformationSize = 76;
// An absent port's reply is only this header: the port number, zeros up to the open-pipe count,
// then that count and the status, 4 + 23 + 4 + 4 = 35 bytes.
constexpr std::size_t kConnectionHeaderSize = 35;
constexpr std::size_t kDescriptorRequestSize = 12;
constexpr uint32_t kDeviceConnected = 1;
constexpr uint32_t kNoDeviceConnected = 0;

dv::IoResult ok(std::size_t n) { return {dv::IoStatus::Ok, n, 0}; }
dv::IoResult failed(uint32_t error) { return {dv::IoStatus::Failed, 0, error}; }

uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  // Reads little-endian; an offset that runs past the buffer yields 0 instead of reading out of
  // range.
  if (at + 4 > b.size()) return 0;
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}
uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// What fits of `reply` goes into `out`.
dv::IoResult copyOut(const std::vector<uint8_t>& reply, std::span<uint8_t> out) {
  // Truncation still reports Ok with the count copied, so a caller with a short buffer gets a
  // partial reply, not an error.
  const std::size_t n = std::min(reply.size(), out.size());
  std::copy_n(reply.begin(), n, out.begin());
  return ok(n);
}

std::vector<uint8_t> stringDescriptor(std::string_view text) {
  std::u16string units = dv::toUtf16(text);
  // At most 126 UTF-16 units keeps the length byte at 2 + 2 × 126 = 254 or less, inside a uint8_t;
  // 0x03 is the USB string descriptor type.
  units.resize(std::min<std::size_t>(units.size(), 126));
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units.size()), 0x03};
  for (char16_t c : units) put16(d, static_cast<uint16_t>(c));
  return d;
}

}  // namespace

bool isLoopbackAddress(std::string_view text) {
  // Fifteen characters is the longest dotted quad, 255.255.255.255. The copy gives inet_pton the
  // NUL-terminated string it needs, and the address counts as loopback when its first octet, in
  // host order, is 127.
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool applyLanWord(std::string_view word, bool first, SimPhoneLayout& layout) {
  // The first word decides the kind: plain lan leaves lanAddress empty, lan=ADDRESS also stores
  // the address, and a non-loopback address after lan= is refused.
  if (first) {
    if (word == "lan") {
      layout.kind = SimPhoneKind::Lan;
      return true;
    }
    if (!word.starts_with("lan=") || !isLoopbackAddress(word.substr(4))) return false;
    layout.kind = SimPhoneKind::Lan;
    layout.lanAddress = std::string(word.substr(4));
    return true;
  }
  // Modifier words count only after an earlier word has made the layout a LAN phone; each sets a
  // flag, so repeating one changes nothing.
  if (layout.kind != SimPhoneKind::Lan) return false;
  if (word == "dhcp") {
    layout.lanDhcp = true;
  } else if (word == "external") {
    layout.lanExternal = true;
  } else if (word == "h8") {
    layout.lanEightByteHeaders = true;
  } else {
    return false;
  }
  return true;
}

struct LanAdapters::State {
  struct Entry {
    std::size_t phone = 0;
    SimPhoneLayout layout;
    PhoneModel* model = nullptr;
    std::string address;
    uint8_t port = 0;  // on the hub, from 1
    uint16_t pid = 0;
    dv::InterfaceInfo adapter;
    bool present = false;
    // Null while the phone is absent, and always null for an external phone, whose ports are
    // served elsewhere.
    std::unique_ptr<LanPhone> listeners;
  };

  // What a hub request needs to know of a port.
  struct Port {
    bool present = false;
    uint16_t pid = 0;
    std::string driverKey;
    std::string address;
  };

  // Copies what a request needs while holding the lock, so the hub answers from a snapshot. The
  // driver key is properties[4], which add sets to the network class key plus the ordinal. A
  // number that matches no entry gives nullopt.
  std::optional<Port> port(uint32_t number) const {
    std::lock_guard lock(mutex);
    for (const auto& e : entries) {
      if (e.port == number) return Port{e.present, e.pid, e.adapter.properties[4], e.address};
    }
    return std::nullopt;
  }
  // Neither find overload locks; callers must already hold mutex.
  Entry* find(std::size_t phone) {
    for (auto& e : entries) {
      if (e.phone == phone) return &e;
    }
    return nullptr;
  }
  const Entry* find(std::size_t phone) const {
    for (const auto& e : entries) {
      if (e.phone == phone) return &e;
    }
    return nullptr;
  }

  uint16_t vendorId = 0;
  std::size_t datalogRate = 0;
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

namespace {

// The simulated hub: its requests complete at once.
class HubHandle final : public dv::DeviceHandle {
 public:
  explicit HubHandle(std::shared_ptr<LanAdapters::State> state) : state_(std::move(state)) {}

  // The timeout is ignored and cancel does nothing, because each request is answered synchronously
  // from State; an unknown code fails with InvalidFunction.
  dv::IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                       std::chrono::milliseconds) override {
    namespace rq = dv::requests;
    switch (code) {
      case rq::HubNodeInformation:
        return nodeInformation(out);
      case rq::HubNodeConnectionInformation:
      case rq::HubNodeConnectionInformationEx:
        return connectionInformation(in, out);
      case rq::HubNodeConnectionDriverKeyName:
        return driverKeyName(in, out);
      case rq::HubDescriptorFromNodeConnection:
        return descriptor(in, out);
      default:
        return failed(dv::syserr::InvalidFunction);
    }
  }
  void cancel() override {}

 private:
  dv::IoResult nodeInformation(std::span<uint8_t> out) const {
    std::vector<uint8_t> reply(kNodeInformationSize, 0);
    // Node type 0 (hub), then the hub descriptor: length, type 0x29, ports.
    reply[4] = 9;
    reply[5] = 0x29;
    std::lock_guard lock(state_->mutex);
    // The port count is the number of phones added, present or not, capped at 255 to fit the byte.
    reply[6] = static_cast<uint8_t>(std::min<std::size_t>(state_->entries.size(), 255));
    return copyOut(reply, out);
  }

  // `in` and `out` may be the same buffer: the request is read first.
  dv::IoResult connectionInformation(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (in.size() < 4) return failed(dv::syserr::InvalidParameter);
    const uint32_t number = le32(in, 0);
    const auto port = state_->port(number);
    if (!port) return failed(dv::syserr::InvalidParameter);
    std::vector<uint8_t> reply;
    put32(reply, number);
    // A present device yields 4 + 18 + 3 + 2 + 4 + 4 + 3 × 11 = 68 bytes. Its bus address is the
    // port number plus one, so port 1 has address 2.
    if (port->present) {
      // Device descriptor: USB 2.0, vendor and product, strings 1-3.
      reply.insert(reply.end(), {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 64});
      put16(reply, state_->vendorId);
      put16(reply, port->pid);
      put16(reply, 0x0100);
      reply.insert(reply.end(), {1, 2, 3, 1});
      reply.insert(reply.end(), {1, 2, 0});  // configuration 1, high speed, no hub
      put16(reply, static_cast<uint16_t>(number + 1));
      put32(reply, 3);
      put32(reply, kDeviceConnected);
      // Bulk IN, bulk OUT and an interrupt pipe of the network function.
      const struct {
        uint8_t address;
        uint8_t attributes;
        uint16_t maxPacket;
        uint8_t interval;
      } pipes[] = {{0x81, 0x02, 512, 0}, {0x02, 0x02, 512, 0}, {0x83, 0x03, 8, 9}};
      for (const auto& p : pipes) {
        reply.insert(reply.end(), {7, 0x05, p.address, p.attributes});
        put16(reply, p.maxPacket);
        reply.push_back(p.interval);
        put32(reply, 0);
      }
    } else {
      // Pads the 4-byte port number with zeros up to 27 bytes, leaving room for the zero pipe
      // count and the status that bring it to 35.
      reply.resize(kConnectionHeaderSize - 8, 0);
      put32(reply, 0);
      put32(reply, kNoDeviceConnected);
    }
    return copyOut(reply, out);
  }

  dv::IoResult driverKeyName(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    if (in.size() < 4) return failed(dv::syserr::InvalidParameter);
    const uint32_t number = le32(in, 0);
    const auto port = state_->port(number);
    if (!port || !port->present) return failed(dv::syserr::InvalidParameter);
    const std::u16string name = dv::toUtf16(port->driverKey);
    std::vector<uint8_t> reply;
    put32(reply, number);
    // The length the whole reply needs, name and NUL included; a shorter
    // buffer gets the head, so that the caller learns it.
    put32(reply, static_cast<uint32_t>(8 + 2 * (name.size() + 1)));
    // A 43-character key, the class key plus \0000, needs 8 + 2 × 44 = 96 bytes; an 8-byte buffer
    // receives only the port and that figure.
    for (char16_t c : name) put16(reply, static_cast<uint16_t>(c));
    put16(reply, 0);
    return copyOut(reply, out);
  }

  dv::IoResult descriptor(std::span<const uint8_t> in, std::span<uint8_t> out) const {
    // The output must hold at least the 12-byte request head, which every reply echoes before the
    // descriptor data.
    if (in.size() < kDescriptorRequestSize || out.size() < kDescriptorRequestSize) {
      return failed(dv::syserr::InvalidParameter);
    }
    std::vector<uint8_t> reply(in.begin(), in.begin() + kDescriptorRequestSize);
    const uint32_t number = le32(in, 0);
    const uint8_t requestType = in[4];
    const uint8_t request = in[5];
    const uint16_t value = le16(in, 6);
    const uint16_t length = le16(in, 10);
    const auto port = state_->port(number);
    if (!port || !port->present) return failed(dv::syserr::DeviceNotConnected);
    // Only a standard device-to-host GET_DESCRIPTOR is served, and of those only string
    // descriptors 0 to 3; anything else fails with GenFailure.
    if (requestType != 0x80 || request != 0x06) return failed(dv::syserr::GenFailure);
    std::vector<uint8_t> data;
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t index = static_cast<uint8_t>(value & 0xFF);
    if (type == 0x03) {
      switch (index) {
        case 0:
          data = {4, 0x03, 0x09, 0x04};
          break;
        case 1:
          // The phone tells its address in its first string.
          data = stringDescriptor("IP=" + port->address);
          break;
        case 2:
          data = stringDescriptor(simtext::Product);
          break;
        case 3:
          // The serial string names the port, so port 2 reads SIMLAN2.
          data = stringDescriptor("SIMLAN" + std::to_string(number));
          break;
        default:
          return failed(dv::syserr::GenFailure);
      }
    } else {
      return failed(dv::syserr::GenFailure);
    }
    // The data is cut to the requested length. A 2-byte request for string 1 returns only the
    // length and type bytes, which tell the caller the full size: 26 for IP=127.0.0.5.
    data.resize(std::min<std::size_t>(data.size(), length));
    reply.insert(reply.end(), data.begin(), data.end());
    return copyOut(reply, out);
  }

  std::shared_ptr<LanAdapters::State> state_;
};

}  // namespace

LanAdapters::LanAdapters(uint16_t vendorId, std::size_t datalogBytesPerSecond)
    : state_(std::make_shared<State>()) {
  state_->vendorId = vendorId;
  state_->datalogRate = datalogBytesPerSecond;
}

LanAdapters::~LanAdapters() {
  // The listeners are moved out under the lock and destroyed when closing leaves scope, after the
  // lock is released, so their shutdown never runs with the mutex held.
  std::vector<std::unique_ptr<LanPhone>> closing;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->entries) closing.push_back(std::move(e.listeners));
  }
}

void LanAdapters::add(std::size_t phone, const SimPhoneLayout& layout, PhoneModel& model) {
  std::lock_guard lock(state_->mutex);
  State::Entry e;
  e.phone = phone;
  e.layout = layout;
  e.model = &model;
  const auto ordinal = state_->entries.size();
  e.port = static_cast<uint8_t>(ordinal + 1);
  e.address = layout.lanAddress.empty() ? "127.0.0.5" : layout.lanAddress;
  if (layout.lanAddress.empty() && ordinal > 0) e.address = "127.0.0." + std::to_string(5 + ordinal);
  // Phones with eight-byte headers get their own product id, which then appears in both the
  // adapter path and the properties.
  e.pid = layout.lanEightByteHeaders ? kSimLanEightBytePid : kSimProductId;

  const uint8_t ports[] = {e.port};
  char guid[48];
  // The ordinal plus one fills the last twelve hex digits, giving each adapter path a distinct
  // suffix, such as 000000000001 for the first phone added.
  std::snprintf(guid, sizeof guid, "\\{5e1a0c4d-7a3b-4c2e-9d10-%012x}",
                static_cast<unsigned>(ordinal + 1));
  e.adapter.path =
      dv::interfacePath(state_->vendorId, e.pid, uint8_t{0},
                        dv::instanceId(kSimLanBus, ports, uint8_t{0}), dv::classes::Network) +
      guid;
  dv::PropertySource source;
  source.vendorId = state_->vendorId;
  source.productId = e.pid;
  source.revision = 0x0100;
  source.interfaceNumber = uint8_t{0};
  source.bus = kSimLanBus;
  source.ports = ports;
  // The dhcp flag shows up here only as the manufacturer text the adapter reports.
  source.manufacturer =
      std::string(layout.lanDhcp ? kDhcpManufacturer : simtext::Manufacturer);
  source.description = std::string(kAdapterDescription);
  e.adapter.properties = dv::deviceProperties(source);
  char driver[16];
  std::snprintf(driver, sizeof driver, "\\%04u", static_cast<unsigned>(ordinal));
  // Replaces property 4 with the DRIVER key: the network class key, a backslash and the
  // zero-padded ordinal, e.g. \0002 for the third phone. port() hands this out as the driver key
  // name.
  e.adapter.properties[4] = std::string(kNetworkDriverClass) + driver;
  state_->entries.push_back(std::move(e));
}

bool LanAdapters::owns(std::size_t phone) const {
  std::lock_guard lock(state_->mutex);
  return state_->find(phone) != nullptr;
}

void LanAdapters::attach(std::size_t phone) {
  PhoneModel* model = nullptr;
  LanPhone::Options options;
  {
    std::lock_guard lock(state_->mutex);
    State::Entry* e = state_->find(phone);
    // Attaching an unknown or already present phone does nothing. An external phone only becomes
    // visible and gets no listeners.
    if (!e || e->present) return;
    if (e->layout.lanExternal) {
      e->present = true;
      return;
    }
    model = e->model;
    options.address = e->address;
    options.datalogBytesPerSecond = state_->datalogRate;
  }
  // The ports listen before the adapter shows, so that a link that finds
  // the adapter finds the phone answering.
  auto listeners = std::make_unique<LanPhone>(*model, options);
  std::lock_guard lock(state_->mutex);
  // The entry is looked up again because the lock was released while LanPhone was built, and
  // entries may have grown meanwhile. If another attach has made it present, the new listeners are
  // destroyed on return. A LanPhone that throws leaves the phone absent.
  if (State::Entry* e = state_->find(phone); e && !e->present) {
    e->present = true;
    e->listeners = std::move(listeners);
  }
}

void LanAdapters::detach(std::size_t phone) {
  std::unique_ptr<LanPhone> closing;
  {
    std::lock_guard lock(state_->mutex);
    State::Entry* e = state_->find(phone);
    if (!e) return;
    // Presence is cleared for an external phone too, whose listeners pointer is already null.
    e->present = false;
    closing = std::move(e->listeners);
  }
  // The listeners and their connections close here, outside the lock.
}

std::optional<dv::InterfaceInfo> LanAdapters::interfaceAt(std::string_view classGuid,
                                                          std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  if (state_->entries.empty()) return std::nullopt;
  // Nothing is listed until a phone has been added. The hub is the only UsbHub interface, at index
  // 0, and has no properties.
  if (classGuid == dv::classes::UsbHub) {
    if (n != 0) return std::nullopt;
    return dv::InterfaceInfo{std::string(kSimLanHubPath), {}};
  }
  if (classGuid != dv::classes::Network) return std::nullopt;
  // n counts only present adapters: if the first of three phones is absent, n = 1 gives the third.
  for (const auto& e : state_->entries) {
    if (!e.present) continue;
    if (n == 0) return e.adapter;
    --n;
  }
  return std::nullopt;
}

std::unique_ptr<dv::DeviceHandle> LanAdapters::open(std::string_view path) {
  {
    std::lock_guard lock(state_->mutex);
    // Only the hub path opens, and only once a phone exists. The handle shares State, so it keeps
    // working after this object is destroyed.
    if (state_->entries.empty() || path != kSimLanHubPath) return nullptr;
  }
  return std::make_unique<HubHandle>(state_);
}

std::optional<dv::InterfaceInfo> LanAdapters::adapterOf(std::size_t phone) const {
  std::lock_guard lock(state_->mutex);
  const State::Entry* e = state_->find(phone);
  if (!e) return std::nullopt;
  return e->adapter;
}

std::string LanAdapters::addressOf(std::size_t phone) const {
  std::lock_guard lock(state_->mutex);
  const State::Entry* e = state_->find(phone);
  // An unknown phone gives an empty address.
  return e ? e->address : std::string();
}

}  // namespace corvel::sim
