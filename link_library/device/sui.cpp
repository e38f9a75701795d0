/*
 * Keeps the table of phone interfaces the link can talk to, along with the RF tray table and the
 * table of USB LAN endpoints, and fills the interface table from a device backend. Enumeration and
 * arrival events run through GetInterfacePath, GetSuids and ClassifySuid, which probe each
 * interface and end in StoreLocked. Removal events blank the slots that share the record's path.
 * Test-command threads take working copies of slots through TakeSlotFromTable and may keep an
 * opened handle in the slot. Each table change goes through TableChange, which holds TableLock and
 * gives the layer a new generation. Shutdown cancels every live handle and must come before the
 * tables are destroyed.
 */
#include "device/sui.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/settings/settings.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

using corvel::devices::IoStatus;
using std::chrono::milliseconds;

// Each device request made here gives up after five seconds; a request that times out is reported,
// not retried.
constexpr milliseconds kDescriptorTimeout{5000};
constexpr milliseconds kInterfaceInfoTimeout{5000};
constexpr milliseconds kHubTimeout{5000};

// One row of the descriptor-text lookup: a phrase that, when found in an interface's descriptor
// text, sets the record's type and possibly its framing.
struct Keyword {
  const char* text;
  int32_t type;
  int32_t framing;  // -1: the row sets no framing
};
// Rows are tried in order and every matching row is applied, so the last match decides the type. A
// row with framing -1 leaves both framing and data protocol as they were.
constexpr Keyword kKeywords[] = {
    {"access", SUID_TYPE_ACCESS, -1},
    {"mcu", SUID_TYPE_MCU_LOG, SUID_FRAME_MCU},
    {"dsp", SUID_TYPE_DSP_LOG, SUID_FRAME_DSP},
    {"test command", SUID_TYPE_TEST_CMD, -1},
    {"ap flash", SUID_TYPE_AP_FLASH, SUID_FRAME_FLASH},
    {"bp flash", SUID_TYPE_BP_FLASH, SUID_FRAME_FLASH},
    {"uorvane flash", SUID_TYPE_BP_FLASH, SUID_FRAME_FLASH},
};

// Changes only ASCII letters; other bytes pass through unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// UTF-16 (little-endian) up to its NUL or the end of `bytes`, as 8-bit text;
// characters outside 8 bits become '?'.
std::string NarrowUtf16(std::span<const uint8_t> bytes, size_t maxChars) {
  // For example, the bytes 'A',0,'B',0,0,0 give "AB". An odd trailing byte is ignored, and at most
  // maxChars characters are kept.
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size() && out.size() < maxChars; i += 2) {
    const unsigned unit = unsigned{bytes[i]} | (unsigned{bytes[i + 1]} << 8);
    if (unit == 0) break;
    out.push_back(unit < 0x100 ? static_cast<char>(unit) : '?');
  }
  return out;
}

// The message is registered by name on each call, and both of its parameters are 0.
void Broadcast(const char* name) {
  try {
    corvel::messages::broadcast(corvel::messages::registerMessage(name), 0, 0);
  } catch (...) {
    // A listener that fails must not stop the enumeration.
  }
}

// A plain substring test on the path, with no check of where in the path the text falls.
bool PathHasVendor(std::string_view path) {
  return path.find("vid_" + PhoneVendorId()) != std::string_view::npos;
}

// Reads past the end give 0, so a short or failed reply reads as zero. FindHubPortIp depends on
// this to skip ports it could not query.
uint32_t ReadLe32(std::span<const uint8_t> b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

uint16_t ReadLe16(std::span<const uint8_t> b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Stores the lowest byte first; the caller must provide at least four bytes.
void WriteLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Generations of every device layer of the process come from one counter,
// so that a layer made where an earlier one lay never matches what a thread
// remembers of that one.
std::atomic<uint64_t> gLastGeneration{0};

// The first generation handed out is 1, so 0 never names a layer.
uint64_t NextGeneration() { return gLastGeneration.fetch_add(1) + 1; }

}  // namespace

// The latest generation handed out by any layer in the process, not necessarily this layer's own.
uint64_t SUI::LatestGeneration() noexcept { return gLastGeneration.load(); }

// The generation changes while the lock is held, so no reader under TableLock can see a changed
// table paired with the old generation.
SUI::TableChange::TableChange(SUI& sui) : lock_(sui.TableLock) {
  sui.generation_.store(NextGeneration());
}

// Each table is created at its full size up front. ResetSuidTable then takes a further generation.
SUI::SUI(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)), generation_(NextGeneration()) {
  table_.Create(kSlotCount);
  tray_.Create(kTraySlotCount);
  endpoints_.Create(kEndpointCount);
  ResetSuidTable();
}

// Shutdown runs first, so no request is still in the device when the tables are freed.
SUI::~SUI() { ReleaseSui(); }

