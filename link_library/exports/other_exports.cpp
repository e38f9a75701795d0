// Every export besides the test-command road: version, start and stop, the
// device list, datalog and test-command-log controls, state polling, error
// texts, the flashing hand-over, raw transfers, descriptors and the USB LAN
// addresses. No output buffer receives more than the size its export
// documents, and no exception leaves an export.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel/clock/clock.h"
#include "zenlo.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "instance/running_programs.h"
#include "results/link_errors.h"
#include "tclog/test_cmd_log.h"

namespace zenlo {

namespace {

constexpr const char* kVersionText = "Zenlo.dll_Version_2.3.1";
// The caller's list buffer is taken to hold 4096 bytes: at most 4095 characters and the terminator
// are read from it or written to it.
constexpr size_t kDeviceListSize = 4096;
// Socket sends go out in pieces of this size, and RecvBinData never stores more than this many
// bytes in the caller's buffer.
constexpr size_t kChunk = 4096;
// StartFlashProcess writes its "ZenloFlash" value under this root and key before it launches the
// program.
constexpr const char* kFlashRoot = "HKEY_LOCAL_MACHINE";
constexpr const char* kFlashKey = "Software\\Quorvane\\Zenlo\\";

// Copies `text` into `out` of `size` bytes, cut to fit, always terminated.
void CopyText(char* out, size_t size, std::string_view text) {
  if (!out || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Runs `body` and turns any exception into `onFailure`, which is NoMemory by default, so the
// exports below return a code instead of throwing.
template <typename F>
int32_t Guarded(F&& body, int32_t onFailure = rc::NoMemory) {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

// The text already in the caller's buffer is kept, and "|DEV_t=n" is appended for each type t with
// a nonzero count. With an empty list and counts[1]=2, counts[5]=1, the result is
// "|DEV_1=2|DEV_5=1". Without a start or a device layer, the list becomes "DEV_NONE" and the
// result depends on Started.
int32_t GetDeviceList(char* list) {
  LinkInstance* link = Instance();
  if (!list || !link) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!link->Started.load() || !sui) {
    CopyText(list, kDeviceListSize, "DEV_NONE");
    return link->Started.load() ? rc::NoDeviceLayer : rc::NotStarted;
  }
  const auto counts = sui->TypeCounts();
  // Without a flash device the list is still built when the interface is present. "DEV_NONE" is
  // written only when both are missing.
  if (counts[SUID_TYPE_FLASH] == 0 && !link->InterfacePresent.load()) {
    CopyText(list, kDeviceListSize, "DEV_NONE");
    return rc::NoDevices;
  }
  std::string text(list, strnlen(list, kDeviceListSize - 1));
  for (size_t t = 0; t < counts.size(); ++t) {
    if (counts[t] == 0) continue;
    char item[40];
    std::snprintf(item, sizeof item, "|DEV_%d=%d", static_cast<int>(t), counts[t]);
    text += item;
  }
  CopyText(list, kDeviceListSize, text);
  return rc::Ok;
}

// The slot copy behind the descriptor exports: 0, 258, 39 or 28.
int32_t SlotForQuery(LinkInstance* link, uint32_t index, std::shared_ptr<SUI>& sui, SUID& copy) {
  // The layer and slot table are checked before the index, so an index of 200 on a layer without a
  // table reports NoDeviceLayer. GetSuidByType must answer exactly 1 for the copy to be used.
  sui = link->Sui();
  if (!sui || !sui->HasSlotTable()) return rc::NoDeviceLayer;
  if (index > 127) return rc::BadDeviceIndex;
  if (sui->GetSuidByType(&copy, 0, index) != 1) return rc::NoRecord;
  return rc::Ok;
}

// Type 3 gives the interface info and type 6 the pid. Type 4 gives the first nonzero max packet
// size whose endpoint address equals `value`. Any other type, or no such endpoint, leaves -1 but
// still returns Ok.
int32_t GetConfigDescriptor(uint32_t index, int32_t* out, int32_t value, int32_t type) {
  LinkInstance* link = Instance();
  if (!out || !link) return rc::NullPointer;
  std::shared_ptr<SUI> sui;
  SUID copy;
  if (const int32_t r = SlotForQuery(link, index, sui, copy); r != rc::Ok) return r;
  *out = -1;
  if (type == 3) {
    *out = copy.interfaceInfo;
  } else if (type == 4) {
    for (size_t i = 0; i < copy.endpointAddresses.size(); ++i) {
      if (copy.endpointAddresses[i] == value && copy.maxPacketSizes[i] != 0) {
        *out = copy.maxPacketSizes[i];
        break;
      }
    }
  } else if (type == 6) {
    *out = copy.pid;
  }
  return rc::Ok;
}

int32_t GetDevStringDescr(int32_t seqId, char* descriptor, int32_t descriptorType) {
  LinkInstance* link = Instance();
  if (!descriptor || !link) return rc::NullPointer;
  std::shared_ptr<SUI> sui;
  SUID copy;
  // A negative SeqID is far above 127 as an index.
  if (const int32_t r = SlotForQuery(link, static_cast<uint32_t>(seqId), sui, copy); r) return r;
  // Modem slots answer from their stored properties: types 0 to 3 pick their own entry, and any
  // other type falls back to entry 1. An empty property returns NullPointer and leaves the
  // caller's text untouched.
  if (copy.dataProtocol == SUID_DATA_MODEM) {
    const int32_t which = descriptorType >= 0 && descriptorType <= 3 ? descriptorType : 1;
    const std::string_view property = copy.properties[static_cast<size_t>(which)].View();
    if (property.empty()) return rc::NullPointer;
    CopyText(descriptor, 256, property);
    return rc::Ok;
  }
  // The descriptor is read into a buffer of the documented 256 bytes; a
  // code that reads nothing leaves the caller's text as it was.
  char text[256];
  int32_t code = descriptorType;
  // Socket slots pass the type through unchanged. Other transports map types 0 to 4 to the layer's
  // codes, and anything else to 1.
  if (copy.dataProtocol != SUID_DATA_SOCK) {
    switch (descriptorType) {
      case 0:
        code = 0x300;
        break;
      case 1:
      case 2:
        code = 0x302;
        break;
      case 3:
        code = 0x100;
        break;
      case 4:
        code = 0x200;
        break;
      default:
        code = 1;
        break;
    }
  }
  std::memcpy(text, descriptor, 256);
  text[255] = '\0';
  // The read's code is returned as it is, and the text is copied back whatever that code is.
  const int32_t result = sui->ReadDevDescriptor(&copy, text, code);
  CopyText(descriptor, 256, std::string_view(text, strnlen(text, 255)));
  return result;
}

int32_t SendBinData(const unsigned char* data, uint32_t count, uint32_t index) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  // The lock is taken before any other check, so binary sends from all threads run one at a time,
  // whatever their slot.
  std::lock_guard lock(link->SendLock);
  if (!data) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui) return rc::NoDeviceLayer;
  if (index > 127) return rc::NullPointer;
  SUID copy;
  bool opened = true;
  const bool found = sui->WithSlot(index, [&](SUID& slot) {
    // A bulk slot without a handle is opened inside WithSlot. The handle therefore stays in the
    // table's slot, and the copy made next carries it.
    if (slot.dataProtocol == SUID_DATA_BULK && !slot.handle) opened = sui->OpenSuid(&slot, false);
    copy.CopySuid(slot);
  });
  if (!found) return rc::NullPointer;
  if (copy.dataProtocol == SUID_DATA_NONE) return rc::NoBinTransport;
  // A zero count succeeds only after the transport checks, so a slot without a transport still
  // reports NoBinTransport.
  if (count == 0) return rc::Ok;
  const std::span<const uint8_t> bytes(data, count);
  if (copy.dataProtocol == SUID_DATA_BULK) {
    if (!opened) return rc::OpenFailed;
    // A bulk request holds at most 4090 data bytes: the chunks are cut to fit.
    for (size_t at = 0; at < bytes.size(); at += kMaxBulkData) {
      const auto chunk = bytes.subspan(at, std::min(kMaxBulkData, bytes.size() - at));
      if (const int32_t r = sui->SUISendBulk(copy.handle, chunk); r != rc::Ok) return r;
    }
    return rc::Ok;
  }
  if (!copy.socket) return rc::BadStreamKind;
  // For example, 10000 bytes go as 4096, 4096 and 1808. The first failed piece stops the loop with
  // SocketSendFailed, after the earlier pieces have already gone.
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const auto chunk = bytes.subspan(at, std::min(kChunk, bytes.size() - at));
    if (copy.socket->Send(chunk) != rc::Ok) return rc::SocketSendFailed;
  }
  return rc::Ok;
}

int32_t RecvBinData(char* buffer, uint32_t* length, int32_t timeout, uint32_t index) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  std::lock_guard lock(link->RecvLock);
  if (!buffer || !length) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui) return rc::NoDeviceLayer;
  if (index > 127) return rc::NullPointer;
  SUID copy;
  if (!sui->WithSlot(index, [&](SUID& slot) { copy.CopySuid(slot); })) return rc::NullPointer;
  *length = static_cast<uint32_t>(kChunk);
  if (copy.dataProtocol == SUID_DATA_BULK) {
    // The driver's reply needs room for its header: it is read here and
    // only the data go to the caller's 4096 bytes.
    std::vector<uint8_t> area(kBulkReadBufferSize);
    const int32_t r = sui->SUIRecvBulk(copy.handle, area, length, timeout);
    std::memcpy(buffer, area.data(), std::min<size_t>(*length, kChunk));
    return r;
  }
  if (!copy.socket) return rc::NullPointer;
  // A negative time-out becomes 0. The time-out applies to each single byte, not to the whole
  // message.
  copy.socket->SetReceiveTimeout(std::chrono::milliseconds(std::max(0, timeout)));
  uint32_t stored = 0;
  // Bytes are read one at a time until an ETX or 4096 bytes. For example, 03 41 42 03 skips the
  // first 03 and stores 41 42 03 with length 3. A failed read reports how many bytes were stored
  // before it.
  for (;;) {
    uint8_t byte = 0;
    if (copy.socket->ReceiveExact(std::span<uint8_t>(&byte, 1)) != rc::Ok) {
      *length = stored;
      return rc::SocketReceiveFailed;
    }
    // A leading ETX closes the previous message: it is not part of this one.
    if (stored == 0 && byte == 0x03) continue;
    buffer[stored++] = static_cast<char>(byte);
    if (byte == 0x03 || stored == kChunk) break;
  }
  *length = stored;
  return rc::Ok;
}

