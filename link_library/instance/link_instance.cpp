/*
 * Keeps the one process-wide LinkInstance and carries out its start and stop. A start resets the
 * shared flags, builds a device layer from the override or the named backend, sizes the datalog
 * buffers and starts the datalogger, relay and window threads. It then enumerates devices, adds
 * the fixed socket endpoints and connects the USB LAN side. Any failure after the layer is
 * published goes through ReleaseStart, the same path a stop takes: it raises every stop token,
 * wakes the events, shuts the layer down and joins the threads before freeing the buffers. Start,
 * StopInstance and the destructor serialise on the lifecycle lock, and the texts share
 * textsMutex_. Sui hands the layer to exports without locking while it has not changed.
 */
#include "instance/link_instance.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "config/link_settings.h"
#include "corvel/clock/clock.h"
#include "corvel/devices/backend.h"
#include "corvel/messages/messages.h"
#include "corvel/text/ascii.h"
#include "instance/link_parts.h"
#include "instance/running_programs.h"
#include "instance/testcmd_log.h"
#include "instance/user_messages.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

// Published by CreateProcessInstance and swapped out by DestroyProcessInstance, so Instance
// returns nullptr before load and after unload.
std::atomic<LinkInstance*> gInstance{nullptr};

std::mutex gBackendMutex;
// When set, MakeDeviceLayer uses this backend and ignores the settings; it is guarded by
// gBackendMutex because a host may replace it while a start reads it.
std::shared_ptr<corvel::devices::DeviceBackend> gBackendOverride;

// Each start looks for these by process name and warns about the first one found; the start goes
// on either way.
constexpr const char* kConflictingPrograms[] = {"mrouterconfig.exe", "mrouterruntime.exe",
                                                "mroute~2.exe"};

// Read by ReadUsbLanLocalIp for its NetworkLIP value.
constexpr const char* kUsbLanKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\USBLAN\\Quorvane_NA";

// Registered by name when the library is loaded, so every process gets the
// same number for the same name.
constexpr const char* kRegisteredMessages[] = {
    "WM_ZENLO_MDMDEVICE_ARRIVAL",
    "WM_ZENLO_MSDDEVICE_ARRIVAL",
    "WM_ZENLO_MTPDEVICE_ARRIVAL",
    "WM_ZENLO_USBRS232_ARRIVAL",
    "WM_ZENLO_DEVICE_ARRIVAL",
    "WM_ZENLO_BLAN_DEVICE_CONNECT",
    "WM_ZENLO_BLAN_DEVICE_ENUMERATION",
    "WM_ZENLO_DEVICE_REMOVAL",
    "WM_ZENLO_TEST_CMD_READY",
    "WM_ZENLO_FLASH_CMD_READY",
    "WM_ZENLO_MODEM_CMD_READY",
    "WM_ZENLO_MSD_CMD_READY",
    "WM_ZENLO_DEVICE_COUNT",
    "WM_ZENLO_GET_DEVICE_COUNT",
};

// The NetworkLIP value as the settings store keeps a byte value: hex digits,
// two per byte, blanks and commas between them allowed.
bool ParseIpBytes(std::string_view text, std::array<int, 4>& bytes) {
  // Two hex digits make one byte, so "c0 a8 00 01" gives 192, 168, 0 and 1. Any character other
  // than a separator or a hex digit fails the parse, text that ends before the fourth byte returns
  // false, and anything after the fourth byte is ignored.
  int count = 0;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') continue;
    const int digit = HexDigitOf(corvel::text::toLower(c));
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      // The return just below stops at the fourth byte, so the index never leaves the array.
      bytes[static_cast<size_t>(count++)] = high * 16 + digit;
      high = -1;
      if (count == 4) return true;
    }
  }
  return false;
}

}  // namespace

LinkInstance* Instance() { return gInstance.load(); }

void CreateProcessInstance() {
  // A second call keeps the existing instance; a failed allocation leaves Instance returning
  // nullptr.
  if (gInstance.load()) return;
  auto* created = new (std::nothrow) LinkInstance();
  if (!created) return;
  gInstance.store(created);
}

void DestroyProcessInstance() {
  // Taking the pointer out first means Instance already returns nullptr while the stop and delete
  // run; the destructor stops again, which does nothing more on a stopped instance.
  LinkInstance* instance = gInstance.exchange(nullptr);
  if (!instance) return;
  instance->StopInstance();
  delete instance;
}