// Pauses stop being taken once shutdown begins, so an enumeration loop finishes quickly; the wait
// itself goes through the corvel clock.
void SUI::Pause(milliseconds duration) {
  if (!shuttingDown_.load()) corvel::clock::current().sleepFor(duration);
}

// Sockets are closed under the table lock here. Shutdown has already closed them outside the lock,
// so transfers have already been released.
void SUI::ReleaseSui() {
  Shutdown();
  TableChange lock(*this);
  for (size_t i = 0; i < table_.Count(); ++i) {
    SUID* slot = table_.At(i);
    if (slot->socket) slot->socket->Close();
    slot->Blank();
  }
  table_.Destroy();
  tray_.Destroy();
  endpoints_.Destroy();
  endpointFill_ = 0;
}

// Empties every slot and clears the counts, but keeps the tables allocated.
int32_t SUI::ResetSuidTable() {
  TableChange lock(*this);
  typeCounts_.fill(0);
  storedCount_ = 0;
  for (size_t i = 0; i < table_.Count(); ++i) {
    SUID* slot = table_.At(i);
    slot->Blank();
  }
  return rc::Ok;
}

// Types outside 0–255 are ignored, and a count never falls below 0, so an extra decrement cannot
// make it negative.
void SUI::CountLocked(int32_t type, int delta) {
  if (type < 0 || type > 255) return;
  auto& count = typeCounts_[static_cast<size_t>(type)];
  count = std::max(0, count + delta);
}

// The caller must hold TableLock through TableChange. On success the record gets its slot index
// and a ReplyTrack if it had none. The slot gets a copy of the record, and that copy shares the
// track with the record.
int32_t SUI::StoreLocked(SUID& record, int32_t* slotIndex) {
  if (!table_.Allocated()) return rc::MissingArgument;
  // An interface is stored once, whether an arrival or a walk of the
  // devices comes first (a phone plugged in while the start walks them is
  // seen by both). The socket slots of a USB LAN phone share its adapter's
  // path on purpose.
  if (!record.path.Empty() &&
      (record.eventKind == kEventArrival || record.dataProtocol != SUID_DATA_SOCK)) {
    // Example: an interface seen first by the start-up walk and then by its arrival event is
    // refused the second time with IrrelevantEvent.
    for (size_t i = 0; i < table_.Count(); ++i) {
      const SUID* slot = table_.At(i);
      if (!slot->IsEmpty() && slot->SamePath(record)) return rc::IrrelevantEvent;
    }
  }
  // The first empty slot in table order is taken, so slots freed by a removal are reused before
  // later slots are.
  for (size_t i = 0; i < table_.Count(); ++i) {
    SUID* slot = table_.At(i);
    if (!slot->IsEmpty()) continue;
    record.index = static_cast<int32_t>(i);
    if (!record.replies) record.replies = std::make_shared<ReplyTrack>();
    *slot = record;
    CountLocked(record.type, +1);
    ++storedCount_;
    if (slotIndex) *slotIndex = static_cast<int32_t>(i);
    return rc::Ok;
  }
  // Every slot is taken: the interface is refused rather than written over
  // a live slot.
  return rc::MissingArgument;
}

// Takes the record by value, so the caller's own record is not given an index or a track.
int32_t SUI::StoreRecord(SUID record, int32_t* slotIndex) {
  TableChange lock(*this);
  return StoreLocked(record, slotIndex);
}

// Returns 0 for any type outside 0–255, matching the types CountLocked ignores.
int32_t SUI::TypeCount(int32_t type) const {
  if (type < 0 || type > 255) return 0;
  std::lock_guard lock(TableLock);
  return typeCounts_[static_cast<size_t>(type)];
}

std::array<int32_t, 256> SUI::TypeCounts() const {
  std::lock_guard lock(TableLock);
  return typeCounts_;
}

// Only the counts are cleared; the slots and storedCount_ are left as they are.
void SUI::ClearTypeCounts() {
  TableChange lock(*this);
  typeCounts_.fill(0);
}

int32_t SUI::StoredCount() const {
  std::lock_guard lock(TableLock);
  return storedCount_;
}

// Runs fn under the table lock and gives the layer a new generation, since fn may change the slot.
// An index outside the table returns false without calling fn.
bool SUI::WithSlot(uint32_t index, const std::function<void(SUID&)>& fn) {
  TableChange lock(*this);
  SUID* slot = table_.At(index);
  if (!slot) return false;
  fn(*slot);
  return true;
}

// Each open handle is tracked weakly, so Shutdown can cancel it while ownership stays with the
// caller. Expired entries are pruned on every open.
DeviceHandlePtr SUI::OpenPath(std::string_view path) {
  if (!backend_ || shuttingDown_.load() || path.empty()) return nullptr;
  std::unique_ptr<corvel::devices::DeviceHandle> opened;
  try {
    opened = backend_->open(path);
  } catch (...) {
    return nullptr;
  }
  if (!opened) return nullptr;
  DeviceHandlePtr handle(std::move(opened));
  std::lock_guard lock(handlesMutex_);
  std::erase_if(liveHandles_, [](const auto& weak) { return weak.expired(); });
  liveHandles_.push_back(handle);
  return handle;
}

