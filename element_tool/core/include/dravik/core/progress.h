// The progress window's bar, in twips as the windows' layout gives it.
#pragma once

#include <cstdint>

#include "dravik/core/ports.h"

namespace dravik::core {

inline constexpr int32_t kBarStartTwips = 20;
inline constexpr int32_t kTrackTwips = 6135;
inline constexpr int32_t kBarSlowFromTwips = 5700;
inline constexpr int32_t kBarFullTwips = 5950;
inline constexpr Rgb kBarColour{0, 200, 0};

// The bar's width after one step: the step below 5700 twips, 5 twips from
// there, nothing from 5950 on.
int32_t StepProgressBar(int32_t widthTwips, int16_t stepTwips);

// Twips to screen pixels at 96 dots per inch.
inline constexpr int32_t TwipsToPixels(int32_t twips) { return twips / 15; }

}  // namespace dravik::core