void UseDeviceBackend(std::shared_ptr<corvel::devices::DeviceBackend> backend) {
  std::lock_guard lock(gBackendMutex);
  gBackendOverride = std::move(backend);
}

// Before any start, the relay address begins as loopback, the message names are registered and the
// test-command timer gets its first base.
LinkInstance::LinkInstance() : Datalog(MakeDatalogState()) {
  relayIp_.Assign("127.0.0.1");
  for (const char* name : kRegisteredMessages) corvel::messages::registerMessage(name);
  ResetTimerBase(*this);
}

LinkInstance::~LinkInstance() { TeardownInstance(); }

int LinkInstance::ReadIniFile() {
  // Both flags are cleared before the read, so a missing folder or file leaves AutoStart at 0 and
  // returns 0.
  AutoStart.store(0);
  Started.store(0);
  std::error_code ec;
  const auto path = std::filesystem::current_path(ec) / kIniFileName;
  if (ec) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  // The whole file is read as bytes and given to ParseZenloIni; ApplyIni then changes only what
  // the file set.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ApplyIni(ParseZenloIni(content));
  return 1;
}

void LinkInstance::ApplyIni(const ZenloIni& ini) {
  // A key the file lacks keeps the current value, and AutoStart can only be raised here.
  if (ini.autoStart) AutoStart.store(1);
  if (ini.modemSwitch) ModemSwitch.store(*ini.modemSwitch);
  if (ini.loggerMode) LoggerMode.store(*ini.loggerMode);
  if (ini.ringSize) RingSize.store(*ini.ringSize);
  if (ini.datalogFileSize) DatalogFileSize.store(*ini.datalogFileSize);
  if (ini.tcLogger) {
    TcLoggerOn.store(1);
    // A log path already chosen is kept; only an empty one is filled.
    if (TcLogPath().empty()) SetTcLogPath(*this, nullptr);
  }
  if (ini.deviceBackend) {
    std::lock_guard lock(textsMutex_);
    deviceBackend_ = *ini.deviceBackend;
  }
}

std::shared_ptr<SUI> LinkInstance::Sui() const {
  // Every export asks, so the calling thread remembers the layer it was
  // given, weakly (a thread keeps no stopped layer alive).
  thread_local std::weak_ptr<SUI> lastGiven;
  return Sui(lastGiven);
}

std::shared_ptr<SUI> LinkInstance::Sui(std::weak_ptr<SUI>& lastGiven) const {
  // While the layer last given lives and is still the running one, it is
  // handed out again: one reference taken, nothing locked.
  SUI* const running = suiRunning_.load();
  // A stop clears suiRunning_ first, so a thread still holding the old layer gets nullptr here
  // rather than that layer.
  if (!running) return nullptr;
  // suiRunning_ is set after sui_ and cleared before it, so a match means the weakly held layer is
  // the one sui_ still holds.
  if (std::shared_ptr<SUI> held = lastGiven.lock(); held.get() == running) return held;
  std::shared_ptr<SUI> layer;
  {
    std::lock_guard lock(suiMutex_);
    layer = sui_;
  }
  // Remembered weakly so the next call on this thread can skip the lock.
  lastGiven = layer;
  return layer;
}

std::string LinkInstance::DatalogPath() const {
  std::lock_guard lock(textsMutex_);
  return datalogPath_.Str();
}
void LinkInstance::SetDatalogPath(std::string path) {
  std::lock_guard lock(textsMutex_);
  datalogPath_.Assign(path.c_str());
}
std::string LinkInstance::TcLogPath() const {
  std::lock_guard lock(textsMutex_);
  return tcLogPath_.Str();
}
void LinkInstance::SetTcLogPathText(std::string path) {
  std::lock_guard lock(textsMutex_);
  tcLogPath_.Assign(path.c_str());
}
std::string LinkInstance::DeviceIp() const {
  std::lock_guard lock(textsMutex_);
  return deviceIp_.Str();
}
void LinkInstance::SetDeviceIp(std::string ip) {
  std::lock_guard lock(textsMutex_);
  deviceIp_.Assign(ip.c_str());
}
std::string LinkInstance::LocalIp() const {
  std::lock_guard lock(textsMutex_);
  return localIp_.Str();
}
void LinkInstance::SetLocalIp(std::string ip) {
  std::lock_guard lock(textsMutex_);
  localIp_.Assign(ip.c_str());
}
std::string LinkInstance::RelayIp() const {
  std::lock_guard lock(textsMutex_);
  return relayIp_.Str();
}
std::string LinkInstance::DeviceBackendName() const {
  // The environment wins over Zenlo.ini; an empty variable counts as unset.
  if (const char* chosen = std::getenv("ZENLO_DEVICE_BACKEND"); chosen && *chosen) return chosen;
  std::lock_guard lock(textsMutex_);
  return deviceBackend_.empty() ? "usb" : deviceBackend_;
}

