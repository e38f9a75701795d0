// The configurations a simulated phone can arrive in before it is switched
// to its test configuration, and the requests that switch it:
//   modem:      one USB modem interface (mi_00), switched by "AT+MODE=8"
//               on the modem's terminal;
//   msd:        one disk (mass storage, vendor text "ven_quorvane"),
//               switched by the SCSI request D6 ... 08 through pass-through;
//   mtp:        one MTP interface, switched by the 19-byte form of the
//               interface-information request;
//   composite:  four phone-class interfaces without test commands or
//               datalogs, switched by the vendor control request 40 01 with
//               configuration 8.
// A phone with "+modemport" also offers its modem (mi_02) in the test
// configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/sim/devices.h"

namespace corvel::sim {

enum class ConfigRole { Modem, Disk, Mtp, Idle };

struct ConfigInterface {
  ConfigRole role = ConfigRole::Idle;
  std::optional<uint8_t> number;
  std::string text;  // the interface's descriptor text
  std::string classGuid;
  uint16_t productId = 0;
};

inline constexpr std::string_view kMtpInterfaceClass = "{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";
inline constexpr uint16_t kSimModemProductId = 0x4D31;
inline constexpr uint16_t kSimMtpProductId = 0x4D33;
inline constexpr uint16_t kSimCompositeProductId = 0x4D34;
// The configuration that the composite switch asks for.
inline constexpr uint16_t kTestConfiguration = 8;

// The interfaces of the configuration a phone arrives in; empty for a phone
// that arrives in its test configuration.
std::vector<ConfigInterface> startConfiguration(SimStartConfig start);
// The modem that "+modemport" adds to the test configuration.
ConfigInterface modemPortInterface();

// The interface's path: a disk in the storage form
// ("\\?\usbstor#disk&ven_quorvane&prod_phone&rev_0100#<serial>&0#{disk}"),
// every other interface in the USB form of its class.
std::string configInterfacePath(const ConfigInterface& iface, uint16_t vendorId, unsigned bus,
                                uint8_t port, std::string_view serial);

// Whether a pass-through request is the mass-storage switch: a
// SCSI_PASS_THROUGH record of at least 44 bytes whose 13-byte CDB starts
// D6 and carries 08 in its byte 10.
bool isMassStorageSwitch(std::span<const uint8_t> request);

}  // namespace corvel::sim
