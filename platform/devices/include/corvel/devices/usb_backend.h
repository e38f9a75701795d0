// The libusb-1.0 backend: the maker's USB devices as the phone driver would
// show them. Each interface of a device with the given vendor id is one
// interface of the phone class; the driver's requests become control and
// bulk transfers and descriptor reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvel/devices/backend.h"

namespace corvel::devices {

// Never fails: when libusb cannot be initialised the backend shows no
// devices.
std::shared_ptr<DeviceBackend> createUsbBackend(uint16_t vendorId);

// What the backend learns of one device, and the interfaces it shows for it:
// one per interface (with "mi_nn" when the device has more than one), in
// the order of the configuration descriptor. `firstDriverIndex` numbers the
// DRIVER properties.
struct UsbInterfaceSummary {
  uint8_t number = 0;
  bool bulk = false;  // has bulk endpoints
  std::string text;   // its string descriptor (may be empty)
};
struct UsbDeviceSummary {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t revision = 0;
  unsigned bus = 0;
  std::vector<uint8_t> ports;
  std::string manufacturer;
  std::string product;
  // The phone driver's interfaces only (vendor-specific class); the
  // device's modem, network and storage interfaces stay with their kernel
  // drivers and are not listed.
  std::vector<UsbInterfaceSummary> interfaces;
  // Interfaces of the device in all, listed or not: more than one makes it
  // composite, and its interfaces carry their "mi_" numbers. 0: the count
  // of `interfaces`.
  unsigned interfaceCount = 0;
};
std::vector<InterfaceInfo> describeUsbDevice(const UsbDeviceSummary& device,
                                             unsigned firstDriverIndex);

}  // namespace corvel::devices
