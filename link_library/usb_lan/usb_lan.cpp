// Finding USB LAN phones and connecting their ports.
//
// The adapter's test-command slot is reserved in the device table when the
// adapter is found, and filled by the connection thread once the phone
// answers; a thread that ends without a connection gives the slot back, so
// no other record can be written over it meanwhile and no half-made slot is
// left behind.

#include "usb_lan/usb_lan.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"
#include "usb_lan/tcp_connection.h"

namespace zenlo {

namespace {

using std::chrono::milliseconds;

constexpr const char* kNoLocalAddressDeviceIp = "172.16.16.6";
constexpr const char* kNoHubDeviceIp = "192.168.16.2";
constexpr const char* kNoLease = "255.255.255.255";
constexpr const char* kOtherLanVendor = "vid_045e";
constexpr const char* kRegistryRoot = "HKEY_LOCAL_MACHINE";
constexpr uint16_t kEightByteHeaderPid = 0x7001;

constexpr int kHubPasses = 10;
// Upper bounds of the interface walks: every class has far fewer.
constexpr int32_t kMaxInterfaces = 256;
constexpr milliseconds kDhcpPoll{100};
constexpr milliseconds kRetryPause{50};
constexpr milliseconds kSettlePause{500};
constexpr milliseconds kFlashReceiveTimeout{10000};
constexpr milliseconds kStreamReceiveTimeout{5000};

// Serialises ConnectBlan and StopLanThread: the thread handle is replaced
// under it.
std::mutex& LanLock() {
  static std::mutex lock;
  return lock;
}

void EndLanThreadLocked(LinkInstance& link) {
  if (link.LanThread.joinable()) {
    link.LanThread.request_stop();
    link.LanThread.join();
  }
  link.LanThread = std::jthread();
}

bool IsUsbLanAdapter(std::string_view path) {
  return path.find("vid_" + PhoneVendorId()) != std::string_view::npos ||
         path.find(kOtherLanVendor) != std::string_view::npos;
}

// The phone's address from the port of the USB hub that the adapter sits
// on: up to 10 passes over the hubs.
std::optional<std::string> FindDeviceIp(SUI& sui, SUID& adapter) {
  const TextBuf driverKey = adapter.properties[kPropDriver];
  for (int pass = 0; pass < kHubPasses && !sui.ShuttingDown(); ++pass) {
    for (int32_t n = 0; n < kMaxInterfaces; ++n) {
      SUID hub;
      const int32_t r = sui.GetInterfacePath(kUsbHubClass, n, &hub.path, nullptr);
      if (r == rc::NoMoreDevices) break;
      if (r != rc::Ok) continue;
      TextBuf ip;
      // The port's text comes from the device: it is used only when it is
      // an address.
      if (sui.FindHubPortIp(&adapter, &hub, driverKey, &ip) && IsIpv4Address(ip.View())) {
        return ip.Str();
      }
    }
  }
  return std::nullopt;
}

// The DHCP server that gave the adapter its address is the phone. Waits,
// within a bound, while the adapter has no lease yet.
std::optional<std::string> WaitForDhcpServer(const LinkInstance& link, SUI& sui,
                                            const SUID& adapter) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + adapter.adapterGuid.Str() +
                          "\\Parameters\\Tcpip";
  auto& clock = corvel::clock::current();
  const auto start = clock.now();
  for (;;) {
    clock.sleepFor(kDhcpPoll);
    TextBuf value;
    if (SUI::RegStringValue(kRegistryRoot, key.c_str(), "DhcpServer", &value, 0)) {
      const std::string server(value.c_str());
      if (server != kNoLease && IsIpv4Address(server)) return server;
    }
    // A stop raises DataLoggerStop before it shuts the layer down: it must
    // not wait out the whole bound here.
    if (sui.ShuttingDown() || link.DataLoggerStop.load() != 0 ||
        clock.now() - start >= kDhcpWaitLimit) {
      return std::nullopt;
    }
  }
}

void SetEndpointAddress(SUI& sui, size_t index, const std::string& ip, const std::string& localIp,
                        int32_t port, bool keepClass) {
  SocketEndpoint endpoint;
  if (keepClass) sui.GetEndpoint(index, &endpoint);
  endpoint.ip.Assign(ip.c_str());
  endpoint.localIp.Assign(localIp.c_str());
  endpoint.port = port;
  endpoint.localPortValue = 0;
  if (!keepClass) {
    endpoint.classGuid.clear();
    endpoint.externalMarker = 0;
  }
  sui.SetEndpoint(index, endpoint);
}

// Walks the network adapters; the last USB LAN adapter decides the
// device address, the endpoints and the mode. nullopt when there is none.
std::optional<SUID> FindLanAdapter(LinkInstance& link, SUI& sui) {
  std::optional<SUID> chosen;
  for (int32_t n = 0; n < kMaxInterfaces && !sui.ShuttingDown(); ++n) {
    SUID adapter;
    TextBuf path;
    const int32_t r = sui.GetInterfacePath(kNetworkClass, n, &path, &adapter.properties);
    if (r == rc::NoMoreDevices) break;
    if (r != rc::Ok) continue;
    path.ToLower();
    if (!IsUsbLanAdapter(path.View())) continue;

    adapter.path = path;
    adapter.ParseDevicePath();
    adapter.dataProtocol = SUID_DATA_SOCK;
    const std::string deviceIp = FindDeviceIp(sui, adapter).value_or(kNoHubDeviceIp);
    link.SetDeviceIp(deviceIp);
    SetEndpointAddress(sui, kEndpointAdapter, deviceIp, link.LocalIp(), kLanTestCommandPort, true);
    if (adapter.properties[kPropMfg].Find("Quorvane") >= 0) {
      link.LanMode.store(kLanModeQuorvane);
    } else if (const auto server = WaitForDhcpServer(link, sui, adapter)) {
      SetEndpointAddress(sui, kEndpointDhcp, *server, "", kLanTestCommandPort, false);
      SetEndpointAddress(sui, kEndpointDhcpModem, *server, "", kLanModemPort, false);
    } else {
      // No lease within the bound: the phone is taken to be at the address
      // that endpoint 2 names already, its modem port beside it.
      SocketEndpoint given;
      sui.GetEndpoint(kEndpointDhcp, &given);
      SetEndpointAddress(sui, kEndpointDhcpModem, given.ip.Str(), given.localIp.Str(),
                         kLanModemPort, false);
    }
    chosen = std::move(adapter);
  }
  return chosen;
}

// ----- the connection thread -----

class LanConnector {
 public:
  LanConnector(std::stop_token stop, LinkInstance& link, SUI& sui, int32_t slot)
      : stop_(std::move(stop)), link_(link), sui_(sui), slot_(slot) {}