// Shares handlesMutex_ with the handle list, so Shutdown's check of running requests matches the
// handles it has just cancelled.
void SUI::CountRequests(int32_t delta) {
  std::lock_guard lock(handlesMutex_);
  requestsRunning_ += delta;
}

int32_t SUI::RequestsRunning() const {
  std::lock_guard lock(handlesMutex_);
  return requestsRunning_;
}

// shuttingDown_ is set under handlesMutex_. OpenPath checks it before opening, so after this point
// no new device is opened.
void SUI::Shutdown() {
  std::vector<DeviceHandlePtr> handles;
  {
    std::lock_guard lock(handlesMutex_);
    shuttingDown_.store(true);
    for (auto& weak : liveHandles_) {
      if (auto handle = weak.lock()) handles.push_back(std::move(handle));
    }
    liveHandles_.clear();
  }
  for (auto& handle : handles) handle->cancel();
  // A request that was entering the device while the handles were cancelled
  // may have missed it: cancel again while requests still run, for a short
  // while. Whatever outlasts this ends at its own time-out; the stop goes
  // on.
  for (int round = 0; round < 50 && RequestsRunning() > 0; ++round) {
    // At most 50 rounds of 10 ms, so this part of the stop takes about half a second at most.
    for (auto& handle : handles) handle->cancel();
    std::this_thread::sleep_for(milliseconds(10));
  }
  handles.clear();

  // Sockets and modems are collected under the lock and ended after it is released, because ending
  // them may wake transfers that then need the table.
  std::vector<std::shared_ptr<SocketLink>> sockets;
  std::vector<std::shared_ptr<ModemPort>> modems;
  std::vector<DeviceHandlePtr> kept;
  {
    TableChange lock(*this);
    for (size_t i = 0; i < table_.Count(); ++i) {
      SUID* slot = table_.At(i);
      if (slot->socket) sockets.push_back(slot->socket);
      if (slot->modem) modems.push_back(slot->modem);
      // The interfaces kept open for test commands are let go: a stop
      // leaves no device open.
      if (slot->commandHandle.handle) kept.push_back(std::move(slot->commandHandle.handle));
    }
  }
  for (auto& socket : sockets) socket->Close();
  for (auto& modem : modems) modem->Cancel();
  // Closed outside the lock: closing a device may take a while.
  kept.clear();
}

// A backend that throws is treated the same as having no HID side.
std::shared_ptr<corvel::devices::HidSide> SUI::HidSide() const {
  if (!backend_) return nullptr;
  try {
    return backend_->hid();
  } catch (...) {
    return nullptr;
  }
}

// Also takes a new generation, because fn may change the tray table.
bool SUI::WithTrayTable(const std::function<void(PtrArray<SUID>&)>& fn) {
  TableChange lock(*this);
  if (!tray_.Allocated()) return false;
  fn(tray_);
  return true;
}

bool SUI::OpenSuid(SUID* record, bool /*synchronous*/) {
  // Requests through the seam block their caller with a time-out of their
  // own, so the synchronous and overlapped forms open alike.
  if (!record) return false;
  // Any handle the record already held is released before the new open, even when the open then
  // fails.
  record->handle.reset();
  record->handle = OpenPath(record->path.View());
  return record->handle != nullptr;
}

bool SUI::CloseSuid(SUID* record) {
  if (!record || !record->handle) return false;
  record->handle.reset();
  return true;
}

// Lowers the class GUID before asking the backend. Each property is copied only when the backend
// filled it, so the record keeps what it had for the others. The path is returned in lower case.
int32_t SUI::GetInterfacePath(std::string_view classGuid, int32_t n, TextBuf* path,
                              Properties* properties) {
  if (classGuid.empty() || !path || n < 0) return rc::MissingArgument;
  if (!backend_) return rc::NoMoreDevices;
  std::optional<corvel::devices::InterfaceInfo> info;
  try {
    info = backend_->interfaceAt(Lower(classGuid), static_cast<size_t>(n));
  } catch (...) {
    return rc::DetailUnreadable;
  }
  if (!info) return rc::NoMoreDevices;
  if (properties) {
    for (size_t i = 0; i < properties->size(); ++i) {
      if (!info->properties[i].empty()) (*properties)[i].AssignBytes(info->properties[i]);
    }
  }
  path->AssignBytes(info->path);
  path->ToLower();
  return rc::Ok;
}