std::shared_ptr<SUI> LinkInstance::MakeDeviceLayer() {
  std::shared_ptr<corvel::devices::DeviceBackend> backend;
  {
    std::lock_guard lock(gBackendMutex);
    backend = gBackendOverride;
  }
  // A backend put in by UseDeviceBackend wins. Otherwise the named backend is built for the phone
  // vendor ID, and a throw there counts as a failure like any other.
  if (!backend) {
    try {
      backend = corvel::devices::backend(DeviceBackendName(),
                                         static_cast<uint16_t>(PhoneVendorIdValue()));
    } catch (...) {
      backend = nullptr;
    }
  }
  if (!backend) return nullptr;
  try {
    auto layer = std::make_shared<SUI>(std::move(backend));
    // A layer without its slot or endpoint table is refused, so StartInstance reports
    // NoDeviceLayer instead of starting on it.
    if (!layer->HasSlotTable() || !layer->HasEndpointTable()) return nullptr;
    return layer;
  } catch (...) {
    return nullptr;
  }
}

void LinkInstance::ResetForStart(int32_t modemSwitch, int32_t loggerState, int32_t circLogBufSize) {
  LoggerMode.store(loggerState);
  ModemSwitch.store(modemSwitch);
  RingSize.store(circLogBufSize);
  // Every flag and counter the threads share returns to 0, so the new threads see nothing of the
  // previous start; the relay port, relay address and LAN mode return to their defaults below.
  for (auto* flag : {&Started, &InterfacePresent, &DataLoggerRunning, &RingPosition, &FileBytes,
                     &DatalogWriteRequest, &RingWrapped, &DataLoggerStop, &MainThreadAlive,
                     &DeviceThreadAlive, &LanThreadRunning, &RelayRunning, &TcLoggerOn,
                     &TcLogFailing, &RelayChunkLength, &FlashSockEnum, &TiOpen}) {
    flag->store(0);
  }
  UsePerfCounter.store(1);
  RingBuffer.clear();
  OnRequestBuffer.clear();
  DatalogTransport.store(SUID_DATA_NONE);
  RelayPort.store(kRelayPort);
  {
    std::lock_guard lock(textsMutex_);
    relayIp_.Assign("127.0.0.1");
  }
  ExecTimeMs.store(0.0);
  LanMode.store(kLanModeNone);
}

int32_t LinkInstance::Start(int32_t modemSwitch, int32_t loggerState, int32_t circLogBufSize,
                            const char* logFilename, int32_t logHistorySize,
                            const char* mcuDspLogBuf, int32_t mcuDspLogBufSize) {
  std::lock_guard lifecycle(lifecycleLock_);
  // A second ZenloStart while started returns Ok and keeps the old settings; its arguments are
  // ignored.
  if (Started.load()) return rc::Ok;
  return StartInstance(modemSwitch, loggerState, circLogBufSize, logFilename, logHistorySize,
                       mcuDspLogBuf, mcuDspLogBufSize);
}

