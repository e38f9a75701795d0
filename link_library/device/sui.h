// SUI: the link library's model of the phones attached to the computer. It
// finds the phone's interfaces through the device seam, classifies each one
// by what it carries, keeps one SUID per interface in a table of 128 slots,
// follows arrivals and removals, and moves bytes to and from the phone
// (control and bulk requests of the phone driver, the USB modem, TCP
// sockets of USB LAN phones).
//
// Threads: the exports, the instance's window and worker threads and the
// USB LAN thread all use one SUI. `TableLock` guards the tables and the
// counters; every lookup copies a slot (or the part of it a test command
// needs) under it, and the copy is the caller's own. Every change of the
// slots moves the table to a new generation (numbers never repeat, not even
// across layers), so a thread may keep what it last looked up and use it
// again without the lock while the generation stands. `BulkReadLock` and
// `BulkWriteLock` serialise the bulk transfers. Device requests are made
// outside every lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/clock/clock.h"
#include "corvel/devices/backend.h"
#include "corvel/devices/wire.h"
#include "device/ptr_array.h"
#include "device/rf_tray_area.h"
#include "device/socket_endpoint.h"
#include "device/stream_links.h"
#include "device/suid.h"
#include "text/text_buf.h"

namespace zenlo {

// The system error a request reports when the layer refuses or abandons it
// (ERROR_OPERATION_ABORTED).
inline constexpr uint32_t kOperationAborted = 995;

// Phone driver requests, and the USB hub requests of the hub walk (the
// seam's request codes under the driver's names).
inline constexpr uint32_t IOCTL_PHONE_GET_DESCRIPTOR = corvel::devices::requests::GetDescriptor;
inline constexpr uint32_t IOCTL_PHONE_CONTROL = corvel::devices::requests::Control;
inline constexpr uint32_t IOCTL_PHONE_BULK_WRITE = corvel::devices::requests::BulkWrite;
inline constexpr uint32_t IOCTL_PHONE_BULK_READ = corvel::devices::requests::BulkRead;
inline constexpr uint32_t IOCTL_PHONE_INTFC_DESCR = corvel::devices::requests::InterfaceDescriptor;
inline constexpr uint32_t IOCTL_USB_GET_NODE_INFORMATION =
    corvel::devices::requests::HubNodeInformation;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION =
    corvel::devices::requests::HubNodeConnectionInformation;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX =
    corvel::devices::requests::HubNodeConnectionInformationEx;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME =
    corvel::devices::requests::HubNodeConnectionDriverKeyName;
inline constexpr uint32_t IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION =
    corvel::devices::requests::HubDescriptorFromNodeConnection;
inline constexpr uint32_t IOCTL_SCSI_PASS_THROUGH = corvel::devices::requests::ScsiPassThrough;

inline constexpr size_t kSlotCount = 128;
inline constexpr size_t kTraySlotCount = 16;
inline constexpr size_t kEndpointCount = 32;
inline constexpr size_t kBulkWriteBufferSize = 4096;
inline constexpr size_t kBulkReadBufferSize = 4101;  // 4-byte header and 4096 data bytes
inline constexpr size_t kReplyAreaSize = 8192;
inline constexpr size_t kMaxSocketReplyData = 1048576;
// The largest data length a bulk request carries: n + (n mod 16) <= 4096
// with n = length + 6.
inline constexpr size_t kMaxBulkData = 4090;
// The largest test-command reply taken on bulk (header and data of all its
// messages).
inline constexpr size_t kMaxBulkReply = 4096;
// How long one status request of a control interface may take.
inline constexpr int32_t kStatusPollWaitMs = 20000;

// Stream kinds of SUIRecvStream.
inline constexpr int32_t kStreamSocket = 4;
inline constexpr int32_t kStreamSerial = 5;

// Registered-message names broadcast by the device layer.
inline constexpr const char* WM_ZENLO_DEVICE_ARRIVAL = "WM_ZENLO_DEVICE_ARRIVAL";
inline constexpr const char* WM_ZENLO_MDMDEVICE_ARRIVAL = "WM_ZENLO_MDMDEVICE_ARRIVAL";

// The bulk-request length for `dataLength` data bytes: n + (n mod 16),
// n = dataLength + 6.
constexpr size_t BulkRequestLength(size_t dataLength) {
  const size_t n = dataLength + 6;
  return n + n % 16;
}

// Whether a command selects AT text replies: it begins with "AT" or "at".
bool IsAtCommand(std::span<const uint8_t> command);

// Holds a test-command reply fetched on a control interface to its 8-byte
// header: 0, 283 when the reply carries less than its header or its length
// field announce, 288 when it announces more than `limit` bytes in all. A
// message without the reply-message marker after the driver's header is
// not judged (0).
int32_t CheckControlReply(std::span<const uint8_t> message, size_t limit);

// What a test command takes from its slot: the transport, and for a USB
// interface the device handle the table slot keeps open between commands.
struct CommandSlot {
  uint32_t index = 0;
  int32_t dataProtocol = SUID_DATA_NONE;
  int32_t framing = SUID_FRAME_NONE;
  int32_t interfaceNumber = -1;
  DeviceHandlePtr handle;
  // The handle was kept from an earlier command (it may have gone stale
  // since: the device left and no removal has been seen yet).
  bool kept = false;
  // The interface's path, taken only when the slot keeps no handle.
  std::string path;
  std::shared_ptr<SocketLink> socket;
  std::shared_ptr<ModemPort> modem;
  // Borrowed: the RememberedSlot the copy was taken with holds it, and a
  // thread changes that only through its next lookup.
  ReplyTrack* replies = nullptr;
};

class SUI;

// What a thread last took with SUI::TakeCommandSlot: the lookup, the
// table's generation then, and the copy it gave. The device handle, socket
// and port are held weakly (a thread that stops sending keeps no device,
// socket or port alive); the reply record, which holds nothing of the
// device, is held for as long as the thread remembers the slot, so that a
// command borrows it instead of taking a reference each time. One
// thread's own; the layer only reads and writes it for that thread's
// lookups.
struct RememberedSlot {
  const SUI* owner = nullptr;
  uint64_t generation = 0;
  int32_t type = 0;
  int32_t fallback = 0;
  uint32_t index = 0;
  CommandSlot plain;  // the copy without its shared parts
  std::weak_ptr<corvel::devices::DeviceHandle> handle;
  std::weak_ptr<SocketLink> socket;
  std::weak_ptr<ModemPort> modem;
  std::shared_ptr<ReplyTrack> replies;
  bool hasHandle = false;
  bool hasSocket = false;
  bool hasModem = false;

