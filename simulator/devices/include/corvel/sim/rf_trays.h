// The simulated RF phone trays: USB HID devices (vendor 04d8, product 0032)
// on the HID side of the simulated backend. Each tray answers every output
// report with one input report of its report length (the id byte 0, then
// the command byte, a status byte, the data, the rest 0xA5):
//   01 identify        status 00, data "TRAY" and the tray's number ('1'...)
//   02 open the lid    status 00, data 01
//   03 close the lid   status 00, data 00
//   04 lid state       status 00, data 00 closed / 01 open
//   any other          status FF, no data
// Its report descriptor declares input and output reports of that length
// (the id byte included), without report ids.
//
// ZENLO_SIM_TRAYS lists the HID devices, comma-separated: "tray" (an RF
// tray), "other" (a HID device of another maker, vendor 046d product
// c31c, answering as a tray does), each optionally followed by "+absent"
// (starts unplugged), "+twice" (the system lists it twice in a row) or
// "+report=N" (reports of N bytes, 2-1024; default 16). "nohid" alone:
// the backend has no HID side. Unset or "": a HID side with no devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/devices/hid.h"

namespace corvel::sim {

inline constexpr uint16_t kTrayVendorId = 0x04d8;
inline constexpr uint16_t kTrayProductId = 0x0032;
inline constexpr uint16_t kOtherHidVendorId = 0x046d;
inline constexpr uint16_t kOtherHidProductId = 0xc31c;

struct SimTrayLayout {
  bool tray = true;  // false: "other"
  bool present = true;
  bool twice = false;
  std::size_t reportLength = 16;
};

struct SimHidOptions {
  bool hidSide = true;
  std::vector<SimTrayLayout> devices;
};

// ZENLO_SIM_TRAYS's text -> options; nullopt with a message in *error on
// an unknown word or a report length out of range.
std::optional<SimHidOptions> parseTrayLayouts(std::string_view text, std::string* error = nullptr);

// The report descriptor of a device with input and output reports of
// `reportLength` bytes (id byte included, no report ids).
std::vector<uint8_t> trayReportDescriptor(std::size_t reportLength);

// The HID side with the devices of the options. Devices count from 0 in
// the order listed.
class SimRfTrays final : public devices::HidSide {
 public:
  explicit SimRfTrays(std::vector<SimTrayLayout> devices);
  ~SimRfTrays() override;
  SimRfTrays(const SimRfTrays&) = delete;
  SimRfTrays& operator=(const SimRfTrays&) = delete;

  std::optional<devices::InterfaceInfo> hidAt(std::size_t n) override;
  std::unique_ptr<devices::HidHandle> openHid(std::string_view path,
                                              uint32_t* systemError = nullptr) override;

  std::size_t count() const;
  // Plugs a device in / pulls it out (reads and writes in progress on it
  // end with Gone, and its handles stay dead). False when nothing changes.
  bool arrive(std::size_t device);
  bool leave(std::size_t device);
  bool present(std::size_t device) const;
  // Fault switches until "clear": "fail_open" (opening is refused as if the
  // user had no access), "fail_write", "fail_read", "no_answer" (output
  // reports are taken and never answered), "no_descriptor" (the report
  // descriptor cannot be had). False for an unknown text.
  bool fault(std::size_t device, std::string_view fault);
  // The output reports the device has taken, in order.
  std::vector<std::vector<uint8_t>> received(std::size_t device) const;
  // The device's path as hidAt lists it.
  std::string path(std::size_t device) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvel::sim
