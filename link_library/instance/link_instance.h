// LinkInstance: the link library's one process-wide record. It is made when
// the library is loaded and holds the start-up settings, the device layer,
// the buffers, events and threads of a started link, and the texts that the
// exports and threads share.
//
// Start and stop are serialised by the lifecycle lock. The device layer is
// held by shared ownership: an export takes its own reference for the whole
// call, so a stop on another thread ends the layer's transfers (they return
// with a failure) but never frees it under the export. The stop ends the
// instance's threads through their stop tokens and joins them; it never
// waits on a flag that a thread might not clear.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/sui.h"
#include "instance/manual_event.h"
#include "instance/zenlo_ini.h"
#include "text/text_buf.h"

namespace zenlo {

inline constexpr int32_t kMinRingSize = 65536;
inline constexpr int32_t kMaxRingSize = 67108864;
inline constexpr int32_t kMinDatalogFileSize = 16384;
inline constexpr int32_t kRelayPort = 5200;
inline constexpr int32_t kLanModeNone = 256;

struct DatalogState;

class LinkInstance {
 public:
  LinkInstance();
  ~LinkInstance();
  LinkInstance(const LinkInstance&) = delete;
  LinkInstance& operator=(const LinkInstance&) = delete;

  // "Zenlo.ini" from the current folder: 1 read, 0 no file.
  int ReadIniFile();
  void ApplyIni(const ZenloIni& ini);

  // The body of ZenloStart: 0, 258, 259, 261, 272, 290, 292, 298. Every
  // failure releases what the start made.
  int32_t StartInstance(int32_t modemSwitch, int32_t loggerState, int32_t circLogBufSize,
                        const char* logFilename, int32_t logHistorySize, const char* mcuDspLogBuf,
                        int32_t mcuDspLogBufSize);
  // The body of ZenloStop; also harmless on a stopped instance.
  int32_t StopInstance();
  int32_t TeardownInstance();
  // ZenloStart's rule: 0 on a started instance, else StartInstance.
  int32_t Start(int32_t modemSwitch, int32_t loggerState, int32_t circLogBufSize,
                const char* logFilename, int32_t logHistorySize, const char* mcuDspLogBuf,
                int32_t mcuDspLogBufSize);

  // 1 when a process of that name runs; shows the warning when `show` is 1.
  int CheckConflictingPrograms(const char* programName, int show);
  int ReadUsbLanLocalIp();

  // The device layer of the running start (nullptr when stopped).
  std::shared_ptr<SUI> Sui() const;
  // The same, for a caller that keeps what the calling thread was last
  // given in `lastGiven` (weakly: a thread keeps no stopped layer alive).
  std::shared_ptr<SUI> Sui(std::weak_ptr<SUI>& lastGiven) const;
  // The running layer's address, for comparing only: it may be stopped and
  // gone by the time it is looked at.
  const SUI* RunningLayer() const noexcept { return suiRunning_.load(); }

  // ----- the texts (guarded; copies out) -----
  std::string DatalogPath() const;
  void SetDatalogPath(std::string path);
  std::string TcLogPath() const;
  void SetTcLogPathText(std::string path);
  std::string DeviceIp() const;
  void SetDeviceIp(std::string ip);
  std::string LocalIp() const;
  void SetLocalIp(std::string ip);
  std::string RelayIp() const;
  // The device backend a start asks the device seam for: the environment
  // variable ZENLO_DEVICE_BACKEND, else DEVICE_BACKEND of "Zenlo.ini",
  // else "usb".
  std::string DeviceBackendName() const;

  // ----- flags and values shared with the threads -----
  std::atomic<int32_t> TcLoggerOn{0};
  // The last line of the test-command log could not be written; the tray
  // tip says so until a line is written again.
  std::atomic<int32_t> TcLogFailing{0};
  std::atomic<int32_t> UsePerfCounter{1};
  std::atomic<int32_t> MainThreadAlive{0};
  std::atomic<int32_t> DeviceThreadAlive{0};
  std::atomic<int32_t> InterfacePresent{0};
  std::atomic<int32_t> DataLoggerRunning{0};
  std::atomic<int32_t> Started{0};
  std::atomic<int32_t> DatalogWriteRequest{0};
  std::atomic<int32_t> DataLoggerStop{0};
  std::atomic<int32_t> RingWrapped{0};
  std::atomic<int32_t> LanThreadRunning{0};
  std::atomic<int32_t> RelayRunning{0};
  std::atomic<int32_t> AutoStart{0};
  std::atomic<int32_t> DatalogTransport{SUID_DATA_NONE};
  std::atomic<int32_t> RingPosition{0};
  std::atomic<int32_t> FileBytes{0};
  std::atomic<int32_t> DatalogFileSize{16777216};
  std::atomic<int32_t> LoggerMode{0};
  std::atomic<int32_t> RingSize{kMaxRingSize};
  std::atomic<int32_t> ModemSwitch{1};
  std::atomic<int32_t> RelayPort{kRelayPort};
  std::atomic<int32_t> RelayChunkLength{0};
  std::atomic<int32_t> LanMode{kLanModeNone};
  std::atomic<int32_t> FlashSockEnum{0};
  std::atomic<int32_t> TiOpen{0};
  // The test-command timer: its base on the monotonic clock (nanoseconds),
  // and the start or duration of the current command.
  std::atomic<int64_t> CounterBase{0};
  std::atomic<double> ExecTimeMs{0.0};

  // Datalog storage, made by a start with a datalog mode.
  std::vector<uint8_t> RingBuffer;
  std::vector<uint8_t> OnRequestBuffer;
  std::array<uint8_t, 4096> RelayBuffer{};
  std::mutex RelayLock;
  std::mutex RecvLock;
  std::mutex SendLock;
  ManualResetEvent DataLoggerEvent;
  ManualResetEvent RelayBufEvent;
  // The datalogger's handles, file names and relay server
  // (datalog/datalogger.h).
  const std::shared_ptr<DatalogState> Datalog;

  // Threads of a start; each ends when its stop token is raised.
  std::jthread MainWindowThread;
  std::jthread DeviceWindowThread;
  std::jthread DataLoggerThread;
  std::jthread RelayThread;
  std::jthread LanThread;

 private:
  void ResetForStart(int32_t modemSwitch, int32_t loggerState, int32_t circLogBufSize);
  // Ends the threads and releases what a start made, in teardown order.
  void ReleaseStart();
  std::shared_ptr<SUI> MakeDeviceLayer();

  std::mutex lifecycleLock_;
  mutable std::mutex suiMutex_;
  std::shared_ptr<SUI> sui_;
  // The layer sui_ holds, set after it and cleared before it: a layer a
  // thread still holds is the running one exactly when this names it, so
  // the exports take the lock only when their thread's layer changed.
  std::atomic<SUI*> suiRunning_{nullptr};

  mutable std::mutex textsMutex_;
  TextBuf datalogPath_;
  TextBuf tcLogPath_;
  TextBuf deviceIp_;
  TextBuf localIp_;
  TextBuf relayIp_;
  std::string deviceBackend_;
};

// The process-wide instance (nullptr before load and after unload).
LinkInstance* Instance();
// Made at load, deleted at unload; tests of the core make their own.
void CreateProcessInstance();
void DestroyProcessInstance();

// Tests and hosts may put a device backend in place of the one the settings
// name; nullptr returns to the settings.
void UseDeviceBackend(std::shared_ptr<corvel::devices::DeviceBackend> backend);

}  // namespace zenlo
