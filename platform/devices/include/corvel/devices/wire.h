// The phone driver's requests as bytes: request codes, the Windows error
// numbers a backend reports, the synthesised device paths and properties,
// and the payload layouts of each request. Pure functions, shared by every
// backend so that they all speak the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvel/devices/backend.h"

namespace corvel::devices {

// Request codes of the phone driver (device type 0x8000, buffered).
namespace requests {
inline constexpr uint32_t GetDescriptor = 0x80002010;
inline constexpr uint32_t Control = 0x80002014;
inline constexpr uint32_t BulkWrite = 0x80002018;
inline constexpr uint32_t BulkRead = 0x8000201C;
inline constexpr uint32_t InterfaceDescriptor = 0x80002024;
// USB hub requests and SCSI pass-through: carried unchanged by the seam.
inline constexpr uint32_t HubNodeInformation = 0x220408;
inline constexpr uint32_t HubNodeConnectionInformation = 0x22040C;
inline constexpr uint32_t HubDescriptorFromNodeConnection = 0x220410;
inline constexpr uint32_t HubNodeConnectionDriverKeyName = 0x220420;
inline constexpr uint32_t HubNodeConnectionInformationEx = 0x220448;
inline constexpr uint32_t ScsiPassThrough = 0x4D004;
}  // namespace requests

// Windows error numbers that backends put into IoResult::systemError and
// into open()'s error.
namespace syserr {
inline constexpr uint32_t InvalidFunction = 1;
inline constexpr uint32_t FileNotFound = 2;
inline constexpr uint32_t AccessDenied = 5;
inline constexpr uint32_t GenFailure = 31;  // the device stalled or failed the request
inline constexpr uint32_t NotSupported = 50;
inline constexpr uint32_t InvalidParameter = 87;
inline constexpr uint32_t SemTimeout = 121;
inline constexpr uint32_t InsufficientBuffer = 122;
inline constexpr uint32_t OperationAborted = 995;  // cancelled by cancel()
inline constexpr uint32_t DeviceNotConnected = 1167;
}  // namespace syserr

// Size of the driver's header in front of descriptor, control and bulk-read
// replies: the number of bytes that follow it, 32-bit little-endian.
inline constexpr std::size_t kReplyHeaderSize = 4;
inline constexpr std::size_t kBulkReadMaxData = 4096;
inline constexpr std::size_t kInterfaceReplySize = 261;
inline constexpr std::size_t kInterfaceRequestSize = 16;

// The maker's USB vendor id. Callers that keep it as a setting read it
// themselves (hex text, "0x" allowed, blanks around it ignored) and pass it
// to the backend they choose; this is the default.
inline constexpr uint16_t kDefaultPhoneVendorId = 0x2e5a;
std::optional<uint16_t> parseVendorId(std::string_view text);

// --- paths and properties -------------------------------------------------

// Instance id of an interface: "<bus>&<port path>&0&00nn" (port numbers
// joined by '.', nn the interface number in hex, 0000 for a device that is
// not composite).
std::string instanceId(unsigned bus, std::span<const uint8_t> ports,
                       std::optional<uint8_t> interfaceNumber);

// "\\?\usb#vid_vvvv&pid_pppp[&mi_nn]#<instance>#{class}", lower case.
std::string interfacePath(uint16_t vendorId, uint16_t productId,
                          std::optional<uint8_t> interfaceNumber, std::string_view instance,
                          std::string_view classGuid = classes::Phone);

struct PropertySource {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t revision = 0;  // bcdDevice
  std::optional<uint8_t> interfaceNumber;
  unsigned bus = 0;
  std::span<const uint8_t> ports;
  std::string manufacturer;  // from the device's string descriptor
  std::string description;   // the interface's text, else the product's
  unsigned driverIndex = 0;  // a running number of the interface
};
DeviceProperties deviceProperties(const PropertySource& source);

// --- reply layouts -------------------------------------------------------

// Writes the header for `dataLength` following bytes; false when `out` has
// no room for it.
bool writeReplyHeader(std::span<uint8_t> out, std::size_t dataLength);

// A descriptor reply: header, the text as UTF-16LE and a NUL, cut to fit
// `out` (the NUL always fits when there is room for any text). Bytes
// written; 0 when `out` is smaller than the header.
std::size_t writeTextReply(std::span<uint8_t> out, std::string_view utf8Text);

// The interface-information reply: kInterfaceReplySize bytes (cut to `out`)
// with byte 8 = 2 for an interface with bulk endpoints, else 1, and byte 11
// the interface number. Bytes written.
std::size_t writeInterfaceReply(std::span<uint8_t> out, bool bulk, uint8_t interfaceNumber);

// --- request layouts ------------------------------------------------------

struct DescriptorRequest {
  uint8_t type = 0;
  uint8_t index = 0;
};
std::optional<DescriptorRequest> parseDescriptorRequest(std::span<const uint8_t> in);

struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  bool isIn() const { return (requestType & 0x80) != 0; }
  // Recipient bits 0-4: 0 device, 1 interface, 2 endpoint.
  bool toInterface() const { return (requestType & 0x1F) == 1; }
};

struct ControlRequest {
  SetupPacket setup;
  // OUT: the data stage, at most wLength bytes of what follows the set-up
  // packet (setup.length is cut to match). IN: empty.
  std::span<const uint8_t> out;
};
std::optional<ControlRequest> parseControlRequest(std::span<const uint8_t> in);
std::array<uint8_t, 8> encodeSetup(const SetupPacket& setup);

// Bulk write: 0x02, the length (32-bit LE), the data, fill. The payload is
// cut to what the request holds.
std::optional<std::span<const uint8_t>> parseBulkWrite(std::span<const uint8_t> in);
// Bulk read: 0x02 and the wanted length (32-bit LE).
std::optional<uint32_t> parseBulkRead(std::span<const uint8_t> in);

// --- one request, checked and taken apart --------------------------------

struct PlannedRequest {
  enum class Kind {
    Descriptor,           // descriptor
    Control,              // control (setup.length of IN requests cut to fit the output)
    BulkWrite,            // payload
    BulkRead,             // readLength data bytes wanted (cut to the output and 4096)
    InterfaceInfo,        // the interface-information reply
    ConfigurationSwitch,  // the 19-byte form of the interface-information code
    Rejected,             // bad input or a code the phone driver does not know: error
  };
  Kind kind = Kind::Rejected;
  DescriptorRequest descriptor;
  ControlRequest control;
  std::span<const uint8_t> payload;
  std::size_t readLength = 0;
  uint32_t error = 0;
};
PlannedRequest planRequest(uint32_t code, std::span<const uint8_t> in, std::size_t outCapacity);

// UTF-8 <-> UTF-16LE for string descriptors; bad sequences become U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace corvel::devices
