// What the device layer keeps for the RF phone trays beside their table:
// the capabilities of the last tray the poll opened, the first bytes of its
// report descriptor, and the 16-byte reply area. One lock serialises the
// poll, the command and the copy of the reply, since they share these.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "corvel/devices/hid.h"

namespace zenlo {

inline constexpr size_t kTrayReplySize = 16;
inline constexpr size_t kTrayDescriptorKept = 30;

struct RfTrayArea {
  std::mutex lock;
  corvel::devices::HidCaps caps;
  std::array<uint8_t, kTrayDescriptorKept> descriptorStart{};
  std::array<uint8_t, kTrayReplySize> reply{};
};

}  // namespace zenlo