  // `track`: the reply record `copy` borrows.
  void Remember(const SUI* sui, uint64_t seen, int32_t t, int32_t f, uint32_t i,
                const CommandSlot& copy, std::shared_ptr<ReplyTrack> track) {
    owner = sui;
    generation = seen;
    type = t;
    fallback = f;
    index = i;
    CopyPlainParts(copy, plain);
    handle = copy.handle;
    socket = copy.socket;
    modem = copy.modem;
    replies = std::move(track);
    hasHandle = copy.handle != nullptr;
    hasSocket = copy.socket != nullptr;
    hasModem = copy.modem != nullptr;
  }

  // Fills `copy` as the lookup filled it; false when something it held has
  // gone since (the table has then changed too, and the lookup is made
  // afresh).
  template <typename T>
  static bool Restore(const std::weak_ptr<T>& weak, bool had, std::shared_ptr<T>& into) {
    if (!had) {
      into.reset();
      return true;
    }
    into = weak.lock();
    return into != nullptr;
  }
  bool Restore(CommandSlot& copy) const {
    if (!Restore(handle, hasHandle, copy.handle) || !Restore(socket, hasSocket, copy.socket) ||
        !Restore(modem, hasModem, copy.modem)) {
      return false;
    }
    copy.replies = replies.get();
    CopyPlainParts(plain, copy);
    return true;
  }