// A modem record returns Ok without being stored here. Any other record is probed and then stored,
// except when its descriptor text cannot be read.
int32_t SUI::ClassifySuid(SUID* record) {
  if (!record) return rc::MissingArgument;
  if (record->type == SUID_TYPE_MODEM) return rc::Ok;
  if (record->type < 0 || record->type > SUID_TYPE_EMPTY) return rc::TypeOutOfRange;

  DeviceHandlePtr handle = OpenPath(record->path.View());
  // Each non-MTP interface that opens starts as control with HDR8 framing. Byte 8 of the interface
  // reply, when above 1, makes it bulk, and byte 11 is kept as interfaceInfo.
  if (handle && record->type != SUID_TYPE_MTP) {
    record->dataProtocol = SUID_DATA_CTRL;
    record->framing = SUID_FRAME_HDR8;
    std::array<uint8_t, 16> request{};
    std::array<uint8_t, 261> reply{};
    const auto result =
        Request(handle, IOCTL_PHONE_INTFC_DESCR, request, reply, kInterfaceInfoTimeout);
    if (result.status == IoStatus::Ok) {
      const size_t got = std::min(result.bytesReturned, reply.size());
      record->interfaceInfo = got > 11 ? reply[11] : 0;
      if (got > 8 && reply[8] > 1) {
        record->dataProtocol = SUID_DATA_BULK;
        if (record->type == SUID_TYPE_FLASH) {
          // The flash interface is kept open in its slot.
          record->framing = SUID_FRAME_FLASH;
          // The slot's copy shares this handle, so the open stays alive through the stored record
          // after the local handle is released.
          record->handle = handle;
          TableChange lock(*this);
          return StoreLocked(*record, nullptr);
        }
        record->framing = SUID_FRAME_HDR12;
      }
    }
  }
  // Every other interface is closed again after the probe, so only the flash slot holds an open
  // handle.
  handle.reset();
  record->handle.reset();

  if (record->type == SUID_TYPE_MTP) {
    TableChange lock(*this);
    return StoreLocked(*record, nullptr);
  }

  // When the interface could not be opened, dataProtocol stays as the caller set it. With
  // SUID_DATA_NONE, ReadDevDescriptor returns Ok and leaves the text empty, so no keyword matches
  // and the record is stored unchanged.
  char text[256] = {};
  if (const int32_t r = ReadDevDescriptor(record, text, 0x200); r != rc::Ok) {
    // Not stored, so not counted either.
    return r;
  }
  const std::string lowered = Lower(text);
  for (const Keyword& row : kKeywords) {
    const auto at = lowered.find(row.text);
    // A phrase found at the very start of the text does not count, only one found after it.
    if (at == std::string::npos || at == 0) continue;
    if (record->type != row.type) {
      const bool accessToTest = row.type == SUID_TYPE_TEST_CMD && record->type == SUID_TYPE_ACCESS;
      // The earlier type is saved in interfaceNumber. The one exception is an access interface
      // relabelled as test command, which gets -1.
      record->interfaceNumber = accessToTest ? -1 : record->type;
    }
    record->type = row.type;
    if (row.framing >= 0) {
      record->framing = row.framing;
      record->dataProtocol = SUID_DATA_BULK;
    }
  }
  TableChange lock(*this);
  return StoreLocked(*record, nullptr);
}

// Interfaces whose path lacks the phone vendor text are skipped with NoVendorId before anything is
// opened. Network-class interfaces are stored as found, without probing.
int32_t SUI::GetSuids(SUID* record, int32_t n) {
  if (!record) return rc::NoRecord;
  TextBuf path;
  if (const int32_t r = GetInterfacePath(record->classGuid, n, &path, &record->properties);
      r != rc::Ok) {
    return r;
  }
  if (!PathHasVendor(path.View())) return rc::NoVendorId;
  record->path = path;
  record->ParseDevicePath();
  if (record->IsNetworkClass()) {
    TableChange lock(*this);
    return StoreLocked(*record, nullptr);
  }
  record->dataProtocol = SUID_DATA_NONE;
  return ClassifySuid(record);
}

