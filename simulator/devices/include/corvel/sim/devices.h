// The simulated USB phones behind the device seam: each phone is a composite
// USB device of the maker's vendor id whose interfaces the link library
// finds, classifies and talks to exactly as it would a real phone's.
//
// Interfaces of a phone (descriptor texts as the phone reports them):
//   layout "control": mi_00 "Quorvane MCU Data Logger" (bulk)
//                     mi_01 "Quorvane DSP Data Logger" (bulk)
//                     mi_08 "Quorvane Test Command"    (control transfers)
//   layout "bulk":    the same datalog interfaces and
//                     mi_03 "Quorvane Test Command"    (bulk transfers)
//   modifier "+flash" adds mi_04 "Quorvane AP Flash" (bulk);
//   layout "flash":   a phone in flash mode: one interface without "mi_",
//                     "Quorvane Bootloader Interface" (bulk).
//   modifier "+absent" makes the phone start unplugged (arrive() plugs it).
//   modifiers "+modem", "+msd", "+mtp" and "+composite" make the phone
//   arrive in another configuration first: as a USB modem (a terminal that
//   answers AT commands; "AT+MODE=8" switches it), as a mass-storage device
//   (switched by the SCSI request D6 ... 08), as an MTP device (switched by
//   the 19-byte interface-information request) or as a composite device
//   without test commands (switched by the control request 40 01 with
//   configuration 8). A switch makes the phone leave and arrive again in
//   its test configuration; unplugged, it is back in the first one.
//   modifier "+modemport" adds the phone's modem (mi_02) to its test
//   configuration. A modem interface names its terminal in its
//   LOCATION_INFORMATION property.
//   layout "lan" (or "lan=ADDRESS", an address of 127.0.0.0/8; by default
//                     127.0.0.5, 127.0.0.6, ... in order): a USB LAN phone,
//                     a network adapter on a port of the simulated USB hub,
//                     whose string descriptor 1 reads "IP=ADDRESS", with the
//                     phone's TCP ports listening on ADDRESS while it is
//                     plugged in (see src/lan_adapters.h). Modifiers:
//                     "+dhcp" an adapter of another maker (the link asks
//                     the adapter's DHCP server for the phone's address),
//                     "+h8" product id 7001 (8-byte reply headers),
//                     "+external" no listeners: the phone runs elsewhere
//                     (phone-sim --lan ADDRESS).
// ZENLO_SIM_PHONES lists the phones, e.g. "control", "bulk",
// "control,bulk+flash"; unset means one "control" phone; "" or "none" none.
// ZENLO_SIM_TRAYS lists the HID devices beside them (rf_trays.h).
// ZENLO_SIM_STATE names the state folder: the first phone keeps its state
// there, phone k (k >= 2) in its subfolder "phone<k>".
// ZENLO_SIM_DATALOG_RATE sets the datalog streams' rate in bytes per second
// (default 65536).
//
// The test-command interfaces hand frames to the phone model's USB wire
// codecs; the datalog interfaces stream the model's MCU and DSP datalogs at
// a steady rate; flash interfaces take what is written and answer nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/devices/backend.h"
#include "corvel/sim/phone_model.h"
#include "corvel/sim/rf_trays.h"