int32_t StartFlashProcess(const char* exePath, const char* flashFile, int32_t first,
                          int32_t second) {
  if (!exePath) return rc::BadFlashProgram;
  // A second value of 0 requires a flash file; otherwise a null file is written as empty text.
  if (second == 0 && !flashFile) return rc::BadFlashFile;
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  if (!link->Sui()) return rc::NoDeviceLayer;
  char text[2048];
  // For example, "fw.bin", 1, 0 gives "fw.bin|1|0". snprintf cuts longer text at 2047 characters,
  // and a registry failure stops the launch.
  std::snprintf(text, sizeof text, "%s|%d|%d", flashFile ? flashFile : "", first, second);
  TextBuf value(text);
  if (!SUI::RegStringValue(kFlashRoot, kFlashKey, "ZenloFlash", &value, 1)) {
    return rc::FlashRegistryFailed;
  }
  // The program starts in its own folder, with no arguments.
  const std::string path(exePath);
  const auto slash = path.find_last_of("/\\");
  // The folder keeps its trailing separator, so "C:\\tools\\flash.exe" gives "C:\\tools\\". A bare
  // file name gives an empty folder.
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return LaunchProgram(path, folder) ? rc::Ok : rc::FlashStartFailed;
}

int32_t AddBLANIntfc(const char* ip, const char* port, int32_t deviceType) {
  LinkInstance* link = Instance();
  if (!ip || !port || !link) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui || !sui->HasEndpointTable()) return rc::NoDeviceLayer;
  // The entry keeps its other fields; address, port and marker are new.
  const size_t entry = deviceType == 1 ? 4 : 2;
  SocketEndpoint endpoint;
  sui->GetEndpoint(entry, &endpoint);
  endpoint.ip.Assign(ip);
  // A value past the 32-bit range is kept out of range rather than wrapped
  // into a port that happens to be valid: such a port is never connected.
  const long long value = std::strtoll(port, nullptr, 10);
  endpoint.port = static_cast<int32_t>(
      std::clamp<long long>(value, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
  endpoint.externalMarker = deviceType == 1 ? 1 : 0;
  sui->SetEndpoint(entry, endpoint);
  if (deviceType == 1) return ConnectBlan(*link, 1);
  ConnectBlan(*link, 0);
  return rc::Ok;
}

int32_t GetCurrentBLANInfo(char* ip, char* port, int32_t seqId) {
  LinkInstance* link = Instance();
  if (!link || !ip || !port) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui || !sui->HasSlotTable()) return rc::NullPointer;
  std::shared_ptr<SocketLink> socket;
  // The match is on the slot's own index field, not on its position in the table, and the scan
  // stops at the first socket slot that matches.
  sui->ScanSlots([&](size_t, const SUID& slot) {
    if (slot.dataProtocol != SUID_DATA_SOCK || slot.index != seqId || !slot.socket) return false;
    socket = slot.socket;
    return true;
  });
  if (!socket) {
    // The address buffer is taken as 16 bytes, enough for a dotted quad with its terminator, and
    // the port buffer as 10 bytes.
    CopyText(ip, 16, "0.0.0.0");
    CopyText(port, 10, "-1");
    return rc::NoTestInterface;
  }
  CopyText(ip, 16, socket->PeerAddress());
  CopyText(port, 10, std::to_string(socket->PeerPort()));
  return rc::Ok;
}

