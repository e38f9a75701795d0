// Stand-in for the outside USB sequencer library "brontiq.dll": the entry
// points the command library calls, answered by the simulated phone as a USB
// phone on a control interface.
//
// Test controls (environment, read at every call):
//   BRONTIQ_CALL_LOG   file that gets one line per call: the entry's name and
//                      its arguments
//   BRONTIQ_FAIL       "Entry=code,Entry=code": those entries return the code
//                      without doing anything
//   BRONTIQ_SIM_STATE  folder of the phone's state (default: in memory)
//   BRONTIQ_SIM_FAULT  the phone's fault switches ("no_answer", "wrong_seq",
//                      ...; comma-separated), applied when the phone is made
// and the test-only entry BrontiqSimFault(fault) switches faults later
// ("clear" clears them).
#include "corvel/outside/brontiq.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/control.h"
#include "corvel/sim/hex.h"
#include "corvel/sim/phone.h"

namespace {

namespace sim = corvel::sim;

constexpr std::size_t kIpCapacity = 16;    // "255.255.255.255" and NUL
constexpr std::size_t kPortCapacity = 6;   // "65535" and NUL

struct Sequencer {
  std::mutex mutex;
  std::unique_ptr<sim::PhoneModel> phone;
  std::unique_ptr<sim::UsbControlInterface> control;
  std::unique_ptr<sim::SerialCodec> modem;
  sim::Bytes modemReply;
  bool started = false;
  std::string ip = "127.0.0.1";
  int32_t port = 11000;
};

Sequencer& sequencer() {
  static Sequencer s;
  return s;
}

void ensurePhone(Sequencer& s) {
  if (s.phone) return;
  sim::PhoneConfig config;
  config.tciDir = corvel::dynlib::folderOf(reinterpret_cast<const void*>(&ensurePhone));
  if (const char* state = std::getenv("BRONTIQ_SIM_STATE"); state != nullptr && *state != '\0') {
    config.stateDir = state;
  }
  s.phone = std::make_unique<sim::PhoneModel>(config);
  if (const char* faults = std::getenv("BRONTIQ_SIM_FAULT"); faults != nullptr) {
    std::stringstream items(faults);
    std::string item;
    while (std::getline(items, item, ',')) {
      if (!item.empty()) s.phone->faults().apply(item);
    }
  }
  s.control = std::make_unique<sim::UsbControlInterface>(*s.phone);
  s.modem = std::make_unique<sim::SerialCodec>(*s.phone);
}

void logCall(const std::string& line) {
  const char* file = std::getenv("BRONTIQ_CALL_LOG");
  if (file == nullptr || *file == '\0') return;
  std::ofstream(file, std::ios::app) << line << '\n';
}

std::optional<int32_t> failure(const char* entry) {
  const char* failures = std::getenv("BRONTIQ_FAIL");
  if (failures == nullptr) return std::nullopt;
  std::stringstream items(failures);
  std::string item;
  while (std::getline(items, item, ',')) {
    auto eq = item.find('=');
    if (item.substr(0, eq) != entry) continue;
    if (eq == std::string::npos) return -1;
    try {
      return std::stoi(item.substr(eq + 1));
    } catch (...) {
      return -1;
    }
  }
  return std::nullopt;
}

void copyText(char* buffer, std::size_t capacity, const std::string& text) {
  if (buffer == nullptr || capacity == 0) return;
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// The next reply message of the control interface (the 8-byte message
// header and its data), fetched as the vendor requests do.
std::optional<sim::Bytes> fetchReply(Sequencer& s) {
  const uint8_t status[8] = {0xC1, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00};
  auto st = s.control->control(status);
  if (st.stalled || st.in.size() < 3 || st.in[0] == 0) return std::nullopt;
  const uint16_t length = static_cast<uint16_t>((st.in[1] << 8) | st.in[2]);
  const uint16_t wanted = static_cast<uint16_t>(length + 8);
  const uint8_t fetch[8] = {0xC1, 0x01, 0x01, 0x00, 0x08, 0x00,
                            static_cast<uint8_t>(wanted & 0xFF), static_cast<uint8_t>(wanted >> 8)};
  auto reply = s.control->control(fetch);
  if (reply.stalled) return std::nullopt;
  return reply.in;
}

}  // namespace

extern "C" {

int32_t USBInitialize(int32_t device, int32_t anyWindow) {
  logCall("USBInitialize " + std::to_string(device) + " " + std::to_string(anyWindow));
  if (auto f = failure("USBInitialize")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  ensurePhone(s);
  s.started = true;
  return 2;
}

int32_t USBInitializeSockets(char* ip, int32_t port, int32_t lan, int32_t anyWindow) {
  std::string given = ip != nullptr ? std::string(ip) : std::string();
  logCall("USBInitializeSockets " + given + " " + std::to_string(port) + " " + std::to_string(lan) +
          " " + std::to_string(anyWindow));
  if (auto f = failure("USBInitializeSockets")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  ensurePhone(s);
  s.ip = given.substr(0, kIpCapacity - 1);
  s.port = port;
  s.started = true;
  return 2;
}

int32_t USBGetInterfaceHandle() {
  logCall("USBGetInterfaceHandle");
  if (auto f = failure("USBGetInterfaceHandle")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  return s.started ? 0 : 1;
}

int32_t USBWriteData(const char* hex) {
  logCall(std::string("USBWriteData ") + (hex != nullptr ? hex : ""));
  if (auto f = failure("USBWriteData")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  if (!s.started || hex == nullptr) return -1;
  auto bytes = sim::fromHex(hex);
  if (!bytes) return -2;
  if (bytes->size() >= 2 && (*bytes)[0] == 'A' && (*bytes)[1] == 'T') {
    s.modemReply = s.modem->feed(*bytes).joined();
    return 0;
  }
  return s.control->writeFrame(*bytes).stalled ? -2 : 0;
}

int32_t USBReadData(char* buffer, int32_t size, int32_t timeoutSeconds, const char* terminator) {
  logCall("USBReadData " + std::to_string(size) + " " + std::to_string(timeoutSeconds) + " " +
          (terminator != nullptr ? terminator : ""));
  if (buffer == nullptr || size <= 0) return -5;
  buffer[0] = '\0';
  if (auto f = failure("USBReadData")) return *f;
  auto& s = sequencer();
  std::unique_lock lock(s.mutex);
  if (!s.started) return -1;
  if (!s.modemReply.empty()) {
    copyText(buffer, static_cast<std::size_t>(size), sim::toHex(s.modemReply));
    s.modemReply.clear();
    return 0;
  }
  auto* control = s.control.get();
  lock.unlock();
  // Nothing before the time-out: a code of our own that no caller can take
  // for one of its success values.
  if (!control->waitForReply(std::chrono::seconds(std::max(timeoutSeconds, 0)))) return -3;
  lock.lock();
  auto reply = fetchReply(s);
  if (!reply) return -3;
  copyText(buffer, static_cast<std::size_t>(size), sim::toHex(*reply));
  return 0;
}

int32_t USBClearInputBuffer() {
  logCall("USBClearInputBuffer");
  if (auto f = failure("USBClearInputBuffer")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  if (!s.control) return 0;
  s.modemReply.clear();
  while (s.control->repliesWaiting() > 0 && fetchReply(s)) {
  }
  return 0;
}

int32_t GetIPandPort(char* ip, char* port) {
  logCall("GetIPandPort");
  if (auto f = failure("GetIPandPort")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  copyText(ip, kIpCapacity, s.ip);
  copyText(port, kPortCapacity, std::to_string(s.port));
  return 0;
}

int32_t USBShutdown() {
  logCall("USBShutdown");
  if (auto f = failure("USBShutdown")) return *f;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  s.started = false;
  return 0;
}

// Test control: switches the simulated phone's faults; 0 done, -1 refused.
int32_t BrontiqSimFault(const char* fault) {
  if (fault == nullptr) return -1;
  auto& s = sequencer();
  std::lock_guard lock(s.mutex);
  ensurePhone(s);
  if (std::string(fault) == "clear") {
    s.phone->faults().clear();
    return 0;
  }
  return s.phone->faults().apply(fault) ? 0 : -1;
}

int32_t USBFlashFile(const char* path) {
  logCall(std::string("USBFlashFile ") + (path != nullptr ? path : ""));
  if (auto f = failure("USBFlashFile")) return *f;
  std::error_code ec;
  return path != nullptr && std::filesystem::is_regular_file(path, ec) ? 0 : 2;
}

}  // extern "C"
