// The command library's layer over its USB driver libraries: the transport
// mode picks and starts one of them, and every USB send, receive, poll,
// interface wait, address and descriptor query and shutdown goes through the
// routines here, which hand it to the first active driver (drivers/driver.h)
// in the fixed order sequencer, adapter, link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"
#include "transports/reply_filter.h"

namespace talvix {

// The reply prefix some receive paths put in front of a reply.
inline constexpr std::string_view kReplyPrefix = "010000000000";

enum class ActiveDriver { None, Sequencer, Adapter, Link };
ActiveDriver activeDriver(const GlobalModuleVars& state);
bool anyDriverActive(const GlobalModuleVars& state);

// 1 selected and started, 0 a mode text it does not know, else the driver's
// code. `mode` is compared case-sensitively.
int16_t SetTransportMode(GlobalModuleVars& state, const std::string& mode);
// 1 interface found; 0 no driver active; else the driver's last value.
int16_t GetUSBInterfaceHandle(GlobalModuleVars& state, bool doRetry, int16_t skipLoop,
                              std::string_view deviceToFind);
// 2 sent, else the driver's code.
int16_t SendUSB(GlobalModuleVars& state, const std::string& hex);
// 3 received, else the driver's code; `reply` is filled in either case. The
// receive waits for what is left of the command time-out after `spent`
// seconds of it (the command's wait for its turn on the connection). A
// reply that `answers` says no to is dropped and the driver asked again for
// what is left; when none is left, -3 (no reply before the time-out) with an
// empty reply.
int16_t ReceiveUSB(GlobalModuleVars& state, std::string_view cmdType, std::string& reply,
                   const ReplyFilter& answers = {}, double spent = 0.0);
// One short read; always 1.
int16_t PollUSB(GlobalModuleVars& state, std::string& reply);
void ClearUSBInput(GlobalModuleVars& state);
// "ip|port" of the active network transport, "" with no driver.
std::string GetIPAndPort(GlobalModuleVars& state);
std::string GetUSBDeviceDescriptor(GlobalModuleVars& state);
// Stops the first active library; always 1.
int16_t ShutdownTransport(GlobalModuleVars& state);

// The link library's answer to "which transport and framing has the test
// command interface": writes the state's link slot cache and the command
// format (protocol 0 "Z3R", 1 "Z3R05"). Used by the driver before a frame is
// built.
void TakeFormatFromLink(GlobalModuleVars& state);

}  // namespace talvix