// A desiredState of 0 waits for the interface to appear and 1 waits for it to go; any other value
// always ends in PollTimeout. With a time-out of 120, the checks fall near 0, 50 and 100 ms, and
// the result comes near 150 ms. A negative time-out gives one check and one sleep.
int32_t PollState(int32_t timeOut, int32_t desiredState) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  // The time readings and the sleeps come from the same clock.
  auto& clock = corvel::clock::current();
  const auto start = clock.now();
  for (;;) {
    const bool present = link->InterfacePresent.load() != 0;
    if ((present && desiredState == 0) || (!present && desiredState == 1)) return rc::Ok;
    clock.sleepFor(std::chrono::milliseconds(50));
    if (clock.now() - start > std::chrono::milliseconds(std::max(0, timeOut))) break;
  }
  return rc::PollTimeout;
}

}  // namespace

}  // namespace zenlo

using namespace zenlo;

extern "C" {

ZENLO_API const char* ZenloGetVers(void) { return kVersionText; }

// Each pair is packed as major*256+minor: the first is 2*256+3 = 515 and the second 1*256+0 = 256.
ZENLO_API int32_t ZenloGetVersNum(int32_t* first, int32_t* second) {
  if (!first || !second) return rc::NullPointer;
  *first = 2 * 256 + 3;
  *second = 1 * 256 + 0;
  return rc::Ok;
}

ZENLO_API int32_t ZenloGetVersParm(char* VERSION) {
  if (!VERSION) return rc::NullPointer;
  // The 23-character version text and its terminator fill the 24 bytes exactly.
  CopyText(VERSION, 24, kVersionText);
  return rc::Ok;
}

ZENLO_API int32_t ZenloStart(int32_t ModemSwitch, int32_t LoggerState, int32_t CircLogBufSize,
                             const char* LogFilename, int32_t LogHistorySize,
                             const char* MCUDSPLogBuf, int32_t MCUDSPLogBufSize) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    return link->Start(ModemSwitch, LoggerState, CircLogBufSize, LogFilename, LogHistorySize,
                       MCUDSPLogBuf, MCUDSPLogBufSize);
  });
}