namespace corvel::sim {

enum class SimPhoneKind { Control, Bulk, Flash, Lan };
// The configuration a phone arrives in.
enum class SimStartConfig { Test, Modem, MassStorage, Mtp, Composite };

struct SimPhoneLayout {
  SimPhoneKind kind = SimPhoneKind::Control;
  bool apFlash = false;  // "+flash"
  bool present = true;   // "+absent" clears it
  // USB LAN phones: "lan=ADDRESS", "+dhcp", "+external", "+h8".
  std::string lanAddress;  // empty: the default address
  bool lanDhcp = false;
  bool lanExternal = false;
  bool lanEightByteHeaders = false;
  SimStartConfig startAs = SimStartConfig::Test;  // "+modem", "+msd", "+mtp", "+composite"
  bool modemPort = false;                         // "+modemport"
};

// "control,bulk+flash" -> layouts; nullopt with a message in *error on an
// unknown word.
std::optional<std::vector<SimPhoneLayout>> parsePhoneLayouts(std::string_view text,
                                                             std::string* error = nullptr);

// Descriptor texts and identities of the simulated phones.
namespace simtext {
inline constexpr std::string_view Manufacturer = "Quorvane";
inline constexpr std::string_view Product = "Quorvane Phone";
inline constexpr std::string_view FlashProduct = "Quorvane Phone Bootloader";
inline constexpr std::string_view TestCommand = "Quorvane Test Command";
inline constexpr std::string_view McuLogger = "Quorvane MCU Data Logger";
inline constexpr std::string_view DspLogger = "Quorvane DSP Data Logger";
inline constexpr std::string_view ApFlash = "Quorvane AP Flash";
inline constexpr std::string_view FlashInterface = "Quorvane Bootloader Interface";
}  // namespace simtext
inline constexpr uint16_t kSimProductId = 0x4D30;
inline constexpr uint16_t kSimFlashProductId = 0x4D3F;
inline constexpr unsigned kSimBus = 9;

struct SimulatedDevicesOptions {
  std::vector<SimPhoneLayout> phones{SimPhoneLayout{}};
  std::filesystem::path tciDir;    // where the ".tci" files are
  std::filesystem::path stateDir;  // empty: state in memory
  uint16_t vendorId = 0;           // 0: the maker's (devices::kDefaultPhoneVendorId)
  std::size_t datalogBytesPerSecond = 64 * 1024;
  // Delay between a frame taken with the "remove" fault switched on and
  // the phone's removal.
  std::chrono::milliseconds removalDelay{100};
  // The HID side and its RF trays (rf_trays.h; ZENLO_SIM_TRAYS).
  SimHidOptions hid;
};

// Options from ZENLO_SIM_PHONES, ZENLO_SIM_STATE and ZENLO_SIM_DATALOG_RATE,
// with the program folder (this library's folder) as the tci folder;
// nullopt with a message in *error when ZENLO_SIM_PHONES or
// ZENLO_SIM_DATALOG_RATE cannot be read.
std::optional<SimulatedDevicesOptions> optionsFromEnvironment(std::string* error = nullptr);

class SimulatedDevices final : public devices::DeviceBackend {
 public:
  // Throws std::runtime_error when a phone model cannot be made (no ".tci"
  // file in the tci folder).
  explicit SimulatedDevices(SimulatedDevicesOptions options);
  ~SimulatedDevices() override;
  SimulatedDevices(const SimulatedDevices&) = delete;
  SimulatedDevices& operator=(const SimulatedDevices&) = delete;

  // The seam.
  std::optional<devices::InterfaceInfo> interfaceAt(std::string_view classGuid,
                                                    std::size_t n) override;
  std::unique_ptr<devices::DeviceHandle> open(std::string_view path,
                                              uint32_t* systemError = nullptr) override;
  std::unique_ptr<Subscription> subscribe(Listener listener) override;
  std::shared_ptr<devices::HidSide> hid() override;

  // The RF trays and other HID devices (nullptr without a HID side).
  std::shared_ptr<SimRfTrays> trays() const;

  // Test hooks. Phones are numbered from 0 in the order of the layout.
  std::size_t phoneCount() const;
  const SimPhoneLayout& layout(std::size_t phone) const;
  // Plugs a phone in: its interfaces show, and one arrival event per
  // interface follows. False when it is present already (or no such phone).
  bool arrive(std::size_t phone);
  // Unplugs it: every request outstanding on it ends with Gone, every later
  // request on a handle of it gives Gone, and one removal event per
  // interface follows. False when it is absent already.
  bool leave(std::size_t phone);
  bool present(std::size_t phone) const;
  // The phone itself: elements, mode, fault switches (faults().apply(...);
  // "remove" unplugs the phone shortly after the next test command frame,
  // which the phone then never answers).
  PhoneModel& phone(std::size_t phone);
  // The interfaces the phone shows when present (path and properties).
  std::vector<devices::InterfaceInfo> interfacesOf(std::size_t phone) const;
  // Requests now waiting inside the backend (for a test that must know that
  // a request is outstanding before it pulls the phone).
  std::size_t outstandingRequests() const;
  // Handles of any phone's interfaces that are open now.
  std::size_t openHandles() const;
  // Status requests the phone's control interface has taken since it last
  // arrived (0 while it is away).
  std::size_t statusPolls(std::size_t phone) const;
  // The configuration last chosen with the vendor request 40 01 (0 when
  // none), and the bytes written to the phone's flash interfaces.
  uint16_t configuration(std::size_t phone) const;
  // Whether the phone shows its test configuration (not the one it arrives
  // in), and how often it has been switched to it.
  bool inTestConfiguration(std::size_t phone) const;
  std::size_t switches(std::size_t phone) const;
  std::size_t flashBytesWritten(std::size_t phone) const;
  // Waits until the backend has delivered every event queued so far (not
  // from inside a listener, which runs on the thread that delivers).
  void waitForEvents() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The backend made last by the C entry CorvelSimulatedBackend (the one the
// link library uses), while it lives. The entry hands out the same backend
// while ZENLO_SIM_PHONES, ZENLO_SIM_STATE, ZENLO_SIM_DATALOG_RATE and the
// vendor id it is asked for stay the same, and makes a new one when they change.
std::shared_ptr<SimulatedDevices> latestSimulatedDevices();

}  // namespace corvel::sim

// The C test hooks (CorvelSimPhoneArrive and the rest, for hosts without
// C++) act on latestSimulatedDevices().
#include "corvel/sim/control.h"
