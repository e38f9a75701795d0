// How the benchmarks time a pair: ours and its baseline in turns, each
// figure the median of its rounds, the process kept on one CPU.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "overhead.h"

namespace bench {

// Microseconds of one call of `round`.
template <typename Round>
double timeOnce(Round& round) {
  const auto start = std::chrono::steady_clock::now();
  round();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `ours` and `baseline` in turns, block by block, so that a change in
// the machine's load falls on both alike, and prints the line of the pair
// (overhead.h); each figure is the median of its rounds.
template <typename Ours, typename Baseline>
void measurePair(const std::string& name, Ours& ours, Baseline& baseline, const Floor& floor) {
  constexpr int kWarmUp = 50;
  constexpr int kBlocks = 20;
  constexpr int kRoundsPerBlock = 100;
  for (int i = 0; i < kWarmUp; ++i) {
    ours();
    baseline();
  }
  std::vector<double> oursUs;
  std::vector<double> baselineUs;
  for (int block = 0; block < kBlocks; ++block) {
    for (int i = 0; i < kRoundsPerBlock; ++i) oursUs.push_back(timeOnce(ours));
    for (int i = 0; i < kRoundsPerBlock; ++i) baselineUs.push_back(timeOnce(baseline));
  }
  reportLine(name, median(oursUs), median(baselineUs), floor);
}

// Keeps this process (and the threads it starts afterwards) on the CPU it
// runs on now, so that a socket exchange does not pay for threads moved
// between CPUs mid-measurement. Where the machine refuses, nothing changes.
inline void pinToOneCpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(cpu), &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace bench
