// How the phone lays out and disturbs its replies (see codecs.h for the
// layouts). Internal to the phone library.
#pragma once

#include <optional>

#include "corvel/sim/codecs.h"
#include "corvel/sim/fault_plan.h"

namespace corvel::sim::detail {

// The reply header and data (H8 + data or H12 + data) for a request, or
// nullopt when the phone stays silent.
std::optional<Bytes> replyBody(PhoneModel& phone, const wire::Request& request,
                               const FaultSettings& faults);

// M6: the marker in front of a reply message on the control interface and
// inside the serial envelope.
inline constexpr std::uint8_t kMessageMarker[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

// The serial envelope around M6 + body.
Bytes serialReply(ByteView body, const FaultSettings& faults);

// A diagnostic reply body framed: FCS-16, escaping, closing 7E.
Bytes diagnosticFrame(ByteView body, const FaultSettings& faults);

// Stray bytes for the "garbage" fault.
Bytes garbage(std::size_t count);

// Turns finished reply bytes into what a stream front end writes: garbage
// first, split into pieces, the first one late, or a dropped connection.
Replies shape(Bytes reply, const FaultSettings& faults);

}  // namespace corvel::sim::detail
