// The device seam: how the link library reaches USB phones. Above it the
// link library works with device paths in their Windows form
// ("\\?\usb#vid_vvvv&pid_pppp&mi_nn#instance#{class-guid}", lower case) and
// with the phone driver's requests as a request code and raw buffers; below
// it a backend maps them onto something real: the simulated phone, or USB
// devices through libusb.
//
// A backend synthesises the paths, so path parsing, classification and the
// vendor checks run unchanged above the seam.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvel::devices {

class HidSide;  // hid.h

// Device-interface classes, as they appear (lower case, in braces) in paths.
namespace classes {
inline constexpr std::string_view Phone = "{4e1e1e15-52d7-11d4-852d-00105aa6f80b}";
inline constexpr std::string_view Modem = "{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}";
inline constexpr std::string_view Network = "{ad498944-762f-11d0-8dcb-00c04fc3358c}";
inline constexpr std::string_view Disk = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr std::string_view UsbHub = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
}  // namespace classes

// The six registry properties of the device that owns an interface, in this
// order: MFG, LOCATION_INFORMATION, HARDWAREID, DEVICEDESC, DRIVER,
// UI_NUMBER_DESC_FORMAT.
using DeviceProperties = std::array<std::string, 6>;

struct InterfaceInfo {
  std::string path;  // Windows form, lower case
  DeviceProperties properties;
};

// Outcome of one request.
enum class IoStatus {
  Ok,        // completed; bytesReturned is valid
  Failed,    // the driver completed it with an error (the handle is unusable)
  TimedOut,  // not completed within the time-out; it was cancelled
  Gone,      // the device was removed
};

struct IoResult {
  IoStatus status = IoStatus::Failed;
  std::size_t bytesReturned = 0;
  uint32_t systemError = 0;  // a Windows error number when status is not Ok
};

// An open interface (or hub, or port). Requests may be issued from several
// threads at once; each blocks its caller until it completes, fails or times
// out. Closing (destroying) the handle cancels outstanding requests and waits
// for them to end.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;

  // One driver request: `code` is the request code (0x80002010 ... for the
  // phone driver, the USB hub and SCSI pass-through codes for hubs and
  // disks), `in` the raw input, `out` the output buffer with its capacity.
  virtual IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                           std::chrono::milliseconds timeout) = 0;

  // Cancels this handle's outstanding requests and returns once they have
  // ended.
  virtual void cancel() = 0;
};

// A device arrived or was removed.
struct DeviceEvent {
  enum class Kind { Removal = 0, Arrival = 1 };
  Kind kind = Kind::Arrival;
  std::string classGuid;  // lower case, in braces
  std::string path;       // Windows form, lower case
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // The n-th present interface of a device class (n from 0); nullopt when
  // there is none.
  virtual std::optional<InterfaceInfo> interfaceAt(std::string_view classGuid, std::size_t n) = 0;

  // Opens an interface by path; nullptr when it cannot be opened (with the
  // Windows error number in *systemError when given).
  virtual std::unique_ptr<DeviceHandle> open(std::string_view path,
                                             uint32_t* systemError = nullptr) = 0;

  // Arrival and removal events go to the listener on a backend thread until
  // the returned token is destroyed. At most one listener at a time.
  class Subscription {
   public:
    virtual ~Subscription() = default;
  };
  using Listener = std::function<void(const DeviceEvent&)>;
  virtual std::unique_ptr<Subscription> subscribe(Listener listener) = 0;

  // The HID devices beside the phones (hid.h); nullptr when the backend
  // has no HID side.
  virtual std::shared_ptr<HidSide> hid() { return nullptr; }
};

// The backend of that name ("usb": USB devices through libusb;
// "simulated": the simulated phones; the case of the name does not matter)
// for phones of the given vendor id, or nullptr when it cannot be had. The
// caller chooses the name and the vendor id; a backend that has been made
// is handed out again while what it shows is unchanged. The simulated
// backend is not part of the production libraries: it lives in
// libCorvelSimDevices.so in the program folder, which is loaded on demand
// and asked for the backend through its C entry (simulated_entry.h).
std::shared_ptr<DeviceBackend> backend(std::string_view name, uint16_t vendorId);

}  // namespace corvel::devices