int32_t LinkInstance::StartInstance(int32_t modemSwitch, int32_t loggerState,
                                    int32_t circLogBufSize, const char* logFilename,
                                    int32_t logHistorySize, const char* /*mcuDspLogBuf*/,
                                    int32_t /*mcuDspLogBufSize*/) {
  // A start over a start that is still standing releases it first, so that
  // nothing of it is left running.
  ReleaseStart();
  // The start clears the logger, whatever "Zenlo.ini" asked: a caller that
  // wants the log switches it on after the start.
  ResetForStart(modemSwitch, loggerState, circLogBufSize);

  for (const char* program : kConflictingPrograms) {
    // Stops at the first running program, so a start shows at most one warning.
    if (CheckConflictingPrograms(program, 1)) break;
  }

  auto layer = MakeDeviceLayer();
  if (!layer) return rc::NoDeviceLayer;
  {
    std::lock_guard lock(suiMutex_);
    sui_ = layer;
  }
  // Published only after sui_ holds the layer, keeping the order Sui relies on.
  suiRunning_.store(layer.get());
  // Every failure from here on goes through ReleaseStart, which joins any thread already started
  // and drops the layer.
  auto fail = [&](int32_t code) {
    ReleaseStart();
    return code;
  };

  if (LoggerMode.load() != 0) {
    DatalogFileSize.store(logHistorySize);
    // Each minimum applies on its own.
    if (RingSize.load() < kMinRingSize) RingSize.store(kMinRingSize);
    if (DatalogFileSize.load() < kMinDatalogFileSize) DatalogFileSize.store(kMinDatalogFileSize);
    // For example, a ring size of 1000 becomes 65536 and 100000000 becomes 67108864; the datalog
    // file size has a minimum of 16384 but no maximum.
    if (RingSize.load() > kMaxRingSize) RingSize.store(kMaxRingSize);
    try {
      // The ring gets 256 bytes beyond its size, so a 65536 ring holds 65792 bytes. Modes 4 to 9
      // also get a second buffer of the plain ring size. A failed allocation ends the start with
      // NoMemory.
      RingBuffer.assign(static_cast<size_t>(RingSize.load()) + 256, 0);
      if (LoggerMode.load() >= 4 && LoggerMode.load() <= 9) {
        OnRequestBuffer.assign(static_cast<size_t>(RingSize.load()), 0);
      }
    } catch (...) {
      return fail(rc::NoMemory);
    }
    // A null or empty name takes the default folder. A name containing ".bin" or ".BIN" is kept as
    // a file name, and any other name becomes a folder by gaining '/'. So "logs" becomes "logs/",
    // while "logs/" and "run.bin" stay as given.
    std::string folder = logFilename && *logFilename ? logFilename : "";
    if (folder.empty()) {
      folder = DefaultLogFolder();
    } else if (folder.find(".bin") == std::string::npos &&
               folder.find(".BIN") == std::string::npos && folder.back() != '/' &&
               folder.back() != '\\') {
      folder += '/';
    }
    SetDatalogPath(folder);
    NewDatalogFileName(*this, 0);
  }

  // Both events start clear, so the new threads wait until something sets them.
  DataLoggerEvent.Reset();
  RelayBufEvent.Reset();

  // The monotonic clock is always there: the timer never falls back.
  UsePerfCounter.store(1);
  ResetTimerBase(*this);

  if (const int32_t mode = LoggerMode.load(); mode >= 1 && mode <= 9) {
    // A mode number outside the known ones reads nothing, so it gets no
    // datalogger: its passes would find nothing to wait on and spin.
    if (StartDataLoggerThread(*this) != rc::Ok) return fail(rc::DataLoggerThreadFailed);
    // Only the three relay modes serve the stream.
    if (mode >= 7 && mode <= 9 && StartRelayServerThread(*this) != rc::Ok) {
      return fail(rc::RelayThreadFailed);
    }
    // Reports the datalogger as running only when its thread was actually made.
    DataLoggerRunning.store(DataLoggerThread.joinable() ? 1 : 0);
  }

  if (const int32_t r = StartWindowThreads(*this); r != rc::Ok) return fail(r);

  corvel::clock::current().sleepFor(std::chrono::milliseconds(250));
  layer->EnumerateDevices(ModemSwitch.load());

  // Copies are taken under the text lock, so the c_str pointers stay valid through the calls
  // below.
  const std::string deviceIp = DeviceIp();
  const std::string localIp = LocalIp();
  const std::string network(kNetworkClass);
  // An empty device IP still takes its entry, so the later endpoints keep
  // their places.
  layer->AddSocketEndpoint(deviceIp.c_str(),
                           localIp.empty() ? nullptr : localIp.c_str(), 11000, 0, network);
  layer->AddSocketEndpoint("172.16.0.6", nullptr, 11000, 0, network);
  layer->AddSocketEndpoint("169.254.2.110", nullptr, 11000, 0, network);
  layer->AddSocketEndpoint("169.254.2.110", nullptr, 11008, 0, network);
  for (int32_t port : {11000, 11008, 11006, 11007}) {
    layer->AddSocketEndpoint("192.168.0.254", nullptr, port, 0, network);
  }

  // Any failure to connect the USB LAN side ends the start with LanThreadFailed, whatever code
  // ConnectBlan gave.
  if (ConnectBlan(*this, 0) != rc::Ok) return fail(rc::LanThreadFailed);

  // With a flash interface present, InterfacePresent stays 0 and the datalog interfaces are not
  // set.
  if (!layer->HasSlotOfType(SUID_TYPE_FLASH)) {
    if (layer->HasSlotOfType(SUID_TYPE_TEST_CMD) || layer->HasSlotOfType(SUID_TYPE_MODEM)) {
      InterfacePresent.store(1);
    }
    if (LoggerMode.load() != 0) {
      SetDataLogInterfaces(*this, layer->HasSlotOfType(SUID_TYPE_MCU_LOG) ||
                                      layer->HasSlotOfType(SUID_TYPE_DSP_LOG));
    }
  }
  // Started is raised only at the end, so after any failure the next Start runs the whole start
  // again.
  Started.store(1);
  return rc::Ok;
}