ZENLO_API int32_t ZenloStop(void) {
  return Guarded([] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    link->StopInstance();
    return rc::Ok;
  });
}

ZENLO_API int32_t ZenloGetDeviceList(char* List) {
  return Guarded([&] { return GetDeviceList(List); });
}

// The first argument is not used.
ZENLO_API int32_t ZenloSetFlashSockEnum(int32_t, int32_t enable) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  link->FlashSockEnum.store(enable);
  return rc::Ok;
}

ZENLO_API int32_t ZenloGetLoggerConfig(void) {
  LinkInstance* link = Instance();
  return link ? link->LoggerMode.load() : rc::NullPointer;
}

ZENLO_API int32_t ZenloSigExcepSetFile(const char* Filename) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    if (!Filename || !*Filename) return rc::BadDatalogFile;
    // The path is stored even when logging is off; DatalogDisabled is reported only after the path
    // has changed.
    link->SetDatalogPath(Filename);
    if (link->LoggerMode.load() == 0) return rc::DatalogDisabled;
    link->DatalogWriteRequest.store(1);
    return rc::Ok;
  });
}

ZENLO_API const char* ZenloSigExcep(int32_t* ErrorState) {
  // The path handed back stays valid until this thread's next call.
  thread_local std::string path;
  int32_t state = rc::Ok;
  const char* result = nullptr;
  try {
    LinkInstance* link = Instance();
    const int32_t mode = link ? link->LoggerMode.load() : 0;
    if (!link) {
      state = rc::NullPointer;
    } else if (mode == 0) {
      state = rc::DatalogDisabled;
    } else if (mode >= 4 && mode <= 6) {
      NewDatalogFileName(*link, 1);
      link->DatalogWriteRequest.store(1);
      path = link->DatalogPath();
      result = path.c_str();
    } else {
      state = rc::DatalogModeInvalid;
    }
  } catch (...) {
    state = rc::NoMemory;
    result = nullptr;
  }
  if (ErrorState) *ErrorState = state;
  return result;
}

