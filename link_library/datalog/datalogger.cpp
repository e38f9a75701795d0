// The datalogger thread, the datalog interfaces it reads, the ring and the
// ".bin" files it writes.
#include "datalog/datalogger.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <vector>

#include "datalog/datalog_files.h"
#include "device/sui.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "instance/testcmd_log.h"
#include "instance/user_messages.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDatalogReadWait{5000};
constexpr milliseconds kFailedReadPause{50};
// Mode 7 reads nothing but the MCU interface, and that only while a relay
// client is served: without one it looks again this often.
constexpr milliseconds kRelayClientLook{250};
constexpr int kPassesPerActivity = 50;
constexpr size_t kContinuousBatch = 256 * 1024;

constexpr const char* kDatalogErrorTitle = "Zenlo.dll Datalog Error";
constexpr const char* kInvalidHandleText =
    "An invalid handle was encountered during datalogging.\r\nDatalog thread will now be "
    "terminated.";
constexpr const char* kFileErrorText =
    "An error occured with file I/O during saving log data\r\nto file. Datalog thread will now "
    "be terminated.";

bool ReadsMcu(int32_t mode) {
  return mode == 1 || mode == 3 || mode == 4 || mode == 6 || mode == 7 || mode == 9;
}
bool ReadsDsp(int32_t mode) {
  return mode == 2 || mode == 3 || mode == 5 || mode == 6 || mode == 8 || mode == 9;
}
bool Continuous(int32_t mode) { return mode >= 1 && mode <= 3; }
bool RelaysMcu(int32_t mode) { return mode == 7 || mode == 9; }

DatalogState& State(LinkInstance& link) { return *link.Datalog; }