int32_t SUI::EnumerateDevices(int32_t modemSwitch) {
  for (const std::string_view cls : {kPhoneClass, kNetworkClass}) {
    int calls = 0;
    // Errors other than NoMoreDevices move on to the next index, so one unreadable interface does
    // not end the walk. At most kSlotCount indexes are tried for each class.
    for (int32_t n = 0; n < static_cast<int32_t>(kSlotCount) && !shuttingDown_.load(); ++n) {
      SUID record;
      record.classGuid = std::string(cls);
      record.eventKind = kEventEnumeration;
      ++calls;
      if (GetSuids(&record, n) == rc::NoMoreDevices) break;
    }
    // calls > 1 means the call at index 0 did not report NoMoreDevices, that is, at least one
    // phone interface was found.
    if (cls == kPhoneClass && calls > 1) Broadcast(WM_ZENLO_DEVICE_ARRIVAL);
  }

  // Mass-storage phones are switched to their test configuration.
  for (int32_t attempt = 0, index = 0; attempt < 32 && !shuttingDown_.load(); ++attempt) {
    // After a switch succeeds the index goes back to 0, because the set of devices may have
    // changed. After a failure the next index is tried. The loop runs at most 32 attempts.
    const int32_t r = SwitchDevCfg(0, 4, index);
    if (r == rc::Ok) {
      Pause(milliseconds(250));
      Broadcast(WM_ZENLO_MDMDEVICE_ARRIVAL);
      index = 0;
    } else {
      ++index;
    }
    Pause(milliseconds(10));
    if (r == rc::NoMoreDevices) break;
  }

  // Modems: registered as they are, or switched.
  for (int32_t attempt = 0, index = 0; attempt < 32 && !shuttingDown_.load(); ++attempt) {
    int32_t r;
    // With modemSwitch set, modems are registered as they are, and the loop ends at the first one
    // registered.
    if (modemSwitch != 0) {
      r = AddModemDevice(index);
      if (r == rc::Ok) {
        Broadcast(WM_ZENLO_MDMDEVICE_ARRIVAL);
        break;
      }
    } else {
      r = SwitchDevCfg(0, 1, index);
      Pause(milliseconds(250));
      if (r == rc::Ok) {
        Broadcast(WM_ZENLO_MDMDEVICE_ARRIVAL);
        index = 0;
      }
    }
    if (r == rc::NoMoreDevices) break;
    Pause(milliseconds(10));
    ++index;
  }
  return rc::Ok;
}

// A removal counts as relevant when any slot is occupied. An arrival counts only when no occupied
// slot has its path. Any other event kind is relevant. With an empty table a removal is not
// relevant, but an arrival is.
bool SUI::IsEventRelevant(const SUID* record) {
  if (!record) return false;
  std::lock_guard lock(TableLock);
  for (size_t i = 0; i < table_.Count(); ++i) {
    const SUID* slot = table_.At(i);
    if (slot->IsEmpty()) continue;
    if (record->eventKind == kEventRemoval) return true;
    if (record->eventKind == kEventArrival && slot->SamePath(*record)) return false;
  }
  return record->eventKind != kEventRemoval;
}

int32_t SUI::HandleDeviceEvent(SUID* record) {
  if (!record) return rc::MissingArgument;
  // Network-class events go through even when judged irrelevant, so that a LAN phone's socket
  // slots, which share a path, are handled.
  if (!IsEventRelevant(record) && !record->IsNetworkClass()) return rc::IrrelevantEvent;
  if (record->eventKind == kEventArrival) return ClassifySuid(record);

  std::vector<std::shared_ptr<SocketLink>> closing;
  std::vector<DeviceHandlePtr> kept;
  {
    TableChange lock(*this);
    for (size_t i = 0; i < table_.Count(); ++i) {
      SUID* slot = table_.At(i);
      if (slot->IsEmpty() || !slot->SamePath(*record)) continue;
      --storedCount_;
      CountLocked(slot->type, -1);
      if (slot->socket) closing.push_back(slot->socket);
      // The handle kept for test commands closes outside the lock.
      if (slot->commandHandle.handle) kept.push_back(std::move(slot->commandHandle.handle));
      slot->Blank();
    }
    // Once no stored interface is left, every slot is blanked, including reserved slots still
    // being filled. The type counts are left as they were.
    if (storedCount_ <= 0) {
      storedCount_ = 0;
      for (size_t i = 0; i < table_.Count(); ++i) table_.At(i)->Blank();
    }
  }
  // Sockets end outside the lock: a transfer still running on a copy
  // returns with a failure and drops the last reference.
  for (auto& socket : closing) socket->Close();
  return rc::Ok;
}

// With kFirstOfType this returns 1 for the first slot of that type in table order, or 0 if there
// is none. With an index below kSlotCount it returns 1 and copies that slot whatever its type,
// even an empty slot.
int32_t SUI::GetSuidByType(SUID* destination, int32_t type, uint32_t index) {
  std::lock_guard lock(TableLock);
  if (index == kFirstOfType) {
    for (size_t i = 0; i < table_.Count(); ++i) {
      const SUID* slot = table_.At(i);
      if (slot->type != type) continue;
      if (destination) destination->CopySuid(*slot);
      return 1;
    }
    return 0;
  }
  if (index >= kSlotCount) return 0;
  if (destination) {
    if (const SUID* slot = table_.At(index)) destination->CopySuid(*slot);
  }
  return 1;
}

// Each thread keeps its own remembered slot, so lookups on different threads never share one.
bool SUI::TakeCommandSlot(int32_t type, int32_t fallback, uint32_t index, CommandSlot* slot) {
  thread_local RememberedSlot remembered;
  return TakeCommandSlot(type, fallback, index, slot, remembered);
}