ZENLO_API int32_t ZenloPollState(int32_t TimeOut, int32_t DesiredState) {
  return Guarded([&] { return PollState(TimeOut, DesiredState); });
}

ZENLO_API int32_t ZenloGetTCLogger(void) {
  LinkInstance* link = Instance();
  return link ? link->TcLoggerOn.load() : rc::NullPointer;
}

ZENLO_API int32_t ZenloSetTCLogger(const char* Filename, int32_t LoggerState) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    // Any nonzero state turns the log on and sets its path. Turning the log off leaves the stored
    // path as it was.
    if (LoggerState != 0) {
      link->TcLoggerOn.store(1);
      SetTcLogPath(*link, Filename);
    } else {
      link->TcLoggerOn.store(0);
    }
    return rc::Ok;
  });
}

ZENLO_API int32_t ZenloResetTCLogTimer(void) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  ResetTimerBase(*link);
  return rc::Ok;
}

ZENLO_API int32_t ZenloGetErrorStr(int32_t ErrorNumber, char* ErrorString) {
  // The result is 1 only for a known number. An unknown number still receives LinkErrorText's
  // text, or empty text when that is null, in a buffer taken as 257 bytes.
  if (!ErrorString) return 0;
  bool known = false;
  const char* text = LinkErrorText(ErrorNumber, &known);
  CopyText(ErrorString, 257, text ? text : "");
  return known ? 1 : 0;
}