  // True when the reserved slot was filled.
  bool Run();

 private:
  bool Ending() const {
    return stop_.stop_requested() || link_.DataLoggerStop.load() != 0 || sui_.ShuttingDown();
  }
  // Sleeps unless the stop comes first; false when it did.
  bool Pause(milliseconds duration) const {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop_, duration, [] { return false; });
    return !Ending();
  }
  static bool Usable(const SocketEndpoint& endpoint) { return IsIpv4Address(endpoint.ip.View()); }
  std::shared_ptr<TcpConnection> Connect(const std::string& ip, const std::string& localIp,
                                         int32_t port) const {
    return std::make_shared<TcpConnection>(ip.c_str(), localIp.empty() ? nullptr : localIp.c_str(),
                                           port, 0, TcpConnection::kClient, 0, stop_);
  }
  // A further socket slot of the phone, sharing the adapter's path so that
  // the adapter's removal takes it along.
  bool StoreSocketSlot(int32_t type, int32_t framing, std::shared_ptr<TcpConnection> connection);
  void RunFlash(const std::string& ip, const std::string& localIp);
  void RunTestCommand(const std::string& ip, const std::string& localIp);

  std::stop_token stop_;
  LinkInstance& link_;
  SUI& sui_;
  int32_t slot_;
  int32_t mode_ = 0;
  TextBuf path_;
  std::string classGuid_;
};