  // Every part of a slot copy but its shared ones.
  static void CopyPlainParts(const CommandSlot& from, CommandSlot& to) {
    to.index = from.index;
    to.dataProtocol = from.dataProtocol;
    to.framing = from.framing;
    to.interfaceNumber = from.interfaceNumber;
    to.kept = from.kept;
    // A slot that keeps its handle carries no path: nearly every command.
    if (from.path.empty()) {
      to.path.clear();
    } else {
      to.path = from.path;
    }
  }
};

class SUI {
 public:
  using Backend = corvel::devices::DeviceBackend;
  using Properties = std::array<TextBuf, 6>;

  // Never fails; without a backend every device request fails as if the
  // device could not be opened.
  explicit SUI(std::shared_ptr<Backend> backend);
  ~SUI();
  SUI(const SUI&) = delete;
  SUI& operator=(const SUI&) = delete;

  // ----- the device table -----
  void ReleaseSui();
  int32_t ResetSuidTable();
  int32_t EnumerateDevices(int32_t modemSwitch);
  int32_t GetSuids(SUID* record, int32_t n);
  int32_t ClassifySuid(SUID* record);
  int32_t HandleDeviceEvent(SUID* record);
  bool IsEventRelevant(const SUID* record);
  int32_t GetSuidByType(SUID* destination, int32_t type, uint32_t index);
  // The slot GetSuidByType finds for `type` (else `fallback`) at `index`,
  // with the handle it keeps, if any; false when neither is found.
  bool TakeCommandSlot(int32_t type, int32_t fallback, uint32_t index, CommandSlot* slot);
  // The same, with what the calling thread last took kept in `remembered`
  // (the caller's, reached once for all its lookups) instead of in storage
  // of the thread that every lookup would reach anew. The same lookup on
  // an unchanged table gives the same copy: a command takes its slot twice,
  // and the lock and the table are spared both times (and, inline, the
  // call).
  bool TakeCommandSlot(int32_t type, int32_t fallback, uint32_t index, CommandSlot* slot,
                       RememberedSlot& remembered) {
    if (!slot) return false;
    if (remembered.owner == this && remembered.generation == generation_.load() &&
        remembered.type == type && remembered.fallback == fallback && remembered.index == index &&
        remembered.Restore(*slot)) {
      return true;
    }
    return TakeSlotFromTable(type, fallback, index, slot, remembered);
  }
  // Gives `slot` a handle of its interface when it has none: a new one,
  // which the table slot keeps from now on while it holds the same record.
  // False when the interface cannot be opened. A slot that keeps its
  // handle, as it does for every command after the first, costs no call.
  bool OpenCommandSlot(CommandSlot* slot) {
    if (slot && slot->handle) return true;
    return OpenSlotHandle(slot);
  }
  // The table slot lets go of `dropped` (a handle a transfer gave up on: its
  // request failed or the device left), so that the next command opens the
  // interface afresh.
  void ForgetKeptHandle(const CommandSlot& slot, const corvel::devices::DeviceHandle* dropped);
  // Every slot lets go of the handle it keeps (the phones change their
  // configuration, or the layer stops).
  void ForgetKeptHandles();
  int32_t ReadDevDescriptor(SUID* record, char* text, int32_t code);
  int32_t GetInterfacePath(std::string_view classGuid, int32_t n, TextBuf* path,
                           Properties* properties);
  bool FindHubPortIp(SUID* adapter, SUID* hub, const TextBuf& driverKey, TextBuf* ip);
  // Settings-store string values: `root` and `subkey` name the section.
  static bool RegStringValue(std::string_view root, const char* subkey, const char* name,
                             TextBuf* value, int32_t write);
  bool OpenSuid(SUID* record, bool synchronous);
  bool CloseSuid(SUID* record);
  bool AddSocketEndpoint(const char* ip, const char* localIp, int32_t port, int32_t localPortValue,
                         std::string_view classGuid);

