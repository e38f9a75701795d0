// The USB LAN side of the simulated phones. A USB LAN phone shows itself to
// the computer as a network adapter interface (network class, its GUID after
// the class in the path, registry properties with a DRIVER key) on a port
// of a simulated USB hub. The hub answers the hub requests that find a
// port's device and its strings; the phone's string descriptor 1 carries
// its address ("IP=127.0.0.5"). While the phone is plugged in, its TCP
// ports (11000, 11008, 11006, 11007, 11002, 11003) listen on that loopback
// address, served by the phone model in this process, unless the phone runs
// elsewhere ("+external", e.g. `phone-sim --lan ADDRESS`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/devices/backend.h"
#include "corvel/sim/devices.h"
#include "corvel/sim/phone_model.h"

namespace corvel::sim {

// The hub that all simulated USB LAN phones sit on.
inline constexpr std::string_view kSimLanHubPath =
    "\\\\?\\usb#root_hub#sim&lan&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
inline constexpr unsigned kSimLanBus = 10;
inline constexpr uint16_t kSimLanEightBytePid = 0x7001;
// The registry's class key of network adapters, which their DRIVER keys
// name.
inline constexpr std::string_view kNetworkDriverClass = "{4d36e972-e325-11ce-bfc1-08002be10318}";

class LanAdapters {
 public:
  LanAdapters(uint16_t vendorId, std::size_t datalogBytesPerSecond);
  ~LanAdapters();
  LanAdapters(const LanAdapters&) = delete;
  LanAdapters& operator=(const LanAdapters&) = delete;

  // Phone `phone` of the backend is a USB LAN phone (layout kind Lan).
  void add(std::size_t phone, const SimPhoneLayout& layout, PhoneModel& model);
  bool owns(std::size_t phone) const;

  // Plugging in starts the phone's listeners (throws std::system_error when
  // a port cannot be bound); unplugging closes them and every connection.
  void attach(std::size_t phone);
  void detach(std::size_t phone);

  // The seam for the network and hub classes: the adapters of the phones
  // plugged in, and the hub.
  std::optional<devices::InterfaceInfo> interfaceAt(std::string_view classGuid,
                                                    std::size_t n) const;
  std::unique_ptr<devices::DeviceHandle> open(std::string_view path);

  // The adapter of a phone, and the event its plugging gives.
  std::optional<devices::InterfaceInfo> adapterOf(std::size_t phone) const;
  std::string addressOf(std::size_t phone) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "127.0.0.5": an IPv4 address of the loopback network, the only kind the
// simulated phones listen on.
bool isLoopbackAddress(std::string_view text);

// A word of a phone layout that makes or modifies a USB LAN phone: first
// "lan" or "lan=ADDRESS" (a loopback address), then "dhcp", "external" or
// "h8". False when the word is none of these.
bool applyLanWord(std::string_view word, bool first, SimPhoneLayout& layout);

}  // namespace corvel::sim
