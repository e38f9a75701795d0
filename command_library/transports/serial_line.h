// The command library's serial line: opens and closes the port of the
// thread's serial control, discards or captures pending input, writes hex
// text as bytes, and receives replies by three rules: a Z3R test-command
// reply (header, then its length field), a raw or AT reply (until the byte
// count stops growing) and a diagnostic reply (the same in shorter steps).
//
// Every wait is measured as elapsed time on the library clock, sleeps in the
// control's input wait in short slices, and runs the thread's messages
// between slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"
#include "transports/reply_filter.h"

namespace talvix {

// Largest data length a serial reply may announce. A reply claiming more is
// garbage or hostile: the receive stops at once instead of waiting for it.
inline constexpr std::size_t kMaxSerialReplyDataBytes = std::size_t{1} << 20;

// Opens and sets up COM port `port` at `baud` ("baud,N,8,1", no handshake,
// DTR off, RTS on). Port -1 means the last port set up; port 0 only closes.
// 1 open and set up; 0 closed or failed (a failure shows a message and
// leaves the port closed).
int16_t SetupSerialPort(GlobalModuleVars& state, int32_t& port, int32_t& baud);

// Longest a send waits for the reply a receive gave up on, whatever that
// receive's own time-out: a phone that never answers, or a line that keeps
// talking, holds the next command up only so long.
inline constexpr double kMostOwedReplyWaitSeconds = 5.0;

// Discards what is waiting, or appends it to strTempBuffer as hex when
// bClearBufferState is False.
void FlushSerialInput(GlobalModuleVars& state);

// 2 sent; -1 the port is not open; -2 the send failed or the text is not
// whole hex bytes. What is waiting is flushed first. After a receive that
// gave up before its reply came whole, the send first waits for the rest of
// that reply and drops it (captures it while capturing), so that it is
// never taken for this command's: the wait ends once that one reply is
// over, or after the time-out the receive had (at most
// kMostOwedReplyWaitSeconds).
int16_t SendSerial(GlobalModuleVars& state, std::string_view hex);

// 3 received; -3 nothing, or less than the reply announced, before the
// command time-out (the reply keeps what arrived). cmdType is "TestCommand",
// "RawData" or "ATCMND". A whole test-command reply that `answers` says no
// to is dropped, and the receive waits on for the next within the time-out.
int16_t ReceiveSerialZ3R(GlobalModuleVars& state, std::string_view cmdType, std::string& reply,
                         const ReplyFilter& answers = {});

// 3 received; -3 nothing (the reply is left as it was). The reply is
// everything that arrives until the line has been quiet for a short step
// (or the command time-out passes), whatever bytes it holds: a closing flag
// does not end it.
int16_t ReceiveSerialQC(GlobalModuleVars& state, std::string& reply);

// Pulses DTR for three seconds. A failing pulse closes and reopens the port
// and tries once more; a second failure is raised to the caller. Result 0.
int16_t ToggleDTR(GlobalModuleVars& state);

// 8 with what is waiting in `reply`; 0 when nothing arrived before the
// command time-out (the reply is left as it was).
int16_t PollSerial(GlobalModuleVars& state, std::string& reply);

}  // namespace talvix
