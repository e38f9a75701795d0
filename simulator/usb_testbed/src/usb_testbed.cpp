// The emulated phones: sysfs entries with the raw descriptors libusb reads,
// and usbfs nodes whose ioctls are answered here. A submitted URB is kept
// (with the testbed's handles on the caller's URB and buffer) until it is
// reaped; answering it writes status, length and data into those handles,
// and the reap hands the URB's address back, which the testbed copies into
// the caller's memory.
#include "corvel/sim/usb_testbed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "corvel/sim/codecs.h"
#include "corvel/sim/datalog.h"

namespace corvel::sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kBus = 1;

enum class Role { McuLog, DspLog, TestControl, TestBulk, ApFlash, Kernel, Foreign };

struct InterfaceSpec {
  uint8_t number;
  uint8_t cls, subclass, protocol;
  Role role;
  std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
  std::string text;
  std::string kernelDriver;  // empty: none (the phone driver's own)
};

constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

std::vector<InterfaceSpec> interfacesOf(const EmulatedPhoneOptions& o) {
  std::vector<InterfaceSpec> v;
  v.push_back({0x00, 0xFF, 0, 0, Role::McuLog, {{0x81, kBulk}, {0x01, kBulk}},
               "Quorvane MCU Data Logger", ""});
  v.push_back({0x01, 0xFF, 0, 0, Role::DspLog, {{0x82, kBulk}, {0x02, kBulk}},
               "Quorvane DSP Data Logger", ""});
  if (o.bulkTestCommands) {
    v.push_back({0x03, 0xFF, 0, 0, Role::TestBulk, {{0x87, kBulk}, {0x07, kBulk}},
                 "Quorvane Test Command", ""});
  }
  if (o.apFlash) {
    v.push_back({0x04, 0xFF, 0, 0, Role::ApFlash, {{0x88, kBulk}, {0x08, kBulk}},
                 "Quorvane AP Flash", ""});
  }
  if (!o.bulkTestCommands) {
    v.push_back({0x08, 0xFF, 0, 0, Role::TestControl, {}, "Quorvane Test Command", ""});
  }
  v.push_back({0x0a, 0x02, 0x02, 0x01, Role::Kernel, {{0x83, kInterrupt}}, "Modem", "cdc_acm"});
  v.push_back({0x0b, 0x0A, 0x00, 0x00, Role::Kernel, {{0x84, kBulk}, {0x04, kBulk}}, "Modem data",
               "cdc_acm"});
  v.push_back({0x0c, 0xE0, 0x01, 0x03, Role::Kernel, {{0x85, kInterrupt}}, "Network",
               "rndis_host"});
  v.push_back({0x0d, 0x08, 0x06, 0x50, Role::Kernel, {{0x86, kBulk}, {0x06, kBulk}}, "Storage",
               "usb-storage"});
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return v;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// String descriptor numbers: 1 maker, 2 product, 3 serial, 4+ interfaces.
std::vector<uint8_t> deviceDescriptor(uint16_t vid, uint16_t pid) {
  std::vector<uint8_t> d{18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  put16(d, vid);
  put16(d, pid);
  put16(d, 0x0100);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

std::vector<uint8_t> configDescriptor(const std::vector<InterfaceSpec>& ifs) {
  std::vector<uint8_t> body;
  uint8_t text = 4;
  for (const auto& i : ifs) {
    body.insert(body.end(), {9, 4, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), i.cls,
                             i.subclass, i.protocol, text++});
    for (const auto& [address, attributes] : i.endpoints) {
      body.insert(body.end(), {7, 5, address, attributes});
      put16(body, attributes == kBulk ? 512 : 16);
      body.push_back(attributes == kBulk ? 0 : 9);
    }
  }
  std::vector<uint8_t> c{9, 2};
  put16(c, static_cast<uint16_t>(9 + body.size()));
  c.insert(c.end(), {static_cast<uint8_t>(ifs.size()), 1, 0, 0x80, 250});
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

std::vector<uint8_t> stringDescriptor(std::string_view ascii) {
  std::vector<uint8_t> s{static_cast<uint8_t>(2 + 2 * std::min<std::size_t>(ascii.size(), 126)), 3};
  for (std::size_t i = 0; i < ascii.size() && i < 126; ++i) {
    s.push_back(static_cast<uint8_t>(ascii[i]));
    s.push_back(0);
  }
  return s;
}

void unref(UMockdevIoctlData* d) {
  if (d != nullptr) g_object_unref(d);
}

struct Urb {
  Urb() = default;
  Urb(const Urb&) = delete;
  Urb& operator=(const Urb&) = delete;
  ~Urb() {
    unref(buffer);
    unref(urb);
  }
  UMockdevIoctlData* urb = nullptr;     // the caller's usbdevfs_urb (ours: a ref)
  UMockdevIoctlData* buffer = nullptr;  // its buffer (ours: a ref), or null
  gulong address = 0;                   // the URB's address in the caller
  uint8_t type = 0;
  uint8_t endpoint = 0;
  const InterfaceSpec* target = nullptr;
  UMockdevIoctlClient* client = nullptr;  // the open file that submitted it
  int length = 0;
  int status = 0;
  int actual = 0;
};

struct Phone;

// One plug of a phone: a device address, its sysfs entry and its node.
struct Node {
  Phone* phone = nullptr;
  unsigned devnum = 0;
  std::string syspath;
  std::string devnode;
  UMockdevIoctlBase* handler = nullptr;
  bool gone = false;
  // URBs, claims and reaps belong to the open file (the client), as the
  // kernel keeps them: one user that opens the device and closes it again
  // (to read its texts, say) ends its own, never another user's.
  std::deque<std::shared_ptr<Urb>> pending;
  std::deque<std::shared_ptr<Urb>> completed;
  std::map<unsigned, UMockdevIoctlClient*> claimed;  // interface, holder
  std::set<unsigned> detached;  // kernel drivers taken away (must stay empty)
  std::size_t clients = 0;
};

struct Phone {
  Phone(const EmulatedPhoneOptions& o, const std::filesystem::path& tciDir, bool foreign)
      : options(o),
        interfaces(foreign ? std::vector<InterfaceSpec>{{0, 0xFF, 0, 0, Role::Foreign,
                                                         {{0x81, kBulk}, {0x01, kBulk}},
                                                         "Other", ""}}
                           : interfacesOf(o)),
        model(std::make_unique<PhoneModel>(PhoneConfig{tciDir, {}})),
        control(*model),
        bulk(*model) {}
  EmulatedPhoneOptions options;
  std::vector<InterfaceSpec> interfaces;
  std::unique_ptr<PhoneModel> model;
  UsbControlInterface control;
  UsbBulkInterface bulk;
  std::shared_ptr<Node> node;  // null while unplugged
  std::size_t port = 0;
  bool silent = false;
  UsbTestbed::Texts texts = UsbTestbed::Texts::Answered;
  bool plugging = false;
  unsigned mode = 0600;
  EmulatedPhoneRecord record;
  Clock::time_point nextDatalog{};

  const InterfaceSpec* byNumber(unsigned n) const {
    for (const auto& i : interfaces) {
      if (i.number == n) return &i;
    }
    return nullptr;
  }
  const InterfaceSpec* byEndpoint(uint8_t ep) const {
    for (const auto& i : interfaces) {
      for (const auto& e : i.endpoints) {
        if (e.first == ep) return &i;
      }
    }
    return nullptr;
  }
};

}  // namespace

struct UsbTestbed::Impl {
  explicit Impl(std::filesystem::path dir) : tciDir(std::move(dir)) {
    testbed = umockdev_testbed_new();
    worker = std::jthread([this](std::stop_token stop) { work(stop); });
  }
  ~Impl() {
    worker.request_stop();
    wake.notify_all();
    if (worker.joinable()) worker.join();
    // The testbed's thread may be waiting for our lock inside a handler:
    // the handlers are taken away without holding it.
    std::vector<std::shared_ptr<Node>> attached;
    {
      std::lock_guard lock(mutex);
      for (auto& phone : phones) {
        if (phone->node) attached.push_back(phone->node);
      }
    }
    for (auto& node : attached) detach(*node);
    g_object_unref(testbed);
  }

  std::filesystem::path tciDir;
  UMockdevTestbed* testbed = nullptr;
  mutable std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<std::unique_ptr<Phone>> phones;
  unsigned nextDevnum = 2;
  std::jthread worker;

  Phone& at(std::size_t i) const {
    if (i >= phones.size()) throw std::out_of_range("no such emulated phone");
    return *phones[i];
  }

  void detach(Node& node) {
    if (node.handler == nullptr) return;
    umockdev_testbed_detach_ioctl(testbed, node.devnode.c_str(), nullptr);
    g_object_unref(node.handler);
    node.handler = nullptr;
  }

  // --- plugging -----------------------------------------------------------

  // Plugs the phone in; false when it is in already. The testbed is
  // called without our lock held: its thread takes our lock to answer
  // ioctls, and some of its calls wait for that thread.
  //
  // The order is the kernel's: a device is reachable only once it is whole.
  // Its node answers before its sysfs entry exists, and the entry gets its
  // bus and device numbers (by which libusb finds the node) only after its
  // descriptors. The testbed announces a new entry with an "add" event of
  // its own as soon as it is made; a monitor that acted on that event at
  // once would otherwise open a node that does not answer yet, and keep the
  // device without its texts for good (libusb takes the later "add" of the
  // same device for one it knows).
  bool plug(Phone& phone) {
    auto node = std::make_shared<Node>();
    {
      std::lock_guard lock(mutex);
      if (phone.node || phone.plugging) return false;
      phone.plugging = true;
      node->phone = &phone;
      node->devnum = nextDevnum++;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%u-%zu", kBus, phone.port);
    char devnode[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03u/%03u", kBus, node->devnum);
    node->devnode = devnode;
    attachNode(*node);
    {
      std::lock_guard lock(mutex);
      phone.node = node;
      phone.plugging = false;
      nodes.push_back(node);  // kept for the handler's sake until the testbed ends
      applyMode(phone);
    }

    const auto& o = phone.options;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x", o.vendorId);
    std::string vid = ids;
    std::snprintf(ids, sizeof ids, "%04x", o.productId);
    std::string pid = ids;
    std::string busnum = std::to_string(kBus);
    std::string devnum = std::to_string(node->devnum);
    char busText[8];
    std::snprintf(busText, sizeof busText, "%03u", kBus);
    char devText[8];
    std::snprintf(devText, sizeof devText, "%03u", node->devnum);
    std::string product = std::to_string(o.vendorId) + "/" + std::to_string(o.productId) + "/100";
    // sysfs attributes end with a newline, as the kernel writes them.
    auto line = [](std::string v) { return v + "\n"; };
    const std::string attributes[][2] = {
        {"idVendor", line(vid)},
        {"idProduct", line(pid)},
        {"bcdDevice", line("0100")},
        {"speed", line("480")},
        {"bConfigurationValue", line("1")},
        {"bNumConfigurations", line("1")},
        {"bNumInterfaces", line(std::to_string(phone.interfaces.size()))},
        {"manufacturer", line("Quorvane")},
        {"product", line("Quorvane Phone")},
        {"serial", line(o.serial)},
        {"dev", line("189:" + std::to_string(node->devnum))},
    };
    const std::string properties[][2] = {
        {"DEVTYPE", "usb_device"}, {"DEVNAME", devnode},     {"BUSNUM", busText},
        {"DEVNUM", devText},       {"PRODUCT", product},     {"MAJOR", "189"},
        {"MINOR", devnum},
    };
    std::vector<gchar*> attributeList;
    for (const auto& [k, v] : attributes) {
      attributeList.push_back(const_cast<gchar*>(k.c_str()));
      attributeList.push_back(const_cast<gchar*>(v.c_str()));
    }
    attributeList.push_back(nullptr);
    std::vector<gchar*> propertyList;
    for (const auto& [k, v] : properties) {
      propertyList.push_back(const_cast<gchar*>(k.c_str()));
      propertyList.push_back(const_cast<gchar*>(v.c_str()));
    }
    propertyList.push_back(nullptr);
    gchar* path = umockdev_testbed_add_devicev(testbed, "usb", name, nullptr, attributeList.data(),
                                               propertyList.data());
    node->syspath = path;
    g_free(path);
    std::vector<uint8_t> raw = deviceDescriptor(o.vendorId, o.productId);
    std::vector<uint8_t> config = configDescriptor(phone.interfaces);
    raw.insert(raw.end(), config.begin(), config.end());
    umockdev_testbed_set_attribute_binary(testbed, node->syspath.c_str(), "descriptors", raw.data(),
                                          static_cast<gint>(raw.size()));
    umockdev_testbed_set_attribute(testbed, node->syspath.c_str(), "busnum", line(busnum).c_str());
    umockdev_testbed_set_attribute(testbed, node->syspath.c_str(), "devnum", line(devnum).c_str());
    umockdev_testbed_uevent(testbed, node->syspath.c_str(), "add");
    return true;
  }

  // Makes the device node and connects it to our ioctl handler.
  void attachNode(Node& node) {
    // The testbed links the device number but makes no file for it; the
    // node is the file the preload library opens before it connects the
    // descriptor to our handler.
    {
      gchar* root = umockdev_testbed_get_root_dir(testbed);
      std::filesystem::path file = std::filesystem::path(root) / node.devnode.substr(1);
      g_free(root);
      std::filesystem::create_directories(file.parent_path());
      std::FILE* f = std::fopen(file.c_str(), "w");
      if (f != nullptr) std::fclose(f);
    }
    node.handler = umockdev_ioctl_base_new();
    connect(node.handler, "handle-ioctl", reinterpret_cast<GCallback>(&Impl::onIoctl), &node);
    connect(node.handler, "client-connected", reinterpret_cast<GCallback>(&Impl::onConnected),
            &node);
    connect(node.handler, "client-vanished", reinterpret_cast<GCallback>(&Impl::onVanished),
            &node);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, node.devnode.c_str(), node.handler, &error)) {
      std::string message = error != nullptr ? error->message : "?";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("usb testbed: cannot attach to " + node.devnode + ": " + message);
    }
  }

  static void connect(UMockdevIoctlBase* handler, const char* signal, GCallback callback,
                      Node* node) {
    g_signal_connect_data(handler, signal, callback, node, nullptr, static_cast<GConnectFlags>(0));
  }

  std::size_t add(const EmulatedPhoneOptions& options, bool foreign) {
    Phone* phone = nullptr;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      phones.push_back(std::make_unique<Phone>(options, tciDir, foreign));
      phone = phones.back().get();
      phone->port = phones.size();
      phone->silent = foreign;
      index = phones.size() - 1;
    }
    plug(*phone);
    return index;
  }

  void applyMode(Phone& phone) {
    if (!phone.node) return;
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string file = std::string(root) + phone.node->devnode;
    g_free(root);
    ::chmod(file.c_str(), phone.mode);
  }

  std::vector<std::shared_ptr<Node>> nodes;

  // --- the ioctls ---------------------------------------------------------

  static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user) {
    auto* node = static_cast<Node*>(user);
    Impl* self = owner(node);
    std::lock_guard lock(self->mutex);
    ++node->clients;
  }
  static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<Node*>(user);
    Impl* self = owner(node);
    std::lock_guard lock(self->mutex);
    if (node->clients > 0) --node->clients;
    // The kernel ends a closing file's URBs and claims.
    auto ofClient = [client](const std::shared_ptr<Urb>& urb) { return urb->client == client; };
    std::erase_if(node->pending, ofClient);
    std::erase_if(node->completed, ofClient);
    std::erase_if(node->claimed, [client](const auto& held) { return held.second == client; });
  }

  static bool holds(const Node& node, unsigned iface, const UMockdevIoctlClient* client) {
    auto it = node.claimed.find(iface);
    return it != node.claimed.end() && it->second == client;
  }

  static Impl* owner(Node*) { return current; }
  static inline Impl* current = nullptr;

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<Node*>(user);
    Impl* self = owner(node);
    long result = 0;
    int error = 0;
    {
      std::lock_guard lock(self->mutex);
      error = self->answer(*node, client, result);
    }
    self->wake.notify_all();
    umockdev_ioctl_client_complete(client, error != 0 ? -1 : result, error);
    return TRUE;
  }

  // Answers one ioctl; the errno (0: done, `result` returned).
  int answer(Node& node, UMockdevIoctlClient* client, long& result) {
    Phone& phone = *node.phone;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto reapable = std::find_if(node.completed.begin(), node.completed.end(),
                                 [client](const auto& urb) { return urb->client == client; });
    // A vanished device's URBs can still be reaped; everything else fails.
    if (node.gone && (request != USBDEVFS_REAPURBNDELAY || reapable == node.completed.end())) {
      return ENODEV;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = resolve(arg, sizeof(uint32_t));
        if (d == nullptr) return EFAULT;
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(d->data, &caps, sizeof caps);
        unref(d);
        return 0;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        unsigned n = 0;
        if (!readArg(arg, &n, sizeof n)) return EFAULT;
        const InterfaceSpec* i = phone.byNumber(n);
        if (i == nullptr) return EINVAL;
        if (request == USBDEVFS_RELEASEINTERFACE) {
          if (!holds(node, n, client)) return EINVAL;
          node.claimed.erase(n);
          phone.record.released.push_back(n);
          return 0;
        }
        return claim(node, *i, false, client);
      }
      case USBDEVFS_DISCONNECT_CLAIM: {
        usbdevfs_disconnect_claim dc{};
        if (!readArg(arg, &dc, sizeof dc)) return EFAULT;
        const InterfaceSpec* i = phone.byNumber(dc.interface);
        if (i == nullptr) return EINVAL;
        return claim(node, *i, true, client);
      }
      case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = resolve(arg, sizeof(usbdevfs_getdriver));
        if (d == nullptr) return EFAULT;
        auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        const InterfaceSpec* i = phone.byNumber(gd->interface);
        int rc = 0;
        if (i == nullptr) {
          rc = EINVAL;
        } else if (node.claimed.count(i->number) != 0) {
          std::snprintf(gd->driver, sizeof gd->driver, "usbfs");
        } else if (!i->kernelDriver.empty() && node.detached.count(i->number) == 0) {
          std::snprintf(gd->driver, sizeof gd->driver, "%s", i->kernelDriver.c_str());
        } else {
          rc = ENODATA;
        }
        unref(d);
        return rc;
      }
      case USBDEVFS_IOCTL: {
        usbdevfs_ioctl io{};
        if (!readArg(arg, &io, sizeof io)) return EFAULT;
        const InterfaceSpec* i = phone.byNumber(static_cast<unsigned>(io.ifno));
        if (i == nullptr) return EINVAL;
        if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_DISCONNECT) {
          if (i->kernelDriver.empty() || node.detached.count(i->number) != 0) return ENODATA;
          node.detached.insert(i->number);
          phone.record.kernelDetached.push_back(i->number);
          return 0;
        }
        if (static_cast<unsigned long>(io.ioctl_code) == USBDEVFS_CONNECT) {
          node.detached.erase(i->number);
          return 0;
        }
        return ENOTTY;
      }
      case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface si{};
        if (!readArg(arg, &si, sizeof si)) return EFAULT;
        if (!holds(node, si.interface, client) || si.altsetting != 0) return EINVAL;
        return 0;
      }
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
        return 0;
      case USBDEVFS_SUBMITURB:
        return submit(node, client, arg);
      case USBDEVFS_DISCARDURB: {
        gulong address = 0;
        std::memcpy(&address, arg->data,
                    std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
        for (auto it = node.pending.begin(); it != node.pending.end(); ++it) {
          if ((*it)->address != address || (*it)->client != client) continue;
          (*it)->status = -ENOENT;
          node.completed.push_back(*it);
          node.pending.erase(it);
          ++phone.record.urbsDiscarded;
          return 0;
        }
        return EINVAL;
      }
      case USBDEVFS_REAPURBNDELAY: {
        if (reapable == node.completed.end()) return EAGAIN;
        std::shared_ptr<Urb> urb = *reapable;
        node.completed.erase(reapable);
        auto* u = reinterpret_cast<usbdevfs_urb*>(urb->urb->data);
        u->status = urb->status;
        u->actual_length = urb->actual;
        UMockdevIoctlData* slot = resolveAt(arg, sizeof(void*));
        if (slot == nullptr) return EFAULT;
        umockdev_ioctl_data_set_ptr(slot, 0, urb->urb);
        unref(slot);
        return 0;
      }
      default:
        phone.record.unknownIoctls.push_back(request);
        return ENOTTY;
    }
    (void)result;
  }

  // The kernel refuses to claim an interface its driver holds; with
  // DISCONNECT_CLAIM the caller asks it to take the interface away from
  // that driver first, which no phone-driver user may do to the modem,
  // network or storage interfaces.
  int claim(Node& node, const InterfaceSpec& i, bool disconnect, UMockdevIoctlClient* client) {
    Phone& phone = *node.phone;
    if (auto held = node.claimed.find(i.number); held != node.claimed.end()) {
      return held->second == client ? 0 : EBUSY;
    }
    if (!i.kernelDriver.empty() && node.detached.count(i.number) == 0) {
      if (!disconnect) {
        phone.record.kernelClaimsRefused.push_back(i.number);
        return EBUSY;
      }
      node.detached.insert(i.number);
      phone.record.kernelDetached.push_back(i.number);
    }
    node.claimed[i.number] = client;
    phone.record.claimed.push_back(i.number);
    return 0;
  }

  static UMockdevIoctlData* resolve(UMockdevIoctlData* arg, std::size_t len) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, len, &error);
    if (error != nullptr) {
      g_error_free(error);
      return nullptr;
    }
    return d;
  }
  static UMockdevIoctlData* resolveAt(UMockdevIoctlData* arg, std::size_t len) {
    return resolve(arg, len);
  }
  static bool readArg(UMockdevIoctlData* arg, void* out, std::size_t len) {
    UMockdevIoctlData* d = resolve(arg, len);
    if (d == nullptr) return false;
    std::memcpy(out, d->data, len);
    unref(d);
    return true;
  }

  int submit(Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Phone& phone = *node.phone;
    auto urb = std::make_shared<Urb>();
    urb->client = client;
    urb->urb = resolve(arg, sizeof(usbdevfs_urb));
    if (urb->urb == nullptr) return EFAULT;
    // DISCARDURB names the URB by its address in the caller.
    urb->address = urb->urb->client_addr;
    const auto* u = reinterpret_cast<const usbdevfs_urb*>(urb->urb->data);
    urb->type = u->type;
    urb->endpoint = u->endpoint;
    urb->length = u->buffer_length;
    if (u->buffer_length < 0 || u->buffer_length > 1 << 20) return EINVAL;
    if (u->buffer_length > 0) {
      GError* error = nullptr;
      urb->buffer = umockdev_ioctl_data_resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                                                static_cast<gsize>(u->buffer_length), &error);
      if (error != nullptr) {
        g_error_free(error);
        return EFAULT;
      }
    }
    ++phone.record.urbsSubmitted;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      if (urb->length < 8) return EINVAL;
      if (phone.texts == UsbTestbed::Texts::Held && isTextRead(*urb)) {
        node.pending.push_back(urb);
        return 0;
      }
      answerControl(phone, *urb);
      node.completed.push_back(urb);
      return 0;
    }
    if (urb->type != USBDEVFS_URB_TYPE_BULK) return EINVAL;
    urb->target = phone.byEndpoint(urb->endpoint);
    if (urb->target == nullptr) return ENOENT;
    // The kernel lets only the holder of an interface use its endpoints.
    if (!holds(node, urb->target->number, client)) return EINVAL;
    if ((urb->endpoint & 0x80) == 0) {
      std::span<const uint8_t> data(urb->buffer ? urb->buffer->data : nullptr,
                                    static_cast<std::size_t>(urb->length));
      if (urb->target->role == Role::TestBulk && !phone.silent) phone.bulk.write(data);
      urb->actual = urb->length;
      node.completed.push_back(urb);
      return 0;
    }
    node.pending.push_back(urb);
    return 0;
  }

  static bool isTextRead(const Urb& urb) {
    const uint8_t* b = urb.buffer->data;
    return b[0] == 0x80 && b[1] == 6 && b[3] == 3;
  }

  // Control transfers: standard descriptor reads on the device, the phone
  // driver's requests on the test-command interface; anything else stalls.
  void answerControl(Phone& phone, Urb& urb) {
    uint8_t* b = urb.buffer->data;
    const uint8_t requestType = b[0];
    const uint8_t request = b[1];
    const uint16_t value = static_cast<uint16_t>(b[2] | (b[3] << 8));
    const uint16_t index = static_cast<uint16_t>(b[4] | (b[5] << 8));
    const auto wLength = static_cast<std::size_t>(b[6] | (b[7] << 8));
    const std::size_t room = std::min(wLength, static_cast<std::size_t>(urb.length - 8));
    auto reply = [&](const std::vector<uint8_t>& data) {
      std::size_t n = std::min(room, data.size());
      std::copy_n(data.begin(), n, b + 8);
      urb.actual = static_cast<int>(n);
      urb.status = 0;
    };
    urb.status = -EPIPE;
    urb.actual = 0;
    if (requestType == 0x80 && request == 6) {
      const uint8_t type = static_cast<uint8_t>(value >> 8);
      const uint8_t n = static_cast<uint8_t>(value & 0xFF);
      if (type == 1) return reply(deviceDescriptor(phone.options.vendorId, phone.options.productId));
      if (type == 2) return reply(configDescriptor(phone.interfaces));
      if (type != 3 || phone.texts == UsbTestbed::Texts::Stalled) return;
      if (n == 0) return reply({4, 3, 0x09, 0x04});
      if (n == 1) return reply(stringDescriptor("Quorvane"));
      if (n == 2) return reply(stringDescriptor("Quorvane Phone"));
      if (n == 3) return reply(stringDescriptor(phone.options.serial));
      if (n >= 4 && n - 4u < phone.interfaces.size()) {
        return reply(stringDescriptor(phone.interfaces[n - 4u].text));
      }
      return;
    }
    if ((requestType & 0x1F) != 1) return;
    const InterfaceSpec* target = phone.byNumber(index & 0xFF);
    if (target == nullptr || target->role != Role::TestControl) return;
    const bool in = (requestType & 0x80) != 0;
    if (in && phone.silent) return reply({});
    std::span<const uint8_t> out(b + 8, in ? 0 : room);
    if (!in && phone.silent) {
      urb.status = 0;
      urb.actual = static_cast<int>(room);
      return;
    }
    UsbControlInterface::Result r = phone.control.control(std::span<const uint8_t>(b, 8), out);
    if (r.stalled) return;
    if (in) return reply(r.in);
    urb.status = 0;
    urb.actual = static_cast<int>(room);
  }

  // --- the worker: bulk reads that wait for the phone ---------------------

  void work(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      bool progressed = false;
      for (auto& phone : phones) {
        if (!phone->node || phone->node->gone) continue;
        progressed = serveReads(*phone) || progressed;
      }
      // Replies and datalogs become ready with time; a short look again
      // keeps their delays close to the phone's.
      wake.wait_for(lock, stop, 2ms, [] { return false; });
      (void)progressed;
    }
  }

  bool serveReads(Phone& phone) {
    Node& node = *phone.node;
    bool any = false;
    for (auto it = node.pending.begin(); it != node.pending.end();) {
      Urb& urb = **it;
      if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // A held text read.
        if (phone.texts == UsbTestbed::Texts::Held) {
          ++it;
          continue;
        }
        answerControl(phone, urb);
        node.completed.push_back(*it);
        it = node.pending.erase(it);
        any = true;
        continue;
      }
      Bytes data;
      bool done = false;
      if (!phone.silent) {
        switch (urb.target->role) {
          case Role::TestBulk:
            data = phone.bulk.read(static_cast<std::size_t>(urb.length), 0ms);
            done = !data.empty();
            break;
          case Role::McuLog:
          case Role::DspLog:
            if (Clock::now() >= phone.nextDatalog) {
              data = phone.model
                         ->datalog(urb.target->role == Role::McuLog ? DatalogChannel::Mcu
                                                                    : DatalogChannel::Dsp)
                         .next(std::min<std::size_t>(static_cast<std::size_t>(urb.length), 512));
              phone.nextDatalog = Clock::now() + 8ms;
              done = true;
            }
            break;
          default:
            break;
        }
      }
      if (!done) {
        ++it;
        continue;
      }
      std::size_t n = std::min(data.size(), static_cast<std::size_t>(urb.length));
      std::copy_n(data.begin(), n, urb.buffer->data);
      urb.actual = static_cast<int>(n);
      urb.status = 0;
      node.completed.push_back(*it);
      it = node.pending.erase(it);
      any = true;
    }
    return any;
  }
};