bool LanConnector::Run() {
  const int32_t endpoints = sui_.EndpointFillCount();
  if (endpoints <= 0) return false;
  mode_ = link_.LanMode.load();
  const bool flash = link_.FlashSockEnum.load() != 0;

  size_t e = 0;
  SocketEndpoint endpoint;
  std::shared_ptr<TcpConnection> connection;
  for (;;) {
    if (Ending()) return false;
    switch (mode_) {
      case kLanModeQuorvane:
        e = kEndpointAdapter;
        break;
      case kLanModeDhcp:
        e = kEndpointDhcp;
        break;
      case kLanModePlainTcp:
        e = kEndpointPlainTcp;
        break;
      default:
        break;  // any other mode keeps turning through the entries
    }
    // An entry without an address, or without a port to connect to, ends
    // the thread: trying it again could never succeed.
    if (!sui_.GetEndpoint(e, &endpoint) || !Usable(endpoint)) return false;
    const int32_t port = flash ? kLanApFlashPort : endpoint.port;
    if (port <= 0 || port > 65535) return false;
    connection = Connect(endpoint.ip.Str(), endpoint.localIp.Str(), port);
    if (Ending()) return false;
    if (connection->Error() == TcpConnection::kOk) break;
    // The test socket is tried until it connects or the thread is ended.
    connection.reset();
    if (!Pause(kRetryPause)) return false;
    e = e + 1 < static_cast<size_t>(endpoints) ? e + 1 : 0;
  }

  int32_t framing = flash ? SUID_FRAME_FLASH : SUID_FRAME_HDR12;
  const int32_t type = flash                         ? SUID_TYPE_AP_FLASH
                       : mode_ == kLanModePlainTcp ? SUID_TYPE_LAN_TEST_CMD
                                                   : SUID_TYPE_TEST_CMD;
  // A type-48 slot counts as a test-command interface.
  const int32_t counted = flash ? SUID_TYPE_AP_FLASH : SUID_TYPE_TEST_CMD;
  if (flash) connection->SetReceiveTimeout(kFlashReceiveTimeout);
  const bool filled = sui_.FillReservedSlot(static_cast<uint32_t>(slot_), [&](SUID& s) {
    if (!flash && mode_ == kLanModeDhcp && s.pid == kEightByteHeaderPid) framing = SUID_FRAME_HDR8;
    s.index = slot_;
    s.dataProtocol = SUID_DATA_SOCK;
    s.type = type;
    s.framing = framing;
    s.socket = connection;
    path_ = s.path;
    classGuid_ = s.classGuid;
    return counted;
  });
  if (!filled) {
    // The adapter left while the phone was being connected.
    connection->Close();
    return false;
  }
  link_.InterfacePresent.store(1);

  const std::string ip = endpoint.ip.Str();
  const std::string localIp = endpoint.localIp.Str();
  if (flash) {
    RunFlash(ip, localIp);
  } else {
    RunTestCommand(ip, localIp);
  }
  return true;
}

bool LanConnector::StoreSocketSlot(int32_t type, int32_t framing,
                                   std::shared_ptr<TcpConnection> connection) {
  SUID record;
  record.eventKind = kEventEnumeration;
  record.type = type;
  record.framing = framing;
  record.dataProtocol = SUID_DATA_SOCK;
  record.path = path_;
  record.classGuid = classGuid_;
  record.socket = connection;
  if (sui_.StoreRecord(std::move(record)) == rc::Ok) return true;
  connection->Close();
  return false;
}

void LanConnector::RunFlash(const std::string& ip, const std::string& localIp) {
  PostToMainWindow(link_, Notice::LanConnected);
  auto bp = Connect(ip, localIp, kLanBpFlashPort);
  if (Ending() || bp->Error() != TcpConnection::kOk) return;
  bp->SetReceiveTimeout(kFlashReceiveTimeout);
  StoreSocketSlot(SUID_TYPE_BP_FLASH, SUID_FRAME_FLASH, std::move(bp));
}

