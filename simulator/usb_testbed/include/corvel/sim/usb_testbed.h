// Emulated USB phones beneath an unchanged libusb: a private /sys and /dev
// (umockdev's testbed, which lives in the process and needs its preload
// library loaded at start) holding composite phones of the maker, whose
// usbfs device nodes answer the ioctls libusb issues on Linux from the
// simulated phone model:
//   SUBMITURB / REAPURBNDELAY / DISCARDURB  transfers (control, bulk)
//   GET_CAPABILITIES, CLAIMINTERFACE, RELEASEINTERFACE, SETINTERFACE,
//   GETDRIVER, DISCONNECT_CLAIM, IOCTL (DISCONNECT / CONNECT), CLEAR_HALT,
//   RESET                                    device handling
// Claims, URBs and reaps belong to the open file that made them, as in the
// kernel; a phone is reachable by its bus and device numbers only once its
// node answers.
//
// Interfaces of a phone (number: class, endpoints, text):
//   00 vendor, bulk 81/01   "Quorvane MCU Data Logger"  datalog stream
//   01 vendor, bulk 82/02   "Quorvane DSP Data Logger"  datalog stream
//   0a CDC comm, int 83     modem     (kernel driver "cdc_acm")
//   0b CDC data, bulk 84/04 modem     (kernel driver "cdc_acm")
//   0c RNDIS, int 85        network   (kernel driver "rndis_host")
//   0d mass storage, 86/06  storage   (kernel driver "usb-storage")
//   control test commands:  08 vendor, no endpoints "Quorvane Test Command"
//   bulk test commands:     03 vendor, bulk 87/07   "Quorvane Test Command"
//   apFlash:                04 vendor, bulk 88/08   "Quorvane AP Flash"
// The test-command interfaces hand what they receive to the phone model's
// USB interfaces (the phone's own codecs); nothing of the link library's
// framing or checks is used here.
//
// Threading: the ioctls are answered on the testbed's own thread; bulk
// reads that wait for the phone complete on one worker thread per testbed.
// Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvel/sim/phone_model.h"

namespace corvel::sim {

struct EmulatedPhoneOptions {
  uint16_t vendorId = 0x2e5a;
  uint16_t productId = 0x4D30;
  bool bulkTestCommands = false;  // interface 03 on bulk transfers instead of 08 on control
  bool apFlash = false;           // interface 04
  std::string serial = "EMU0001";
};

// What one phone has seen of its users since it was added.
struct EmulatedPhoneRecord {
  std::vector<unsigned> claimed;          // CLAIMINTERFACE / DISCONNECT_CLAIM, in order
  std::vector<unsigned> released;         // RELEASEINTERFACE, in order
  std::vector<unsigned> kernelDetached;   // interfaces whose kernel driver was taken away
  std::vector<unsigned> kernelClaimsRefused;  // claims of kernel-driver interfaces refused
  std::vector<unsigned long> unknownIoctls;
  std::size_t urbsSubmitted = 0;
  std::size_t urbsDiscarded = 0;
};

class UsbTestbed {
 public:
  // Whether this process runs with the testbed's preload library (without
  // it the testbed cannot be made).
  static bool available();

  // `tciDir` holds the ".tci" files the phone models read.
  explicit UsbTestbed(std::filesystem::path tciDir);
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Adds a phone (plugged in, with its "add" event); its index.
  std::size_t addPhone(const EmulatedPhoneOptions& options);

  // Pulls the phone out: its outstanding transfers end with ENODEV, every
  // later ioctl on an open node fails with ENODEV, a "remove" event follows
  // and the device leaves /sys. False when it is out already.
  bool unplug(std::size_t phone);
  // Plugs it in again at a new device address, with an "add" event.
  bool plug(std::size_t phone);

  // The phone's bulk and control reads stay unanswered (the model is not
  // asked) while this holds; a pending transfer then ends only by discard.
  void setSilent(std::size_t phone, bool silent);

  // How the phone answers reads of its string descriptors (its texts): at
  // once; with a stall, as a device not ready yet; or not until this is set
  // otherwise, as a slow device (a held read ends by discard, or is
  // answered then). The default is the phone's answer at once.
  enum class Texts { Answered, Stalled, Held };
  void setTexts(std::size_t phone, Texts how);

  // The device node's permission bits (0600 by default). The nodes are
  // opened by the tests' own user: 0 makes open fail with EACCES.
  void setNodeMode(std::size_t phone, unsigned mode);

  PhoneModel& phone(std::size_t phone);
  EmulatedPhoneRecord record(std::size_t phone) const;
  // Transfers submitted on the phone's node and not answered yet.
  std::size_t pendingUrbs(std::size_t phone) const;
  // Interfaces claimed now.
  std::vector<unsigned> claimedNow(std::size_t phone) const;
  // "/dev/bus/usb/BBB/DDD" of the phone while plugged.
  std::string devNode(std::size_t phone) const;

  // Adds a device of another vendor with one vendor-specific bulk
  // interface; it is answered like a phone that never replies.
  void addForeignDevice(uint16_t vendorId, uint16_t productId);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::sim