bool SUI::TakeSlotFromTable(int32_t type, int32_t fallback, uint32_t index, CommandSlot* slot,
                            RememberedSlot& remembered) {
  std::lock_guard lock(TableLock);
  const SUID* found = nullptr;
  uint32_t at = index;
  if (index == kFirstOfType) {
    // The wanted type is tried first and the fallback only after it. For example, with type 5
    // absent and the fallback present, the first slot holding the fallback is taken.
    for (const int32_t wanted : {type, fallback}) {
      for (size_t i = 0; i < table_.Count() && !found; ++i) {
        if (table_.At(i)->type != wanted) continue;
        found = table_.At(i);
        at = static_cast<uint32_t>(i);
      }
      if (found) break;
    }
    if (!found) {
      *slot = CommandSlot{};
      return false;
    }
  } else {
    if (index >= kSlotCount) {
      *slot = CommandSlot{};
      return false;
    }
    found = table_.At(index);
  }
  if (!found) {
    // As GetSuidByType has it, the slot at an index is taken whatever its
    // type, and without a table the lookup still counts as made (with a
    // record that names no interface).
    *slot = CommandSlot{};
    slot->index = at;
    return true;
  }
  slot->index = at;
  slot->dataProtocol = found->dataProtocol;
  slot->framing = found->framing;
  slot->interfaceNumber = found->interfaceNumber;
  // A handle already kept in the slot is shared. Without one, the copy gets the path so that
  // OpenSlotHandle can open it; socket slots get no path because they talk through the socket.
  slot->handle = found->commandHandle.handle;
  slot->kept = slot->handle != nullptr;
  if (!slot->kept && found->dataProtocol != SUID_DATA_SOCK) {
    slot->path = found->path.View();
  } else {
    slot->path.clear();
  }
  slot->socket = found->socket;
  slot->modem = found->modem;
  // The copy points at the slot's ReplyTrack. Keeping the owning pointer in remembered keeps the
  // track alive while the copy uses it.
  slot->replies = found->replies.get();
  remembered.Remember(this, generation_.load(), type, fallback, index, *slot, found->replies);
  return true;
}

bool SUI::OpenSlotHandle(CommandSlot* slot) {
  if (!slot) return false;
  if (slot->handle) return true;
  // The open happens outside the table lock, so the table is not held while the device opens.
  slot->handle = OpenPath(slot->path);
  slot->kept = false;
  if (!slot->handle) return false;
  TableChange lock(*this);
  // Kept only while the slot still holds the record it was opened for, and
  // never once the layer is stopping (the stop has let go of the others).
  SUID* held = table_.At(slot->index);
  // Comparing ReplyTrack pointers shows that the slot still holds the same record. A slot emptied
  // and refilled meanwhile gets a new track, so the handle is not kept there.
  if (held && slot->replies && held->replies.get() == slot->replies &&
      !held->commandHandle.handle && !shuttingDown_.load()) {
    held->commandHandle.handle = slot->handle;
  }
  return true;
}

// The handles are moved out under the lock and released when kept goes out of scope, after the
// lock is gone.
void SUI::ForgetKeptHandles() {
  std::vector<DeviceHandlePtr> kept;
  {
    TableChange lock(*this);
    for (size_t i = 0; i < table_.Count(); ++i) {
      DeviceHandlePtr& handle = table_.At(i)->commandHandle.handle;
      if (handle) kept.push_back(std::move(handle));
    }
  }
  // Closed outside the lock: closing a device may take a while.
}

// Only the handle that is still the one named by dropped is released. If another thread has
// already replaced it, the slot keeps the replacement.
void SUI::ForgetKeptHandle(const CommandSlot& slot, const corvel::devices::DeviceHandle* dropped) {
  if (!dropped) return;
  // Declared before the lock, so that the handle closes once the lock is
  // let go: closing a device may take a while.
  DeviceHandlePtr forgotten;
  TableChange lock(*this);
  SUID* held = table_.At(slot.index);
  if (held && held->commandHandle.handle.get() == dropped) {
    forgotten = std::move(held->commandHandle.handle);
  }
}

// text must have room for 256 bytes, because the control and bulk path clears all 256.
int32_t SUI::ReadDevDescriptor(SUID* record, char* text, int32_t code) {
  if (!text || !record) return rc::MissingArgument;
  if (record->dataProtocol == SUID_DATA_CTRL || record->dataProtocol == SUID_DATA_BULK) {
    DeviceHandlePtr handle = OpenPath(record->path.View());
    if (!handle) return rc::OpenFailed;
    // The code is sent high byte first: 0x200 becomes {0x02, 0x00}.
    const std::array<uint8_t, 2> request = {static_cast<uint8_t>((code >> 8) & 0xFF),
                                            static_cast<uint8_t>(code & 0xFF)};
    std::array<uint8_t, 261> reply{};
    const auto result =
        Request(handle, IOCTL_PHONE_GET_DESCRIPTOR, request, reply, kDescriptorTimeout);
    if (result.status == IoStatus::TimedOut) return rc::CtlTimeout;
    if (result.status != IoStatus::Ok) return rc::CtlResultFailed;
    const size_t got = std::min(result.bytesReturned, reply.size());
    // The reply's first four bytes are skipped and the rest is read as UTF-16, up to 255
    // characters, so the text stays NUL-terminated.
    const std::string narrow =
        got > 4 ? NarrowUtf16(std::span<const uint8_t>(reply).subspan(4, got - 4), 255) : "";
    std::memset(text, 0, 256);
    std::memcpy(text, narrow.data(), narrow.size());
    return rc::Ok;
  }
  if (record->dataProtocol == SUID_DATA_SOCK) {
    // For a socket record the code picks one of the first six properties, and any other code
    // leaves text untouched. Other protocols return Ok with text untouched as well.
    if (code >= 0 && code <= 5) {
      const std::string_view property = record->properties[static_cast<size_t>(code)].View();
      const size_t n = std::min<size_t>(property.size(), 255);
      std::memcpy(text, property.data(), n);
      text[n] = '\0';
    }
    return rc::Ok;
  }
  return rc::Ok;
}