int32_t LinkInstance::StopInstance() {
  std::lock_guard lifecycle(lifecycleLock_);
  // On a stopped instance ReleaseStart finds no layer and no joinable thread, and only clears
  // state.
  ReleaseStart();
  return rc::Ok;
}

int32_t LinkInstance::TeardownInstance() { return StopInstance(); }

void LinkInstance::ReleaseStart() {
  // Tell every thread to end and release whatever it may wait on: the
  // events, the relay server's wait for a client, and the device layer's
  // requests, sockets and modem reads.
  DataLoggerStop.store(1);
  for (auto* thread : {&DataLoggerThread, &RelayThread, &MainWindowThread, &DeviceWindowThread}) {
    thread->request_stop();
  }
  // The connection thread may be replaced by a ConnectBlan on another
  // thread; its own stop takes the lock that guards it.
  StopLanThread(*this);
  DataLoggerEvent.Set();
  RelayBufEvent.Set();
  ReleaseRelayServer(*this);
  // Cleared before sui_ is emptied, so Sui stops handing out the old layer before its owner lets
  // go.
  suiRunning_.store(nullptr);
  std::shared_ptr<SUI> layer;
  {
    std::lock_guard lock(suiMutex_);
    layer = std::move(sui_);
    sui_.reset();
  }
  // Shutting the layer down makes its pending transfers fail, which frees any export or thread
  // blocked in them before the joins below.
  if (layer) layer->Shutdown();

  UnloadTiWrapper(*this);
  StopWindowThreads(*this);
  // Joined only after every wake-up above, so no thread is left waiting on an event, socket or
  // transfer that nothing would release.
  for (auto* thread : {&RelayThread, &DataLoggerThread, &MainWindowThread, &DeviceWindowThread}) {
    if (thread->joinable()) thread->join();
  }
  for (auto* flag : {&DataLoggerRunning, &RelayRunning, &LanThreadRunning, &MainThreadAlive,
                     &DeviceThreadAlive}) {
    flag->store(0);
  }
  // An export still holding the layer keeps it until it returns.
  layer.reset();
  // shrink_to_fit returns the ring memory, which can be as large as 64 MiB plus 256 bytes.
  RingBuffer.clear();
  RingBuffer.shrink_to_fit();
  OnRequestBuffer.clear();
  OnRequestBuffer.shrink_to_fit();
  Started.store(0);
  InterfacePresent.store(0);
  // The events are reset only after the joins, so no thread sees them cleared while it is still
  // ending.
  DataLoggerEvent.Reset();
  RelayBufEvent.Reset();
}

int LinkInstance::CheckConflictingPrograms(const char* programName, int show) {
  // A null name or a program that is not running gives 0; otherwise the result is 1 whether or not
  // the warning is shown.
  if (!programName) return 0;
  if (!IsProgramRunning(programName)) return 0;
  std::string text =
      "USB CONFLICT!\r\n\r\nQuorvane phone USB communications may not work correctly\r\nbecause "
      "the following programs are running in the background:    \r\n\r\n";
  text += programName;
  text += "\n";
  if (show == 1) {
    text +=
        "\r\nYou may need to close these programs in order to\r\ncommunicate over USB to the "
        "phone.";
    ShowMessage("WARNING", text, MessageIcon::Warning, MessageButtons::Ok);
  }
  return 1;
}

int LinkInstance::ReadUsbLanLocalIp() {
  TextBuf value;
  // Returns 0 and leaves the local IP unchanged when the value is missing or does not hold four
  // bytes.
  if (!SUI::RegStringValue(kUsbLanKey, "", "NetworkLIP", &value, 0)) return 0;
  std::array<int, 4> bytes{};
  if (!ParseIpBytes(value.View(), bytes)) return 0;
  std::ostringstream ip;
  ip << bytes[0] << '.' << bytes[1] << '.' << bytes[2] << '.' << bytes[3];
  SetLocalIp(ip.str());
  return 1;
}

}  // namespace zenlo