// umockdev's own check answers false even under its wrapper here; what
// counts is whether the preload library is mapped into this process.
bool UsbTestbed::available() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    found = std::strstr(line, "libumockdev-preload") != nullptr;
  }
  std::fclose(maps);
  return found;
}

UsbTestbed::UsbTestbed(std::filesystem::path tciDir) {
  if (!available()) {
    throw std::runtime_error("usb testbed: the process runs without umockdev's preload library");
  }
  if (Impl::current != nullptr) throw std::logic_error("usb testbed: one per process");
  impl_ = std::make_unique<Impl>(std::move(tciDir));
  Impl::current = impl_.get();
}

UsbTestbed::~UsbTestbed() {
  impl_.reset();
  Impl::current = nullptr;
}

std::size_t UsbTestbed::addPhone(const EmulatedPhoneOptions& options) {
  return impl_->add(options, false);
}

void UsbTestbed::addForeignDevice(uint16_t vendorId, uint16_t productId) {
  EmulatedPhoneOptions o;
  o.vendorId = vendorId;
  o.productId = productId;
  o.serial = "OTHER";
  impl_->add(o, true);
}

bool UsbTestbed::unplug(std::size_t index) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(impl_->mutex);
    Phone& phone = impl_->at(index);
    if (!phone.node) return false;
    node = phone.node;
    node->gone = true;
    // What the kernel does to a vanished device's URBs: they end with
    // ENODEV and can still be reaped.
    for (auto& urb : node->pending) {
      urb->status = -ENODEV;
      urb->actual = 0;
      node->completed.push_back(urb);
    }
    node->pending.clear();
    phone.node.reset();
  }
  impl_->wake.notify_all();
  umockdev_testbed_uevent(impl_->testbed, node->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, node->syspath.c_str());
  // The node's listening socket goes with the device; files still open on
  // it keep their connections (and their ENODEV answers) until they close.
  // The node itself stays with `nodes`: those connections still call its
  // handlers.
  impl_->detach(*node);
  return true;
}