ZENLO_API int32_t ZenloStartFlashProcess(const char* exePath, const char* flashFile, int32_t first,
                                         int32_t second) {
  return Guarded([&] { return StartFlashProcess(exePath, flashFile, first, second); },
                 rc::FlashStartFailed);
}

ZENLO_API int32_t ZenloGetUSBSwitchState(void) {
  LinkInstance* link = Instance();
  return link ? link->ModemSwitch.load() : rc::NullPointer;
}

ZENLO_API int32_t ZenloGetTCExecTime(char* buffer) {
  LinkInstance* link = Instance();
  if (!buffer || !link) return rc::NullPointer;
  if (!link->Started.load()) return rc::NotStarted;
  // Up to 32 bytes are written, with two decimals: 12.5 gives "12.50".
  std::snprintf(buffer, 32, "%.02f", link->ExecTimeMs.load());
  return rc::Ok;
}

ZENLO_API int32_t ZenloPollForUSBRFTray(char* data, int32_t budget) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!data || !link) return rc::NullPointer;
    if (!link->Sui()) return rc::NoDeviceLayer;
    // A budget of 0 or less becomes 1000.
    return PollForRfTray(*link, data, budget <= 0 ? 1000 : budget);
  });
}

ZENLO_API int32_t ZenloOpenBinHandle(uint32_t index) {
  return Guarded([&] {
    if (index > 127) return rc::BadDeviceIndex;
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    const auto sui = link->Sui();
    if (!sui) return rc::NoDeviceLayer;
    if (!sui->HasSlotTable()) return rc::NullPointer;
    bool opened = false;
    // WithSlot's result is not checked: a slot that is not found leaves `opened` false, which
    // reports OpenFailed.
    sui->WithSlot(index, [&](SUID& slot) { opened = sui->OpenSuid(&slot, false); });
    return opened ? rc::Ok : rc::OpenFailed;
  });
}

ZENLO_API int32_t ZenloCloseBinHandle(uint32_t index) {
  return Guarded([&] {
    if (index > 127) return rc::BadDeviceIndex;
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    const auto sui = link->Sui();
    if (!sui) return rc::NoDeviceLayer;
    if (!sui->HasSlotTable()) return rc::NullPointer;
    // A close reports Ok whether or not a slot was found.
    sui->WithSlot(index, [&](SUID& slot) { sui->CloseSuid(&slot); });
    return rc::Ok;
  });
}

ZENLO_API int32_t ZenloSendBinData(const unsigned char* data, uint32_t count, uint32_t index) {
  return Guarded([&] { return SendBinData(data, count, index); });
}

ZENLO_API int32_t ZenloRecvBinData(char* buffer, uint32_t* length, int32_t timeout,
                                   uint32_t index) {
  return Guarded([&] { return RecvBinData(buffer, length, timeout, index); });
}

ZENLO_API int32_t ZenloGetConfigDescriptor(uint32_t index, int32_t* out, int32_t value,
                                           int32_t type) {
  return Guarded([&] { return GetConfigDescriptor(index, out, value, type); });
}

ZENLO_API int32_t ZenloGetDevStringDescr(int32_t SeqID, char* Descriptor, int32_t DescriptorType) {
  return Guarded([&] { return GetDevStringDescr(SeqID, Descriptor, DescriptorType); });
}

ZENLO_API int32_t ZenloAddBLANIntfc(const char* IP, const char* Port, int32_t DeviceType) {
  return Guarded([&] { return AddBLANIntfc(IP, Port, DeviceType); });
}

ZENLO_API int32_t ZenloGetCurrentBLANInfo(char* IP, char* Port, int32_t SeqID) {
  return Guarded([&] { return GetCurrentBLANInfo(IP, Port, SeqID); });
}

}  // extern "C"