bool SUI::FindHubPortIp(SUID* adapter, SUID* hub, const TextBuf& driverKey, TextBuf* ip) {
  if (!adapter || !hub || !ip) return false;
  DeviceHandlePtr handle = OpenPath(hub->path.View());
  if (!handle) return false;
  auto ask = [&](uint32_t code, std::vector<uint8_t>& buffer, uint32_t port) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    WriteLe32(buffer.data(), port);
    const auto result = Request(handle, code, buffer, buffer, kHubTimeout);
    if (result.status != IoStatus::Ok) return std::span<const uint8_t>();
    return std::span<const uint8_t>(buffer).first(std::min(result.bytesReturned, buffer.size()));
  };

  // Every query below goes to the hub, and its buffer holds the port number in its first four
  // bytes.
  std::vector<uint8_t> node(76);
  const auto nodeInfo = ask(IOCTL_USB_GET_NODE_INFORMATION, node, 0);
  // USB_NODE_INFORMATION: node type (4 bytes), then the hub descriptor whose
  // third byte is the port count.
  const unsigned ports = nodeInfo.size() > 6 ? nodeInfo[6] : 0;
  if (ports == 0) return false;

  std::vector<uint8_t> connection(376);
  std::vector<uint8_t> keyHead(10);
  std::vector<uint8_t> descriptor(269);
  for (uint32_t port = 1; port <= ports; ++port) {
    // USB_NODE_CONNECTION_INFORMATION(_EX), packed: connection index (4),
    // device descriptor (18, idVendor at +8), configuration (1), speed (1),
    // is-hub (1), address (2), open pipes (4), status (4), pipes of 11 bytes.
    auto info = ask(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, connection, port);
    // The offsets follow the layout above: 4+18+1+1+1+2 = 27 for the open pipes and 31 for the
    // status, and the pipes start at 35. A failed query reads as 0, so the port is skipped.
    if (ReadLe32(info, 31) != 1) continue;
    info = ask(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, connection, port);
    // When the extended query fails, neither the vendor nor the pipes are checked, and the port
    // goes on to the driver-key test.
    if (!info.empty()) {
      if (ReadLe16(info, 12) != PhoneVendorIdValue()) continue;
      const uint32_t pipes = std::min<uint32_t>(ReadLe32(info, 27), 16);
      for (uint32_t p = 0; p < pipes; ++p) {
        const size_t at = 35 + 11 * p;
        if (at + 6 > info.size()) break;
        adapter->endpointAddresses[p] = info[at + 2];
        adapter->maxPacketSizes[p] = ReadLe16(info, at + 4);
      }
    }
    // The driver key name: its length first, then the name itself.
    const auto head = ask(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, keyHead, port);
    // The name length is capped at 4096 bytes, and the buffer is at least 8 bytes so it can hold
    // the header ahead of the name.
    const uint32_t keyLength = std::min<uint32_t>(ReadLe32(head, 4), 4096);
    if (keyLength == 0) continue;
    std::vector<uint8_t> keyBuffer(std::max<uint32_t>(keyLength, 8));
    const auto key = ask(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, keyBuffer, port);
    // The name starts at byte 8 of the reply. A port whose name does not match the driver key is
    // passed over.
    if (key.size() <= 8 || NarrowUtf16(key.subspan(8), 4096) != driverKey.View()) continue;
    // String descriptor 1 of the phone: its IP address text.
    std::fill(descriptor.begin(), descriptor.end(), uint8_t{0});
    WriteLe32(descriptor.data(), port);
    descriptor[4] = 0x80;
    descriptor[5] = 0x06;
    descriptor[6] = 0x01;
    descriptor[7] = 0x03;
    descriptor[8] = 0x09;
    descriptor[9] = 0x04;
    descriptor[10] = 0xFF;
    descriptor[11] = 0x00;
    const auto result = Request(handle, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, descriptor,
                                descriptor, kHubTimeout);
    if (result.status == IoStatus::Ok) {
      auto data = std::span<const uint8_t>(descriptor)
                      .first(std::min(result.bytesReturned, descriptor.size()));
      // The first 12 bytes of the reply repeat the request and are dropped.
      data = data.size() > 12 ? data.subspan(12) : std::span<const uint8_t>();
      if (ReadLe16(data, 0) > 597) data = data.subspan(2);
      ip->Assign(NarrowUtf16(data, 256).c_str());
      // When the text holds "IP=", its first three characters are dropped.
      if (ip->Find("IP=") >= 0) {
        ip->DropFront(3);
        const std::string trimmed(ip->c_str());
        ip->Assign(trimmed.c_str());
      }
    }
    // The first matching port ends the search with true, even when the descriptor request failed;
    // in that case ip is left as it was.
    return true;
  }
  // No port matched the driver key, or the hub reported no ports.
  return false;
}

