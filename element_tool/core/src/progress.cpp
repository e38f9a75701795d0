#include "dravik/core/progress.h"

namespace dravik::core {

int32_t StepProgressBar(int32_t widthTwips, int16_t stepTwips) {
  if (widthTwips >= kBarFullTwips) return widthTwips;
  return widthTwips + (widthTwips < kBarSlowFromTwips ? stepTwips : 5);
}

}  // namespace dravik::core