std::tm LocalNow(DatalogState& state) {
  {
    std::lock_guard lock(state.namesLock);
    if (state.localTime) return state.localTime();
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// A name is taken when it is the file in use or anything at all is there
// under it: a file, or a link that must not be written through. A name
// that cannot be looked at is left to the write to report.
bool DatalogNameTaken(const std::string& name, const std::string& current) {
  if (name == current) return true;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(name, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// A pause that a stop ends at once.
void Pause(const std::stop_token& stop, milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

struct Interface {
  DeviceHandlePtr handle;
  std::shared_ptr<SocketLink> socket;
  bool Present() const { return handle || socket; }
};

// One read of a datalog interface into `into` (at most its size): the
// bytes read, or -1 when the read failed or brought nothing in time.
int32_t ReadDatalog(SUI& sui, const Interface& from, std::span<uint8_t> into) {
  if (into.empty()) return 0;
  if (from.socket) {
    // Take what has come (at least one byte), never more than fits: bytes
    // that came and did not fit stay with the connection for the next read.
    from.socket->SetReceiveTimeout(kDatalogReadWait);
    size_t n = std::clamp<size_t>(from.socket->BytesWaiting(), 1, into.size());
    if (from.socket->ReceiveExact(into.first(n)) != rc::Ok) return -1;
    // A wait for the first byte brings the rest of its segment with it.
    const size_t more = std::min(from.socket->BytesWaiting(), into.size() - n);
    if (more > 0 && from.socket->ReceiveExact(into.subspan(n, more)) == rc::Ok) n += more;
    return static_cast<int32_t>(n);
  }
  // The phone driver's bulk read, made directly rather than through the
  // layer's bulk receive: that one is serialised with the test-command
  // reads, which a datalog read waiting for its stream must not hold up.
  const auto wanted = static_cast<uint32_t>(into.size());
  const std::array<uint8_t, 5> request = {
      0x02, static_cast<uint8_t>(wanted), static_cast<uint8_t>(wanted >> 8),
      static_cast<uint8_t>(wanted >> 16), static_cast<uint8_t>(wanted >> 24)};
  std::array<uint8_t, kBulkReadBufferSize> reply;
  const auto result =
      sui.Request(from.handle, IOCTL_PHONE_BULK_READ, request, reply, kDatalogReadWait);
  if (result.status != corvel::devices::IoStatus::Ok) return -1;
  const size_t got = std::min(result.bytesReturned, reply.size());
  // The driver's 4-byte header comes first; a phone that sends more than
  // was asked for is cut to what fits.
  const size_t data = got < 4 ? 0 : std::min(got - 4, into.size());
  if (data == 0) return -1;
  std::memcpy(into.data(), reply.data() + 4, data);
  return static_cast<int32_t>(data);
}

void EndDatalogger(LinkInstance& link, const char* text) {
  link.DataLoggerRunning.store(0);
  const bool alreadyStopping = link.DataLoggerStop.exchange(1) != 0;
  State(link).relayStop.Raise();
  if (!alreadyStopping) ShowMessage(kDatalogErrorTitle, text, MessageIcon::Error,
                                    MessageButtons::Ok);
}

void DataLoggerBody(const std::stop_token& stop, LinkInstance& link) {
  DatalogState& state = State(link);
  const int32_t mode = link.LoggerMode.load();
  const bool mcuOn = ReadsMcu(mode);
  const bool dspOn = ReadsDsp(mode);
  std::vector<uint8_t> scratch(kDatalogReadSize);
  int passes = 0;

  // Continuous files: while the reads come back full the stream runs ahead
  // of us, and the bytes of several passes are gathered (never so many that
  // the ring could wrap) before the file is opened; once a read comes back
  // short the reader has caught up and every pass is written.
  const size_t batch = std::min<size_t>(
      kContinuousBatch, static_cast<size_t>(link.RingSize.load()) - 2 * kDatalogReadSize);
  bool caughtUp = true;

  // One read into the ring; false when it failed (the pass ends then).
  auto readOne = [&](SUI& sui, const Interface& from, bool relay, int32_t* count) {
    const size_t room = RingReadRoom(static_cast<size_t>(link.RingSize.load()),
                                     static_cast<size_t>(link.RingPosition.load()));
    const int32_t n = ReadDatalog(sui, from, std::span<uint8_t>(scratch).first(room));
    if (n < 0) {
      Pause(stop, kFailedReadPause);
      return false;
    }
    if (static_cast<size_t>(n) < room) caughtUp = true;
    const auto bytes = std::span<const uint8_t>(scratch).first(static_cast<size_t>(n));
    if (relay && n > 0 && link.RelayRunning.load()) {
      ExchangeRelayChunk(link, nullptr, bytes.data(), n);
    }
    PutInRing(link, bytes);
    if (count) *count = n;
    return true;
  };

  for (;;) {
    if (!link.DataLoggerEvent.Wait(stop) || stop.stop_requested()) break;
    Interface mcu;
    Interface dsp;
    {
      // The interfaces are taken together with the event: a change of
      // interfaces that paused the datalogger is not mistaken for a lost
      // handle.
      std::lock_guard lock(state.handlesLock);
      if (!link.DataLoggerEvent.IsSet()) continue;
      mcu = {state.McuLogHandle, state.McuLogSocket};
      dsp = {state.DspLogHandle, state.DspLogSocket};
    }
    if ((mcuOn && !RelaysMcu(mode) && !mcu.Present()) ||
        (dspOn && mode <= 6 && !dsp.Present())) {
      EndDatalogger(link, kInvalidHandleText);
      return;
    }
    if (link.DataLoggerStop.load()) break;
    if ((mcuOn && !mcu.Present()) || (dspOn && !dsp.Present())) {
      // The relay modes keep waiting for their interfaces instead.
      Pause(stop, kRelayClientLook);
      continue;
    }
    auto sui = link.Sui();
    if (!sui) break;

    // Passes that failed part way wrote nothing: a continuous ring is
    // written before it could fill, whatever the reads did.
    if (Continuous(mode) && static_cast<size_t>(link.RingPosition.load()) >= batch &&
        !WriteDataLog(link)) {
      EndDatalogger(link, kFileErrorText);
      return;
    }
    caughtUp = false;
    bool activity = !mcuOn;
    if (mcuOn) {
      // The relay modes read the MCU interface only while a client takes
      // the stream; the DSP reads of mode 9 go on meanwhile.
      if (RelaysMcu(mode) && !link.RelayBufEvent.IsSet()) {
        if (mode == 7) link.RelayBufEvent.WaitFor(stop, kRelayClientLook);
      } else {
        int32_t n = 0;
        if (!readOne(*sui, mcu, RelaysMcu(mode), &n)) continue;
        activity = n > 0;
      }
    }
    if (activity && ++passes >= kPassesPerActivity) {
      PostToMainWindow(link, Notice::Activity);
      passes = 0;
    }
    if (dspOn && !readOne(*sui, dsp, false, nullptr)) continue;

    // A request raised between the check and the clear is never lost.
    const bool write =
        Continuous(mode)
            ? caughtUp || static_cast<size_t>(link.RingPosition.load()) >= batch
            : link.DatalogWriteRequest.exchange(0) != 0;
    if (write && !WriteDataLog(link)) {
      EndDatalogger(link, kFileErrorText);
      return;
    }
  }
  // What was read and not yet written goes to the file before the end.
  if (Continuous(mode) && link.RingPosition.load() > 0) WriteDataLog(link);
  link.DataLoggerRunning.store(0);
}

}  // namespace

std::shared_ptr<DatalogState> MakeDatalogState() { return std::make_shared<DatalogState>(); }

void PutInRing(LinkInstance& link, std::span<const uint8_t> bytes) {
  if (link.RingBuffer.empty()) return;
  const size_t size =
      std::min(static_cast<size_t>(link.RingSize.load()), link.RingBuffer.size());
  size_t position = static_cast<size_t>(link.RingPosition.load());
  bool wrapped = link.RingWrapped.load() != 0;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), RingReadRoom(size, position));
    if (n == 0) break;
    std::memcpy(link.RingBuffer.data() + position, bytes.data(), n);
    AdvanceRing(size, n, position, wrapped);
    bytes = bytes.subspan(n);
  }
  link.RingPosition.store(static_cast<int32_t>(position));
  link.RingWrapped.store(wrapped ? 1 : 0);
  if (Continuous(link.LoggerMode.load())) {
    // A continuous ring is written long before it could wrap; if it ever
    // did, the ends recorded no longer lie in [0, position).
    auto& ends = State(link).readEnds;
    if (wrapped) ends.clear();
    ends.push_back(position);
  }
}

namespace {

// Appends the reads gathered in `bytes` to the continuous files: each file
// ends after the read that brings it to the file size, and the next read
// goes to a file of a new name, as if every read had been written on its
// own. So a file holds at most the file size less one byte plus one read,
// however far the stream ran ahead.
bool WriteContinuous(LinkInstance& link, std::span<const uint8_t> bytes) {
  std::vector<size_t>& ends = State(link).readEnds;
  // Bytes after the last read recorded (none, as the datalogger fills the
  // ring) count as one more read.
  if (ends.empty() || ends.back() < bytes.size()) ends.push_back(bytes.size());
  // Counted wide: a file size near the top of the range never wraps.
  const int64_t fileSize = link.DatalogFileSize.load();
  int64_t fileBytes = link.FileBytes.load();
  size_t from = 0;  // the first byte not yet written
  bool opened = false;
  for (size_t end : ends) {
    end = std::min(end, bytes.size());
    if (end <= from || fileBytes + static_cast<int64_t>(end - from) < fileSize) continue;
    if (!AppendToRegularFile(link.DatalogPath(), bytes.subspan(from, end - from), false)) {
      return false;
    }
    opened = true;
    NewDatalogFileName(link, 1);
    fileBytes = 0;
    from = end;
  }
  ends.clear();
  // The rest starts or continues the current file; writing nothing is a
  // success, but a new name is not made into an empty file.
  if (from < bytes.size() || !opened) {
    if (!AppendToRegularFile(link.DatalogPath(), bytes.subspan(from), false)) return false;
    fileBytes += static_cast<int64_t>(bytes.size() - from);
  }
  link.FileBytes.store(static_cast<int32_t>(fileBytes));
  return true;
}

}  // namespace

int32_t WriteDataLog(LinkInstance& link) {
  const std::string path = link.DatalogPath();
  if (path.empty() || link.RingBuffer.empty()) return 0;
  const int32_t mode = link.LoggerMode.load();
  const size_t size =
      std::min(static_cast<size_t>(link.RingSize.load()), link.RingBuffer.size());
  const size_t position = std::min(static_cast<size_t>(link.RingPosition.load()), size);
  if (Continuous(mode)) {
    if (!WriteContinuous(link, std::span<const uint8_t>(link.RingBuffer).first(position))) {
      return 0;
    }
  } else {
    const size_t n = LayOutRing(std::span<const uint8_t>(link.RingBuffer).first(size), position,
                                link.RingWrapped.load() != 0,
                                static_cast<size_t>(std::max(0, link.DatalogFileSize.load())),
                                link.OnRequestBuffer);
    if (!AppendToRegularFile(path, std::span<const uint8_t>(link.OnRequestBuffer).first(n),
                             false)) {
      return 0;
    }
  }
  // What was written is gone from the ring: a later dump never repeats it.
  link.RingPosition.store(0);
  link.RingWrapped.store(0);
  return 1;
}

void SetDatalogClock(LinkInstance& link, std::function<std::tm()> localTime) {
  DatalogState& state = State(link);
  std::lock_guard lock(state.namesLock);
  state.localTime = std::move(localTime);
}

void NewDatalogFileName(LinkInstance& link, int rotate) {
  DatalogState& state = State(link);
  const std::string path = link.DatalogPath();
  if (path.empty()) return;
  const std::tm now = LocalNow(state);
  std::lock_guard lock(state.namesLock);
  // A rotation replaces only the date and time this function appended; a
  // name set from outside since then is a new stem of its own.
  const std::string stem =
      rotate && path == state.lastName && !state.stem.empty() ? state.stem : DatalogStem(path);
  const std::string_view folder = NamesFolder(path) ? std::string_view(path) : FolderPart(path);
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::string(folder), ec);
  }
  // One second can hold several files (a fast stream and a small file
  // size), and the folder can hold files of an earlier run or anything else
  // under the name: a name in use gets a counter, so a new file is always a
  // file of its own. The plain name stays as it always was otherwise, for
  // the scripts that read it.
  const std::string plain = DatalogFileName(stem, now);
  std::string name = plain;
  if (DatalogNameTaken(name, path)) {
    unsigned counter = plain == state.lastPlainName ? state.lastCounter : 0;
    do {
      name = DatalogFileName(stem, now, ++counter);
    } while (DatalogNameTaken(name, path));
    state.lastCounter = counter;
  } else {
    state.lastCounter = 0;
  }
  state.lastPlainName = plain;
  state.stem = stem;
  state.lastName = name;
  link.SetDatalogPath(std::move(name));
}

