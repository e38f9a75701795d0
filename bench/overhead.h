// How every timed line of the benchmarks is printed:
//
//   NAME: ours X us, baseline Y us, ratio R; overhead D us = P% of FLOOR
//
// The baseline does the same work as ours in plain code (the same phone,
// the same texts in and out), so D = X - Y is what our libraries cost on
// top of that work. FLOOR is the least time the transport itself needs for
// the bytes of what the line measures, which no code can save:
//   - USB (and a USB LAN phone's socket, which USB carries): whole
//     high-speed microframes of 125 us, at least one, counting the bytes
//     both ways at the bus's best rate of 13 packets of 512 bytes a
//     microframe. A full-speed phone's frame is 1 ms, eight times as long.
//   - A serial line: the time its bytes take both ways at 115,200 baud,
//     ten bits a byte.
// The ratio is kept as a signal of a change between runs; the share of the
// floor is what says whether a person could notice the cost.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

namespace bench {

// The transport's own least time for what one line measures.
struct Floor {
  double us = 0;
  std::string what;  // e.g. "a high-speed microframe (125 us)"
};

// `count` written with thousands separators ("10,083").
inline std::string grouped(long long count) {
  const std::string digits = std::to_string(count < 0 ? -count : count);
  std::string text = count < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// `bytes` moved over high-speed USB; `transfers` round trips, each of which
// takes at least its own microframe.
inline Floor highSpeedUsb(std::size_t bytes, std::size_t transfers = 1) {
  constexpr double kMicroframeUs = 125;
  constexpr std::size_t kBytesPerMicroframe = 13 * 512;
  std::size_t frames = (bytes + kBytesPerMicroframe - 1) / kBytesPerMicroframe;
  if (frames < transfers) frames = transfers;
  if (frames == 0) frames = 1;
  const double us = kMicroframeUs * static_cast<double>(frames);
  if (frames == 1) return {us, "a high-speed microframe (125 us)"};
  return {us, grouped(static_cast<long long>(frames)) + " high-speed microframes (" +
                  grouped(std::llround(us)) + " us)"};
}

// `bytes` moved over a serial line at 115,200 baud (start, 8 data and stop
// bit).
inline Floor serialLine(std::size_t bytes) {
  const double us = static_cast<double>(bytes) * 10.0 * 1e6 / 115200.0;
  return {us, grouped(static_cast<long long>(bytes)) + " bytes at 115,200 baud (" +
                  grouped(std::llround(us)) + " us)"};
}

// A share in per cent with two significant digits ("1.1", "26", "0.058").
inline std::string percent(double share) {
  if (share == 0 || !std::isfinite(share)) return "0";
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(share))));
  int decimals = 1 - magnitude;
  if (decimals < 0) decimals = 0;
  if (decimals > 4) decimals = 4;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, share);
  return text;
}

// Prints the line of a pair (see the top of this file).
inline void reportLine(const std::string& name, double oursUs, double baselineUs,
                       const Floor& floor) {
  const double overhead = oursUs - baselineUs;
  std::printf("%s: ours %.1f us, baseline %.1f us, ratio %.2f; overhead %.1f us = %s%% of %s\n",
              name.c_str(), oursUs, baselineUs, oursUs / baselineUs, overhead,
              percent(100.0 * overhead / floor.us).c_str(), floor.what.c_str());
  std::fflush(stdout);
}

}  // namespace bench