  // ----- configuration switches and modem slots (config_switches.cpp) -----
  int32_t SwitchDevCfg(uint32_t config, int32_t kind, int32_t n);
  int32_t SwitchDevCfgRetry(int32_t kind);
  int32_t AddModemDevice(int32_t n);
  int32_t RemoveModemDevices();
  bool MatchesLanDevice(const SUID& record, const SUID* other);
  bool HasTestCmdSibling(const SUID& record);
  // Sets every type counter to the number of stored slots of its type, so
  // that counters of interfaces that left drop to 0 while those of the
  // interfaces still stored stay right.
  void RecountTypes();

  // Arrival and removal events of the backend, delivered on the backend's
  // thread until the token ends; nullptr when there is no backend or it
  // offers no events.
  std::unique_ptr<Backend::Subscription> SubscribeEvents(Backend::Listener listener);

  // ----- transfers -----
  int32_t ReadCtlData(DeviceHandlePtr& handle, std::span<const uint8_t> input,
                      std::span<uint8_t> output, int32_t* received, int32_t timeoutMs);
  int32_t PollCtlStatus(DeviceHandlePtr& handle, uint32_t interfaceNumber, int32_t* waiting,
                        int32_t* length, int32_t waitMs = kStatusPollWaitMs);
  // The reply lands in `output`, cut to its size (the rest of a longer reply
  // is read and dropped); `length` is what was written. The whole receive,
  // status requests and fetch, ends within the time-out (the fetch of a
  // reply announced at its very end gets a short wait of its own). With a
  // track, a receive that ends without the reply tells the next send to
  // await it. `begun`: when the time-out started, where the caller read the
  // clock for it already (else now).
  int32_t SUICtlRecv(DeviceHandlePtr& handle, std::span<uint8_t> output, int32_t interfaceNumber,
                     int32_t* length, uint32_t timeoutMs, int32_t flag, ReplyTrack* track = nullptr,
                     const std::optional<corvel::clock::SteadyTime>& begun = std::nullopt);
  // Drops the replies waiting from earlier commands (with a track, also the
  // late reply of a command whose receives gave up, awaited for as long as
  // they waited, at most ReplyTrack::kMostLateWait), then sends.
  int32_t SUISendCtrl(DeviceHandlePtr& handle, std::span<const uint8_t> frame,
                      ReplyTrack* track = nullptr);
  int32_t SUISendBulk(DeviceHandlePtr& handle, std::span<const uint8_t> data);
  // `buffer` holds at least kBulkReadBufferSize bytes; `length` is the wanted
  // length in, the data bytes out.
  int32_t SUIRecvBulk(DeviceHandlePtr& handle, std::span<uint8_t> buffer, uint32_t* length,
                      int32_t timeoutMs);
  // Reads and drops what waits on a bulk IN pipe (bounded in reads and
  // time); the bytes dropped.
  int32_t DrainBulk(const DeviceHandlePtr& handle);
  // A test command on bulk: what waits on the IN pipe is dropped first, and
  // the track learns the command's "Z3R05" sequence byte.
  int32_t SUISendBulkCommand(DeviceHandlePtr& handle, std::span<const uint8_t> command,
                             ReplyTrack* track);
  // A whole test-command reply of 12-byte-header messages on bulk, gathered
  // from as many reads as it comes in, all within one time-out. A reply to
  // an earlier command that went unanswered (its sequence byte tells) is
  // dropped and the wait goes on. 0 with the reply in `output` (at least
  // kMaxBulkReply bytes) and its length in `length`; 14 when nothing came;
  // 283 when the reply was cut short (what came is in `output`); 288 when
  // it announces more than kMaxBulkReply bytes; else the read's code.
  // `begun` as for SUICtlRecv.
  int32_t SUIRecvBulkReply(DeviceHandlePtr& handle, std::span<uint8_t> output, uint32_t* length,
                           int32_t timeoutMs, ReplyTrack* track,
                           const std::optional<corvel::clock::SteadyTime>& begun = std::nullopt);
  bool SetupModemPort(ModemPort* port);
  // With a track, the late reply of a command whose receive gave up is
  // awaited (for as long as that receive waited, at most
  // ReplyTrack::kMostLateWait) and dropped first; then what else waits is
  // dropped and the data sent.
  int32_t SUISendModem(ModemPort* port, std::span<const uint8_t> data, ReplyTrack* track = nullptr);
  int32_t SUIRecvModem(ModemPort* port, std::span<uint8_t> buffer, int32_t* length,
                       int32_t attempts, ReplyTrack* track = nullptr);
  // A modem-style reply from the serial port (kind 5) or the socket (kind 4).
  // With a track, a receive that ends without its reply tells the next send
  // to await it.
  int32_t SUIRecvStream(ModemPort* serial, SocketLink* socket, std::span<uint8_t> buffer,
                        int32_t* length, uint32_t attempts, int32_t kind,
                        ReplyTrack* track = nullptr);
  // With a track, the send is noted there: the reply owed from now on is
  // this command's.
  int32_t SUISendSock(SocketLink* connection, std::span<const uint8_t> data,
                      ReplyTrack* track = nullptr);
  // Before a send on a socket slot: when the track says that a receive gave
  // up on its reply, that reply is awaited for as long as the receive
  // waited (at most ReplyTrack::kMostLateWait) and dropped, so that it is
  // not read as the answer of the command about to go out. It is over at
  // its header and the length that announces (`framing` 8- or 12-byte
  // headers), or as a modem-style reply is (text framing). A reply that
  // only part of comes in that time leaves the stream out of step: the
  // connection is ended, and the send connects afresh.
  void AwaitOwedSockReply(SocketLink* connection, int32_t framing, ReplyTrack* track);
  // `begun` as for SUICtlRecv (a framed reply only). With a track, a
  // receive that ends without its reply tells the next send to await it.
  int32_t SUIRecvSock(SocketLink* connection, std::span<uint8_t> buffer, int32_t* length,
                      int32_t timeoutMs, int32_t framing, ReplyTrack* track = nullptr,
                      const std::optional<corvel::clock::SteadyTime>& begun = std::nullopt);

