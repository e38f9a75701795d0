// The transport adapter: its process-wide state and the eight operations
// behind the exports. Every operation forwards to the outside transport
// library and answers with a result code; none throws for a failure of the
// library or of the caller's arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "corvel/outside/kjw_objects.h"
#include "hex/hex_text.h"
#include "kjw_library/outside_library.h"

namespace kjw {

// Result codes of the exports.
namespace code {
inline constexpr int32_t SetupOk = 1;  // KJWInitialize, KJWShutdown, acquisition, modem set-up
inline constexpr int32_t TransferOk = 0;
inline constexpr int32_t OtherMode = -1;   // also: re-acquisition failed, empty device list
inline constexpr int32_t NotLoaded = -99;  // also: not initialised
inline constexpr int32_t InitializeExMissing = -98;
inline constexpr int32_t UninitializeMissing = -97;
inline constexpr int32_t RefreshMissing = -96;
inline constexpr int32_t DeviceListMissing = -95;
inline constexpr int32_t HandleEntryMissing = -94;
inline constexpr int32_t EntryMissing = -93;  // write, address and descriptor queries
inline constexpr int32_t ReadEntryMissing = -92;
inline constexpr int32_t PurgeFailed = -75;
inline constexpr int32_t TimeoutsFailed = -74;
inline constexpr int32_t ClearErrorsFailed = -73;
// A write whose count does not fit its hex text or the transfer, or a read
// whose output does not fit the caller's buffer.
inline constexpr int32_t DoesNotFit = -72;
inline constexpr int32_t OtherReadType = -999;
}  // namespace code

// The acquisition codes of one export: A1/A2 after a full acquisition that
// left no handle / failed otherwise, B1/B2 the same after a re-acquisition.
struct AcquisitionCodes {
  int32_t a1, a2, b1, b2;
};
inline constexpr AcquisitionCodes kTransferCodes{-91, -90, -89, -88};
inline constexpr AcquisitionCodes kControlReadCodes{-87, -86, -85, -84};
inline constexpr AcquisitionCodes kPlainReadCodes{-83, -82, -81, -80};
inline constexpr AcquisitionCodes kModemCodes{-79, -78, -77, -76};

inline constexpr std::string_view kTestCommandInterface = "Quorvane Test Command";
inline constexpr std::string_view kCommunicationInterface = "Quorvane Communication Interface";

// The load-time message names, in the order they are registered.
inline constexpr std::array<std::string_view, 17> kLoadTimeMessages{
    "WM_KJW_DISPLAY_STATUS",
    "WM_KJW_DISPLAY_ERROR",
    "WM_KJW_DISPLAY_PROGRESS",
    "WM_KJW_REFRESH_DEVICE_LIST",
    "WM_KJW_DISPLAY_CORE_ERROR",
    "WM_KJW_DEVICE_ARRIVAL",
    "WM_KJW_MDMDEVICE_ARRIVAL",
    "WM_KJW_DEVICE_REMOVAL",
    "WM_KJW_SER_DEVICE_ARRIVAL",
    "WM_KJW_SER_DEVICE_REMOVAL",
    "WM_KJW_REMOVE_INTERFACE",
    "WM_KJW_LOG_TO_CORE_MESSAGE",
    "WM_KJW_LOG_CORE_MESSAGE",
    "WM_KJW_BAD_DEVICE",
    "WM_KJW_BLAN_DEVICE_ENUMERATION",
    "WM_KJW_FOUND NEW HARWARE WINDOW_CREATED",
    "WM_KJW_FOUND NEW HARWARE WINDOW_DESTROYED",
};

// What the modem set-up does to the interface handle, taken as a terminal
// descriptor. Each step answers whether it succeeded.
struct ModemPort {
  std::function<bool(intptr_t handle)> purge;
  std::function<bool(intptr_t handle)> setTimeouts;
  std::function<bool(intptr_t handle)> clearErrors;
};
// The real one, over termios.
ModemPort terminalModemPort();

// A read that ended without the reply it waited for: the reply may still
// come on that path, late, and the next write waits for it and drops it
// first.
enum class LateReply { None, Control, Plain };

// The reply a read gave up on, as the next write waits for it.
struct OwedReply {
  LateReply path = LateReply::None;
  int32_t readKind = 0;  // the transfer kind of a plain read that gave up
  int32_t waitMs = 0;    // that read's time-out: the longest the write waits
  // An AT command's answer is whole once it holds "OK"; `received` is what
  // of it came before the read gave up.
  bool untilOk = false;
  std::vector<uint8_t> received;
};

struct AdapterState {
  const OutsideLibrary* kjwLibrary = nullptr;
  KjwIdList deviceIdList{};
  uint16_t currentDevice = 0;
  intptr_t interfaceHandle = 0;
  int32_t initialisedFlag = 0;
  int32_t interfaceMode = 0;  // 0 never started, 1 test command, 2 communication
  int32_t endpointCount = 0;
  int32_t atCommandFlag = 0;
  OwedReply owedReply;
  std::array<uint32_t, kLoadTimeMessages.size()> messageIds{};
};

class Adapter {
 public:
  // Does what loading the adapter does: registers the message names and
  // creates the empty device list.
  Adapter(LibraryLoader loader, ModemPort modem);
  // What unloading does: releases the device list's storage.
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  int32_t initialize(int32_t mode);
  int32_t shutdown();
  int32_t getInterfaceHandle();
  int32_t writeData(const char* hex, int32_t count);
  int32_t readData(char* out, int32_t capacity, int32_t seconds, int32_t readType);
  int32_t setupModem();
  int32_t getIPandPort(char* ip, char* port);
  int32_t getDeviceDescriptor(char* out);

  const AdapterState& state() const noexcept { return state_; }

 private:
  std::string_view interfaceName() const noexcept;
  int32_t fullAcquisition();
  int32_t reacquire();
  // 1 when the interface is there for a data export; else that export's code.
  int32_t acquireFor(const AcquisitionCodes& codes);
  int32_t controlRead(OutputText& out, int32_t timeoutMs);
  int32_t plainRead(OutputText& out, int32_t timeoutMs);
  // Waits for the reply a read gave up on and drops it: until that one
  // reply has come, or for as long as that read waited (at most a few
  // seconds), so that neither a phone that never answers nor a talkative
  // line holds the next write up for long.
  void drainLateReply();
  // Records that the read under way gave up on its reply.
  void oweReply(LateReply path, int32_t readKind, int32_t waitMs,
                std::span<const uint8_t> received = {});

  LibraryLoader loader_;
  ModemPort modem_;
  AdapterState state_;
};

// The export's code for a non-zero result of the outside library: the
// negated value, and never a positive one, so that no failure of the library
// reads as the adapter's success.
constexpr int32_t failureOf(int32_t r) noexcept { return r < 0 ? r : -r; }

}  // namespace kjw
