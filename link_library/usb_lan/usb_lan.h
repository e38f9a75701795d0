// USB LAN phones: a phone that shows itself to the computer as a USB
// network adapter is reached over TCP. ConnectBlan finds the adapter and
// the phone's address and starts the USB LAN connection thread, which
// connects the phone's ports and puts each connection into a socket slot of
// the device table (data protocol SUID_DATA_SOCK), where the test-command
// exports and the datalogger use it like a USB interface.
//
// One connection thread runs at a time. ConnectBlan ends a running one
// before it starts the next; StopLanThread ends it for good. Both only ask
// the thread to stop and wait for it: every wait of the thread (connects,
// pauses) ends at once on its stop token. The link instance starts and
// stops it through the entry points in instance/link_parts.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zenlo {

// LAN modes (LinkInstance::LanMode).
inline constexpr int32_t kLanModeQuorvane = 31;  // the maker's adapter: IP from the hub port
inline constexpr int32_t kLanModeDhcp = 32;      // other adapters: the phone is the DHCP server
inline constexpr int32_t kLanModePlainTcp = 48;  // an address given by the caller, no adapter

// TCP ports of a USB LAN phone.
inline constexpr int32_t kLanTestCommandPort = 11000;
inline constexpr int32_t kLanModemPort = 11008;
inline constexpr int32_t kLanMcuLogPort = 11006;
inline constexpr int32_t kLanDspLogPort = 11007;
inline constexpr int32_t kLanApFlashPort = 11002;
inline constexpr int32_t kLanBpFlashPort = 11003;

// Entries of the endpoint table that the LAN modes use.
inline constexpr size_t kEndpointAdapter = 0;  // mode 31: the hub port's address
inline constexpr size_t kEndpointDhcp = 2;     // mode 32: test commands at the DHCP server
inline constexpr size_t kEndpointDhcpModem = 3;
inline constexpr size_t kEndpointPlainTcp = 4;  // mode 48

// How long ConnectBlan waits for an adapter's DHCP server to be known; the
// address already in endpoint 2 serves when none comes.
inline constexpr std::chrono::milliseconds kDhcpWaitLimit{5000};

// Whether `text` is an IPv4 address in dotted form.
bool IsIpv4Address(std::string_view text);

}  // namespace zenlo