void LanConnector::RunTestCommand(const std::string& ip, const std::string& localIp) {
  std::string address = ip;
  std::string local = localIp;
  if (mode_ == kLanModeDhcp) {
    SocketEndpoint modemEndpoint;
    if (sui_.GetEndpoint(kEndpointDhcpModem, &modemEndpoint) && Usable(modemEndpoint)) {
      address = modemEndpoint.ip.Str();
      local = modemEndpoint.localIp.Str();
      auto modem = Connect(address, local, kLanModemPort);
      if (Ending()) return;
      // A phone without a modem port still has its test commands and
      // datalogs: they go on without the modem slot.
      if (modem->Error() == TcpConnection::kOk) {
        modem->SetReceiveTimeout(kStreamReceiveTimeout);
        modem->ExpectUnasked();
        StoreSocketSlot(SUID_TYPE_MODEM, SUID_FRAME_TEXT, std::move(modem));
      }
    }
  }
  if (!Pause(kSettlePause)) return;
  PostToMainWindow(link_, Notice::LanConnected);

  bool logging = false;
  for (const auto& [port, type] : {std::pair{kLanMcuLogPort, SUID_TYPE_MCU_LOG},
                                  std::pair{kLanDspLogPort, SUID_TYPE_DSP_LOG}}) {
    auto log = Connect(address, local, port);
    if (Ending()) return;
    if (log->Error() != TcpConnection::kOk) continue;
    log->SetReceiveTimeout(kStreamReceiveTimeout);
    if (StoreSocketSlot(type, SUID_FRAME_NONE, std::move(log))) logging = true;
  }
  if (logging) SetDataLogInterfaces(link_, 1);
}

void BlanConnectThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                       int32_t slot) {
  bool filled = false;
  try {
    LanConnector connector(std::move(stop), link, *sui, slot);
    filled = connector.Run();
  } catch (...) {
    // Out of memory: the thread ends as when a connection cannot be made.
  }
  if (!filled) sui->ReleaseReservedSlot(static_cast<uint32_t>(slot));
  // Set by the starter before the thread ran; cleared here as the last act.
  link.LanThreadRunning.store(0);
}

}  // namespace

bool IsIpv4Address(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  in_addr address{};
  return ::inet_pton(AF_INET, copy.c_str(), &address) == 1;
}

void StopLanThread(LinkInstance& link) {
  std::lock_guard lock(LanLock());
  EndLanThreadLocked(link);
}

int32_t ConnectBlan(LinkInstance& link, int plainTcp) {
  try {
    std::lock_guard lock(LanLock());
    if (!link.ReadUsbLanLocalIp()) link.SetDeviceIp(kNoLocalAddressDeviceIp);
    const std::shared_ptr<SUI> sui = link.Sui();
    if (!sui || !sui->HasSlotTable() || !sui->HasEndpointTable()) return rc::NullPointer;
    EndLanThreadLocked(link);

    SUID testSlot;
    if (plainTcp == 1) {
      link.LanMode.store(kLanModePlainTcp);
    } else {
      link.LanMode.store(kLanModeDhcp);
      auto adapter = FindLanAdapter(link, *sui);
      if (!adapter) return rc::Ok;
      testSlot = std::move(*adapter);
    }
    if (sui->ShuttingDown()) return rc::Ok;

    int32_t slot = -1;
    if (const int32_t r = sui->ReserveSlot(std::move(testSlot), &slot); r != rc::Ok) return r;
    // The flag is set before the thread starts, so a caller that looks once
    // this returns sees it set; the thread clears it as its last act.
    link.LanThreadRunning.store(1);
    try {
      link.LanThread = std::jthread(BlanConnectThread, std::ref(link), sui, slot);
    } catch (...) {
      link.LanThreadRunning.store(0);
      sui->ReleaseReservedSlot(static_cast<uint32_t>(slot));
      return rc::LanThreadFailed;
    }
    return rc::Ok;
  } catch (...) {
    return rc::LanThreadFailed;
  }
}

}  // namespace zenlo
