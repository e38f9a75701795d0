// The times a command records in the state record: the local time of day
// it started and ended at (`sngCmdStartTime`, `sngCmdEndTime`) and how long
// it took (`sngCmdExecTime`).
#pragma once

#include "corvel/clock/clock.h"
#include "state/global_module_vars.h"

namespace talvix {

// The local time of day `elapsed` seconds after `startOfDay` (both not
// negative), wrapped at midnight into [0, 86400).
double TimeOfDayAfter(double startOfDay, double elapsed);

// Started just before a command's send, finished once its receive ends.
// The end time of day is the start time of day moved on by the elapsed
// time rather than a second reading of the wall clock: one reading fewer
// per command. So a step of the wall clock, or summer time beginning or
// ending, while a command runs shows in the next command's times, not in
// this one's end.
// One per command, on the thread that runs it.
class CommandTimes {
 public:
  // Records the start time of day in `state`.
  explicit CommandTimes(GlobalModuleVars& state);
  CommandTimes(const CommandTimes&) = delete;
  CommandTimes& operator=(const CommandTimes&) = delete;

  // Records the end time of day and the elapsed time in `state`.
  void finish();

 private:
  GlobalModuleVars& state_;
  double startOfDay_ = 0;
  corvel::clock::SteadyTime started_;
};

}  // namespace talvix