void SetDataLogInterfaces(LinkInstance& link, int present) {
  const int32_t mode = link.LoggerMode.load();
  if (mode == 0) return;
  DatalogState& state = State(link);
  if (!present) {
    std::lock_guard lock(state.handlesLock);
    link.DataLoggerEvent.Reset();
    state.McuLogHandle.reset();
    state.DspLogHandle.reset();
    state.McuLogSocket.reset();
    state.DspLogSocket.reset();
    link.DatalogTransport.store(SUID_DATA_NONE);
    return;
  }
  auto sui = link.Sui();
  if (!sui) return;
  // Opened outside the lock (an open may take its time), handed over under
  // it: a reader keeps its own copy of what it reads, and the interfaces
  // replaced are released with their last copy.
  auto open = [&](int32_t type, Interface* into) {
    SUID copy;
    if (sui->GetSuidByType(&copy, type, kFirstOfType) != 1) return false;
    if (copy.socket) {
      into->socket = copy.socket;
      return true;
    }
    if (!sui->OpenSuid(&copy, false)) return false;
    into->handle = copy.handle;
    return true;
  };
  Interface mcu;
  Interface dsp;
  if (ReadsMcu(mode) && !open(SUID_TYPE_MCU_LOG, &mcu)) return;
  if (ReadsDsp(mode) && !open(SUID_TYPE_DSP_LOG, &dsp)) return;
  std::lock_guard lock(state.handlesLock);
  state.McuLogHandle = mcu.handle;
  state.McuLogSocket = mcu.socket;
  state.DspLogHandle = dsp.handle;
  state.DspLogSocket = dsp.socket;
  const Interface& any = mcu.Present() ? mcu : dsp;
  link.DatalogTransport.store(any.socket ? SUID_DATA_SOCK : SUID_DATA_BULK);
  link.DataLoggerEvent.Set();
}

void PauseDatalogger(LinkInstance& link) {
  if (link.LoggerMode.load() != 0) link.DataLoggerEvent.Reset();
}

int32_t StartDataLoggerThread(LinkInstance& link) {
  try {
    link.DataLoggerThread =
        std::jthread([&link](const std::stop_token& stop) { DataLoggerBody(stop, link); });
  } catch (...) {
    return rc::DataLoggerThreadFailed;
  }
  return rc::Ok;
}

}  // namespace zenlo