bool SUI::RegStringValue(std::string_view root, const char* subkey, const char* name,
                         TextBuf* value, int32_t write) {
  if (!subkey || !name || !value) return false;
  // Root and subkey are joined by a single backslash after the subkey's trailing backslashes are
  // removed. For example, "A" with "B\\" gives "A\\B".
  std::string section(root);
  std::string_view key(subkey);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (!section.empty() && !key.empty()) section += '\\';
  section += key;
  try {
    auto store = corvel::settings::registry();
    if (write) {
      store.set(section, name, value->View());
      return true;
    }
    auto text = store.get(section, name);
    if (!text) return false;
    // Values read are cut to 2048 bytes. Any exception from the store, whether reading or writing,
    // gives false.
    if (text->size() > 2048) text->resize(2048);
    value->AssignBytes(*text);
    return true;
  } catch (...) {
    return false;
  }
}

bool SUI::AddSocketEndpoint(const char* ip, const char* localIp, int32_t port,
                            int32_t localPortValue, std::string_view classGuid) {
  TableChange lock(*this);
  if (!endpoints_.Allocated() || !ip || classGuid.empty()) return false;
  // Once the table is full the last place is used again, so a new address replaces the last one.
  if (endpointFill_ >= static_cast<int32_t>(kEndpointCount)) endpointFill_ = kEndpointCount - 1;
  const int32_t place = endpointFill_++;
  // endpointFill_ already counts the new place, so the scan covers every earlier entry and skips
  // the new one.
  for (int32_t i = 0; i < endpointFill_; ++i) {
    const SocketEndpoint* e = endpoints_.At(static_cast<size_t>(i));
    // A repeated address leaves its new place empty; later entries keep
    // their positions.
    if (e->port == port && e->ip.EqualsText(ip) && i != place) return true;
  }
  SocketEndpoint* entry = endpoints_.At(static_cast<size_t>(place));
  entry->ip.Assign(ip);
  entry->localIp.Assign(localIp ? localIp : "");
  entry->port = port;
  entry->localPortValue = localPortValue;
  // Stored in lower case, matching the lowered class GUID used for interface lookups.
  entry->classGuid = Lower(classGuid);
  return true;
}

// The slot is claimed under kReservedSlotType, so FillReservedSlot can finish it later. The
// duplicate-path test still applies to the claim.
int32_t SUI::ReserveSlot(SUID record, int32_t* slotIndex) {
  record.type = kReservedSlotType;
  record.eventKind = kEventEnumeration;
  TableChange lock(*this);
  return StoreLocked(record, slotIndex);
}

bool SUI::FillReservedSlot(uint32_t index, const std::function<int32_t(SUID&)>& fn) {
  TableChange lock(*this);
  SUID* slot = table_.At(index);
  if (!slot || slot->type != kReservedSlotType) return false;
  // fn returns the type to count for the finished slot.
  CountLocked(fn(*slot), +1);
  return true;
}

void SUI::ReleaseReservedSlot(uint32_t index) {
  TableChange lock(*this);
  SUID* slot = table_.At(index);
  // Only a slot still marked reserved is released, so a slot that has been filled or reused is
  // left alone.
  if (!slot || slot->type != kReservedSlotType) return;
  slot->Blank();
  storedCount_ = std::max(0, storedCount_ - 1);
}

bool SUI::SetEndpoint(size_t index, const SocketEndpoint& endpoint) {
  TableChange lock(*this);
  SocketEndpoint* entry = endpoints_.At(index);
  if (!entry) return false;
  // A whole copy made under the lock, so readers see either the old endpoint or the new one.
  CopyEndpoint(*entry, endpoint);
  return true;
}

bool SUI::GetEndpoint(size_t index, SocketEndpoint* endpoint) const {
  std::lock_guard lock(TableLock);
  const SocketEndpoint* entry = endpoints_.At(index);
  if (!entry || !endpoint) return false;
  CopyEndpoint(*endpoint, *entry);
  return true;
}

// This counts places handed out, including places left empty by repeated addresses.
int32_t SUI::EndpointFillCount() const {
  std::lock_guard lock(TableLock);
  return endpointFill_;
}

}  // namespace zenlo