  // ----- table access for the rest of the library -----
  bool HasSlotTable() const noexcept { return table_.Allocated(); }
  bool HasEndpointTable() const noexcept { return endpoints_.Allocated(); }
  int32_t TypeCount(int32_t type) const;
  std::array<int32_t, 256> TypeCounts() const;
  void ClearTypeCounts();
  int32_t StoredCount() const;
  bool HasSlotOfType(int32_t type) { return GetSuidByType(nullptr, type, kFirstOfType) == 1; }
  // Runs `fn` on the table's own slot under TableLock; false when the index
  // is outside the table.
  bool WithSlot(uint32_t index, const std::function<void(SUID&)>& fn);
  // Runs `fn(index, slot)` on every slot in order under TableLock until it
  // returns true; the table's generation the scan saw. A template, so that a
  // scan made for every command allocates nothing for its callable.
  template <typename Fn>
  uint64_t ScanSlots(Fn&& fn) {
    std::lock_guard lock(TableLock);
    for (size_t i = 0; i < table_.Count(); ++i) {
      if (fn(i, static_cast<const SUID&>(*table_.At(i)))) break;
    }
    return generation_.load();
  }
  // The table's generation now: what was seen under an equal one still
  // holds.
  uint64_t Generation() const noexcept { return generation_.load(); }
  // The generation last given to any layer of the process. Every layer's
  // table moves to a new one before it changes, and every new layer takes
  // one: what was seen of a layer's table while this was unchanged still
  // holds, without the layer at hand.
  static uint64_t LatestGeneration() noexcept;
  // Stores a record in the first empty slot and counts it; its index is the
  // slot's. 0, or 24 when every slot is taken (nothing is counted then), or
  // 32 when an arrival names a path already stored.
  int32_t StoreRecord(SUID record, int32_t* slotIndex = nullptr);
  bool SetEndpoint(size_t index, const SocketEndpoint& endpoint);

