// Judging a command's PhoneStatusCode and writing the status box's lines.
#pragma once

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

// The status box's text: raw, frame, reply and result lines joined by CR LF.
std::string StatusBoxText(const ToolState& state);

}  // namespace dravik::core
