#include "state/command_times.h"

#include <cmath>

namespace talvix {

namespace {

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

double TimeOfDayAfter(double startOfDay, double elapsed) {
  // Both are never negative (a time of day, a steady elapsed time). Nearly
  // every command ends on the day it began; fmod, exact but a library call,
  // is left for the rest, so the result stays below a whole day.
  const double t = startOfDay + elapsed;
  return t < kSecondsPerDay ? t : std::fmod(t, kSecondsPerDay);
}

CommandTimes::CommandTimes(GlobalModuleVars& state) : state_(state) {
  corvel::clock::Clock& clock = corvel::clock::current();
  startOfDay_ = clock.secondsSinceMidnight();
  started_ = clock.now();
  state_.sngCmdStartTime = static_cast<float>(startOfDay_);
}

void CommandTimes::finish() {
  const double elapsed = corvel::clock::secondsBetween(started_, corvel::clock::now());
  state_.sngCmdEndTime = static_cast<float>(TimeOfDayAfter(startOfDay_, elapsed));
  state_.sngCmdExecTime = static_cast<float>(elapsed);
}

}  // namespace talvix