bool UsbTestbed::plug(std::size_t index) {
  Phone* phone = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    phone = &impl_->at(index);
  }
  return impl_->plug(*phone);
}

void UsbTestbed::setSilent(std::size_t index, bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->at(index).silent = silent;
}

void UsbTestbed::setTexts(std::size_t index, Texts how) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->at(index).texts = how;
  }
  impl_->wake.notify_all();
}

void UsbTestbed::setNodeMode(std::size_t index, unsigned mode) {
  std::lock_guard lock(impl_->mutex);
  Phone& phone = impl_->at(index);
  phone.mode = mode;
  impl_->applyMode(phone);
}

PhoneModel& UsbTestbed::phone(std::size_t index) {
  std::lock_guard lock(impl_->mutex);
  return *impl_->at(index).model;
}

EmulatedPhoneRecord UsbTestbed::record(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->at(index).record;
}

std::size_t UsbTestbed::pendingUrbs(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  const Phone& phone = impl_->at(index);
  return phone.node ? phone.node->pending.size() : 0;
}

std::vector<unsigned> UsbTestbed::claimedNow(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  const Phone& phone = impl_->at(index);
  if (!phone.node) return {};
  std::vector<unsigned> claimed;
  for (const auto& [iface, holder] : phone.node->claimed) claimed.push_back(iface);
  return claimed;
}

std::string UsbTestbed::devNode(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  const Phone& phone = impl_->at(index);
  return phone.node ? phone.node->devnode : std::string();
}

}  // namespace corvel::sim
