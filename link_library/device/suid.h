// SUID: one USB interface (or socket, or modem) of an attached phone, as the
// device table keeps it, and the slot codes that cross to the command
// library through ZenloGetUSBTransport.
//
// Ownership: the device handle, the socket connection and the modem port
// are shared. The table's slot and every working copy taken from it hold
// references, so a removal on another thread that empties the slot never
// frees a handle under a transfer that is still using its copy; the device
// itself answers such a transfer as gone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/devices/backend.h"
#include "device/reply_track.h"
#include "device/stream_links.h"
#include "text/text_buf.h"
#include "zenlo.h"

namespace zenlo {

// Slot types (the record's type field; DeviceType and CommandType of the
// exports, whose public names zenlo.h gives). 0-251 is a USB interface
// number parsed from the path.
inline constexpr int32_t SUID_TYPE_ACCESS = 5;
inline constexpr int32_t SUID_TYPE_MCU_LOG = 6;
inline constexpr int32_t SUID_TYPE_DSP_LOG = 7;
inline constexpr int32_t SUID_TYPE_TEST_CMD = ZENLO_DEVICE_TEST_CMD;
inline constexpr int32_t SUID_TYPE_FLASH = 15;
inline constexpr int32_t SUID_TYPE_AP_FLASH = 19;
inline constexpr int32_t SUID_TYPE_BP_FLASH = 20;
inline constexpr int32_t SUID_TYPE_MODEM_ALT = 33;  // never assigned; looked up after 255
inline constexpr int32_t SUID_TYPE_LAN_TEST_CMD = ZENLO_DEVICE_LAN_TEST_CMD;
inline constexpr int32_t SUID_TYPE_RF_TRAY = 64;
inline constexpr int32_t SUID_TYPE_MTP = 252;
inline constexpr int32_t SUID_TYPE_MODEM = ZENLO_DEVICE_MODEM;
inline constexpr int32_t SUID_TYPE_EMPTY = 256;

// Lookup index meaning "the first slot of the type".
inline constexpr uint32_t kFirstOfType = 0x8000;

// Data protocols (TransportType of ZenloGetUSBTransport, named in zenlo.h).
inline constexpr int32_t SUID_DATA_CTRL = ZENLO_TRANSPORT_CONTROL;
inline constexpr int32_t SUID_DATA_BULK = ZENLO_TRANSPORT_BULK;
inline constexpr int32_t SUID_DATA_SOCK = ZENLO_TRANSPORT_SOCKET;
inline constexpr int32_t SUID_DATA_MODEM = ZENLO_TRANSPORT_MODEM;
inline constexpr int32_t SUID_DATA_NONE = ZENLO_TRANSPORT_NONE;

// Framing kinds (DeviceProtocol of ZenloGetUSBTransport; the two test-command
// framings are named in zenlo.h).
inline constexpr int32_t SUID_FRAME_HDR8 = ZENLO_PROTOCOL_Z3R;
inline constexpr int32_t SUID_FRAME_HDR12 = ZENLO_PROTOCOL_Z3R05;
inline constexpr int32_t SUID_FRAME_TEXT = 2;
inline constexpr int32_t SUID_FRAME_FLASH = 3;
inline constexpr int32_t SUID_FRAME_MCU = 4;
inline constexpr int32_t SUID_FRAME_DSP = 5;
inline constexpr int32_t SUID_FRAME_NONE = 255;

// Event kinds of a record.
inline constexpr int32_t kEventRemoval = 0;
inline constexpr int32_t kEventArrival = 1;
inline constexpr int32_t kEventEnumeration = 2;

// Device-interface classes (lower case, in braces, as in paths).
inline constexpr std::string_view kPhoneClass = corvel::devices::classes::Phone;
inline constexpr std::string_view kModemClass = corvel::devices::classes::Modem;
inline constexpr std::string_view kNetworkClass = corvel::devices::classes::Network;
inline constexpr std::string_view kDiskClass = corvel::devices::classes::Disk;
inline constexpr std::string_view kUsbHubClass = corvel::devices::classes::UsbHub;

// Indices of the six registry properties.
enum PropertyIndex : size_t {
  kPropMfg = 0,
  kPropLocation = 1,
  kPropHardwareId = 2,
  kPropDeviceDesc = 3,
  kPropDriver = 4,
  kPropUiNumberFormat = 5,
};

using DeviceHandlePtr = std::shared_ptr<corvel::devices::DeviceHandle>;

// The device handle a table slot keeps open between test commands, so that
// a command does not open and close its interface. It belongs to the slot
// alone: a copy of the record starts without one, and a record written over
// the slot (a removal blanks it, an arrival or a walk of the devices stores
// a new one) lets it go.
struct KeptHandle {
  KeptHandle() noexcept = default;
  KeptHandle(const KeptHandle& /*other*/) noexcept {}
  KeptHandle& operator=(const KeptHandle& /*other*/) noexcept {
    handle.reset();
    return *this;
  }
  ~KeptHandle() = default;

  DeviceHandlePtr handle;
};

struct SUID {
  DeviceHandlePtr handle;  // none = not open
  int32_t type = SUID_TYPE_EMPTY;
  int32_t interfaceNumber = -1;  // interface number before reclassification
  int32_t eventKind = kEventRemoval;
  int32_t index = 0;
  int32_t dataProtocol = SUID_DATA_NONE;
  TextBuf path;
  TextBuf instanceId;
  TextBuf adapterGuid;
  std::array<TextBuf, 6> properties;
  int32_t instanceDigit = 0;
  std::shared_ptr<SocketLink> socket;
  std::shared_ptr<ModemPort> modem;  // the serial port of a modem slot
  // The exchange on the interface, shared by the slot and its copies; made
  // when the record is stored.
  std::shared_ptr<ReplyTrack> replies;
  std::string classGuid;  // lower case, in braces
  int32_t framing = SUID_FRAME_NONE;
  uint16_t pid = 0;
  uint8_t interfaceInfo = 0;
  std::array<uint16_t, 16> maxPacketSizes{};
  std::array<uint16_t, 16> endpointAddresses{};
  KeptHandle commandHandle;

  bool IsOpen() const noexcept { return handle != nullptr; }
  bool IsEmpty() const noexcept { return type == SUID_TYPE_EMPTY; }

  // Back to the state of a new record (drops its references).
  void Blank() noexcept;

  // Class, instance id, PID and type from the lower-case path.
  void ParseDevicePath() noexcept;
  // Class and path from an arrival or removal; the socket is dropped.
  void SetFromDevInterface(const corvel::devices::DeviceEvent& event) noexcept;
  void CopySuid(const SUID& source) noexcept { *this = source; }
  bool SamePath(const SUID& other) const noexcept { return path.Equals(other.path); }
  bool IsNetworkClass() const noexcept { return classGuid == kNetworkClass; }
};

// A hex digit of a path: 'a'-'f' 10-15, '0'-'9' 0-9; -1 for anything else.
int HexDigitOf(char c) noexcept;

}  // namespace zenlo
