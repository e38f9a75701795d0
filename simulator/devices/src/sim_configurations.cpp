#include "sim_configurations.h"

#include "corvel/devices/wire.h"
#include "corvel/text/ascii.h"

namespace corvel::sim {

namespace dv = corvel::devices;

std::vector<ConfigInterface> startConfiguration(SimStartConfig start) {
  switch (start) {
    case SimStartConfig::Test:
      return {};
    case SimStartConfig::Modem:
      return {{ConfigRole::Modem, uint8_t{0}, "Quorvane USB Modem", std::string(dv::classes::Modem),
               kSimModemProductId}};
    case SimStartConfig::MassStorage:
      return {{ConfigRole::Disk, std::nullopt, "Quorvane Phone Storage",
               std::string(dv::classes::Disk), 0}};
    case SimStartConfig::Mtp:
      return {{ConfigRole::Mtp, uint8_t{0}, "Quorvane MTP Device", std::string(kMtpInterfaceClass),
               kSimMtpProductId}};
    case SimStartConfig::Composite: {
      // None of these texts names a kind of interface, so the first keeps
      // its interface number 0 as its type: the slot the switch goes to.
      const char* texts[] = {"Quorvane Phone Interface", "Quorvane Phone Control",
                             "Quorvane Phone Data", "Quorvane Phone Status"};
      std::vector<ConfigInterface> all;
      for (uint8_t i = 0; i < 4; ++i) {
        all.push_back({ConfigRole::Idle, i, texts[i], std::string(dv::classes::Phone),
                       kSimCompositeProductId});
      }
      return all;
    }
  }
  return {};
}

ConfigInterface modemPortInterface() {
  return {ConfigRole::Modem, uint8_t{2}, "Quorvane USB Modem", std::string(dv::classes::Modem),
          kSimProductId};
}

std::string configInterfacePath(const ConfigInterface& iface, uint16_t vendorId, unsigned bus,
                                uint8_t port, std::string_view serial) {
  if (iface.role == ConfigRole::Disk) {
    std::string path = "\\\\?\\usbstor#disk&ven_quorvane&prod_phone&rev_0100#";
    path += serial;
    path += "&0#";
    path += iface.classGuid;
    return text::lower(path);
  }
  const uint8_t ports[] = {port};
  return dv::interfacePath(vendorId, iface.productId, iface.number,
                           dv::instanceId(bus, ports, iface.number), iface.classGuid);
}

bool isMassStorageSwitch(std::span<const uint8_t> request) {
  // SCSI_PASS_THROUGH of 44 bytes: Length (2), ScsiStatus, PathId,
  // TargetId, Lun, CdbLength (at 6), SenseInfoLength, DataIn, then four
  // 32-bit fields from 12 and the Cdb (16 bytes at 28).
  constexpr std::size_t kRecord = 44;
  constexpr std::size_t kCdb = 28;
  if (request.size() < kRecord) return false;
  if (request[6] != 13) return false;
  return request[kCdb] == 0xD6 && request[kCdb + 10] == 0x08;
}

}  // namespace corvel::sim