  // ----- socket slots of the USB LAN thread -----
  // The slot type of a slot held for a connection still being made: stored,
  // so that no other record is put there, but not counted as any type.
  static constexpr int32_t kReservedSlotType = 257;
  // Holds the first empty slot for `record` (its type becomes the reserved
  // one). 0, or 24 when every slot is taken.
  int32_t ReserveSlot(SUID record, int32_t* slotIndex);
  // Runs `fn` under TableLock on a slot that still holds its reservation
  // and counts the type `fn` returns (when it is 0-255). False, without
  // calling `fn`, when the reservation is gone (a removal emptied it).
  bool FillReservedSlot(uint32_t index, const std::function<int32_t(SUID&)>& fn);
  // Empties a slot that still holds its reservation.
  void ReleaseReservedSlot(uint32_t index);
  bool GetEndpoint(size_t index, SocketEndpoint* endpoint) const;
  int32_t EndpointFillCount() const;

  // Opens an interface through the seam; the handle is remembered so that
  // Shutdown can end a request still running on it.
  DeviceHandlePtr OpenPath(std::string_view path);
  // One request on a handle, known to Shutdown while it runs; refused once
  // the layer is shutting down.
  corvel::devices::IoResult Request(const DeviceHandlePtr& handle, uint32_t code,
                                    std::span<const uint8_t> in, std::span<uint8_t> out,
                                    std::chrono::milliseconds timeout);

  // ----- the RF phone trays (rf_tray/rf_tray.cpp) -----
  // The backend's HID side; nullptr when it has none.
  std::shared_ptr<corvel::devices::HidSide> HidSide() const;
  // Runs `fn` on the 16-slot tray table under TableLock; false when there
  // is no tray table.
  bool WithTrayTable(const std::function<void(PtrArray<SUID>&)>& fn);
  RfTrayArea& TrayArea() noexcept { return trayArea_; }

  // Ends every request, socket and modem transfer still running on what
  // this layer handed out; later transfers fail at once. Used by the stop.
  void Shutdown();
  bool ShuttingDown() const noexcept { return shuttingDown_.load(); }

  uint8_t ReplyMode() const noexcept { return replyMode_.load(); }
  uint8_t LastCommandByte() const noexcept { return lastCommandByte_.load(); }

 private:
  int32_t StoreLocked(SUID& record, int32_t* slotIndex);
  // TakeCommandSlot from the table itself, under its lock.
  bool TakeSlotFromTable(int32_t type, int32_t fallback, uint32_t index, CommandSlot* slot,
                         RememberedSlot& remembered);
  // OpenCommandSlot for a slot without a handle.
  bool OpenSlotHandle(CommandSlot* slot);
  void CountLocked(int32_t type, int delta);
  void NoteCommand(std::span<const uint8_t> command);
  // The late reply a track owes on a byte stream (the serial port or the
  // socket), awaited until it is over or the owed wait has passed, and
  // dropped.
  void AwaitOwedStreamReply(ModemPort* serial, SocketLink* socket, const ReplyTrack& track);
  // SUIRecvBulk; with `zeroRest` false the part of `buffer` the read did not
  // fill is left as it was, for callers that read only what came (clearing
  // a 4 KB area costs more than a short reply's whole transfer).
  int32_t ReadBulk(DeviceHandlePtr& handle, std::span<uint8_t> buffer, uint32_t* length,
                   int32_t timeoutMs, bool zeroRest);
  void Pause(std::chrono::milliseconds duration);

  // While it lives and is not paused, the requests its owner makes count as
  // running for Shutdown: a receive that polls and fetches back to back
  // counts once. Its requests are made with IssueRequest and the
  // Control/Status forms below, which count nothing themselves.
  class RunningRequests {
   public:
    explicit RunningRequests(SUI& sui) : sui_(sui) { Resume(); }
    ~RunningRequests() { Pause(); }
    RunningRequests(const RunningRequests&) = delete;
    RunningRequests& operator=(const RunningRequests&) = delete;
    // Not counted while the owner waits between requests.
    void Pause() {
      if (counted_) sui_.CountRequests(-1);
      counted_ = false;
    }
    void Resume() {
      if (!counted_) sui_.CountRequests(1);
      counted_ = true;
    }

