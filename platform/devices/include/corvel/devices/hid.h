// The HID side of the device seam: HID devices as the system's HID library
// shows them to the link library. Interfaces are listed with paths in the
// Windows form ("\\?\hid#vid_vvvv&pid_pppp#instance#{hid class}", lower
// case), so that the path checks above the seam run unchanged; an open
// device gives its report descriptor (what the HID library keeps as the
// device's preparsed data), takes output reports and gives input reports.
//
// Reports cross the seam as the system's HID library carries them: the
// report id first (0 for a device that numbers none of its reports), then
// the report's bytes. Report lengths count that id byte.
//
// Backends: the Linux hidraw nodes (createHidrawSide), and the simulated
// RF trays of the simulated backend. A backend without a HID side returns
// nullptr from DeviceBackend::hid().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/devices/backend.h"

namespace corvel::devices {

namespace classes {
inline constexpr std::string_view Hid = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
}  // namespace classes

// What the link library needs of a device's capabilities: its top-level
// usage and the byte length of its longest input, output and feature
// report, the id byte included (0 when the device has no report of the
// kind).
struct HidCaps {
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  uint16_t inputReportByteLength = 0;
  uint16_t outputReportByteLength = 0;
  uint16_t featureReportByteLength = 0;
  bool numberedReports = false;  // the descriptor gives report ids
};

// The capabilities that a report descriptor declares; nullopt when it is
// malformed (an item running past the end, a pop without push, a collection
// closed that was never opened, a report longer than 65535 bytes). The
// descriptor comes from the device: nothing in it is trusted.
std::optional<HidCaps> parseReportDescriptor(std::span<const uint8_t> descriptor);

// "\\?\hid#vid_vvvv&pid_pppp#<instance>#{hid class}", lower case.
std::string hidPath(uint16_t vendorId, uint16_t productId, std::string_view instance);

// An open HID device. write and read block their caller up to the time-out;
// cancel() ends a read or write in progress (it returns OperationAborted)
// and returns once it has ended. Destroying the handle cancels.
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  // The report descriptor; empty when it cannot be had.
  virtual std::vector<uint8_t> reportDescriptor() = 0;
  // One output report, its id first.
  virtual IoResult write(std::span<const uint8_t> report, std::chrono::milliseconds timeout) = 0;
  // One input report, its id first, into `out`; bytesReturned is its
  // length. A report longer than `out` is cut to it.
  virtual IoResult read(std::span<uint8_t> out, std::chrono::milliseconds timeout) = 0;
  virtual void cancel() = 0;
};

class HidSide {
 public:
  virtual ~HidSide() = default;
  // The n-th present HID interface (n from 0); nullopt when there is none.
  virtual std::optional<InterfaceInfo> hidAt(std::size_t n) = 0;
  // Opens a HID interface by path for reading and writing; nullptr when it
  // cannot be opened (with the Windows error number in *systemError: 5 when
  // the user may not open it, 2 when it is not there).
  virtual std::unique_ptr<HidHandle> openHid(std::string_view path,
                                             uint32_t* systemError = nullptr) = 0;
};

// The Linux hidraw nodes: each /dev/hidrawN whose class entry lies in
// `classFolder` (normally /sys/class/hidraw), with its vendor and product
// from the entry's uevent, the instance "hidrawN" and the report lengths
// from its report descriptor. Folders are parameters for tests.
std::shared_ptr<HidSide> createHidrawSide(std::filesystem::path classFolder = "/sys/class/hidraw",
                                          std::filesystem::path deviceFolder = "/dev");

}  // namespace corvel::devices
