// Judging a command's PhoneStatusCode and writing the status box's lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dravik/core/ports.h"
#include "dravik/core/state.h"

namespace dravik::core {

inline constexpr Rgb kStatusSending{255, 255, 0};
inline constexpr Rgb kStatusSucceeded{0, 255, 0};
inline constexpr Rgb kStatusFailed{255, 0, 0};

// Shows the box for codes "01"-"08" through the sink, sets the four status
// lines and returns the colour for the sending window's status box. Only
// "00" is success; any other code, the empty one included, is failure.
Rgb ReportCommandResult(ToolState& state, MessageSink& sink, std::string_view code,
                        std::string_view rawSent, std::string_view frameSent,
                        std::string_view reply);

// Whether a command's result and whole reply say that the phone did not
// answer within the command time-out: nothing was received, and the result is
// one a receive gives when its time ran out (the command library's -3, and -4
// for the empty reply a control phone's transfer then leaves; the link
// library's control, bulk and poll time-outs 13, 14 and 277).
bool NoReplyWithinTimeOut(int32_t result, std::string_view fullReturnData);

inline constexpr const char* kNoReplyLine =
    "(No reply came from the phone within the command time-out.)";

// The status box's text: raw, frame, reply and result lines joined by CR LF.
// After a command the phone did not answer (lngLastResult and
// strFullReturnData), a line that says so follows the empty reply line.
std::string StatusBoxText(const ToolState& state);

}  // namespace dravik::core