   private:
    SUI& sui_;
    bool counted_ = false;
  };
  void CountRequests(int32_t delta);
  // Request, ReadCtlData and PollCtlStatus for a caller that holds a
  // RunningRequests: refused once the layer is shutting down.
  corvel::devices::IoResult IssueRequest(const DeviceHandlePtr& handle, uint32_t code,
                                         std::span<const uint8_t> in, std::span<uint8_t> out,
                                         std::chrono::milliseconds timeout);
  int32_t ControlRead(DeviceHandlePtr& handle, std::span<const uint8_t> input,
                      std::span<uint8_t> output, int32_t* received, int32_t timeoutMs);
  int32_t StatusPoll(DeviceHandlePtr& handle, uint32_t interfaceNumber, int32_t* waiting,
                     int32_t* length, int32_t waitMs);

  // TableLock taken to change the table: the table moves to a new
  // generation before anything in it changes.
  class TableChange {
   public:
    explicit TableChange(SUI& sui);

   private:
    std::lock_guard<std::mutex> lock_;
  };

  std::shared_ptr<Backend> backend_;
  std::atomic<uint8_t> replyMode_{0};
  std::atomic<uint8_t> lastCommandByte_{0};

  mutable std::mutex TableLock;
  // Set under TableLock by every TableChange; read without it.
  std::atomic<uint64_t> generation_;
  std::mutex BulkReadLock;
  std::mutex BulkWriteLock;

  PtrArray<SUID> table_;
  PtrArray<SUID> tray_;
  RfTrayArea trayArea_;
  PtrArray<SocketEndpoint> endpoints_;
  int32_t endpointFill_ = 0;
  std::array<int32_t, 256> typeCounts_{};
  int32_t storedCount_ = 0;
  int32_t compositeModem_ = 0;

  std::array<uint8_t, kBulkWriteBufferSize> bulkWriteBuffer_{};

  // Guards liveHandles_ and requestsRunning_, and shuttingDown_ is set under
  // it. A request is counted under it (by itself, or by the RunningRequests
  // of the receive it belongs to) before it looks at shuttingDown_, and
  // Shutdown sets shuttingDown_ under it before it reads the count, so
  // every request either is refused or is seen running and cancelled.
  mutable std::mutex handlesMutex_;
  std::vector<std::weak_ptr<corvel::devices::DeviceHandle>> liveHandles_;
  int32_t requestsRunning_ = 0;
  int32_t RequestsRunning() const;
  std::atomic<bool> shuttingDown_{false};
};

// Here rather than in sui.cpp: every transfer goes through these two, and
// inlined they cost a test-command request no calls of their own.
inline corvel::devices::IoResult SUI::Request(const DeviceHandlePtr& handle, uint32_t code,
                                              std::span<const uint8_t> in, std::span<uint8_t> out,
                                              std::chrono::milliseconds timeout) {
  if (!handle) return {corvel::devices::IoStatus::Failed, 0, kOperationAborted};
  RunningRequests running(*this);
  return IssueRequest(handle, code, in, out, timeout);
}

inline corvel::devices::IoResult SUI::IssueRequest(const DeviceHandlePtr& handle, uint32_t code,
                                                   std::span<const uint8_t> in,
                                                   std::span<uint8_t> out,
                                                   std::chrono::milliseconds timeout) {
  if (!handle || shuttingDown_.load()) {
    return {corvel::devices::IoStatus::Failed, 0, kOperationAborted};
  }
  try {
    return handle->request(code, in, out, timeout);
  } catch (...) {
    return {corvel::devices::IoStatus::Failed, 0, kOperationAborted};
  }
}

}  // namespace zenlo
