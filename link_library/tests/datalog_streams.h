// Accounts for the bytes of a datalog file or relay stream against the
// simulated phone's MCU and DSP datalog streams: the data must be runs, each
// a continuation of one stream, so that nothing was lost, doubled or
// reordered. Runs of the two streams may alternate (both interfaces read in
// one pass); a stream's first run is found by its records when the data
// does not start at the streams' beginning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvel/sim/datalog.h"

namespace zenlo::testing {

struct StreamAccount {
  bool ok = false;
  std::string why;
  uint64_t bytes[2] = {0, 0};  // MCU, DSP
  std::optional<uint64_t> next[2];  // the stream offset after the last byte
  size_t leading = 0;  // bytes before the first whole run (data cut from a ring)
};

struct StreamRules {
  bool mcu = true;
  bool dsp = false;
  bool fromStart = true;  // each stream's first byte is the stream's first
  bool gapsAllowed = false;  // runs of a stream may skip ahead (never back)
};

inline StreamAccount AccountForStreams(const std::vector<uint8_t>& data, StreamRules rules) {
  using corvel::sim::DatalogChannel;
  using corvel::sim::DatalogStream;
  constexpr DatalogChannel kChannel[2] = {DatalogChannel::Mcu, DatalogChannel::Dsp};
  constexpr size_t kWindow = 16;  // every 16 bytes hold one record start
  StreamAccount account;
  const bool allowed[2] = {rules.mcu, rules.dsp};
  if (rules.fromStart) {
    for (int c = 0; c < 2; ++c) account.next[c] = 0;
  }
  auto matchLength = [&](int c, size_t pos, uint64_t offset) {
    size_t k = 0;
    while (pos + k < data.size()) {
      const size_t n = std::min<size_t>(data.size() - pos - k, 8192);
      const auto want = DatalogStream::expected(kChannel[c], offset + k, n);
      size_t i = 0;
      while (i < n && data[pos + k + i] == want[i]) ++i;
      k += i;
      if (i < n) break;
    }
    return k;
  };
  // The offset of stream c at `pos` from a record start within the next 16
  // bytes. A record's own number can hold the channel letter and A5 (record
  // 0x..44A5 or 0x..4DA5), so a start is taken only where the stream then
  // matches; the first start seen stands when none matches.
  auto anchor = [&](int c, size_t pos) -> std::optional<uint64_t> {
    std::optional<uint64_t> first;
    for (size_t j = pos; j < pos + kWindow && j + 6 <= data.size(); ++j) {
      if (data[j] != static_cast<uint8_t>(kChannel[c]) || data[j + 1] != 0xA5) continue;
      const uint64_t record = (uint64_t{data[j + 2]} << 24) | (uint64_t{data[j + 3]} << 16) |
                              (uint64_t{data[j + 4]} << 8) | data[j + 5];
      if (record * 16 < j - pos) continue;
      const uint64_t offset = record * 16 - (j - pos);
      if (matchLength(c, pos, offset) >= std::min(kWindow, data.size() - pos)) return offset;
      if (!first) first = offset;
    }
    return first;
  };
  // Bytes at the end of a stream's last run that the run after it could
  // equally have begun with: the two streams differ only in their channel
  // letters, so where a run ends is not always plain from the bytes alone.
  size_t slack[2] = {0, 0};
  auto offsetAt = [&](int c, size_t pos) -> std::optional<uint64_t> {
    if (account.next[c] && !rules.gapsAllowed) {
      // Resuming: the stream continues where its last run ended, or up to
      // its slack earlier where that run was credited bytes of the next.
      uint64_t offset = *account.next[c];
      size_t longest = matchLength(c, pos, offset);
      for (size_t back = 1; back <= slack[c] && longest < kWindow; ++back) {
        const size_t length = matchLength(c, pos, *account.next[c] - back);
        if (length > longest) {
          longest = length;
          offset = *account.next[c] - back;
        }
      }
      return offset;
    }
    auto found = anchor(c, pos);
    if (found && account.next[c] && *found < *account.next[c]) return std::nullopt;
    return found ? found : account.next[c];
  };
  auto fits = [&](int c, size_t pos) {
    const auto offset = offsetAt(c, pos);
    const size_t need = std::min(kWindow, data.size() - pos);
    return offset && matchLength(c, pos, *offset) >= need;
  };

  size_t pos = 0;
  if (!rules.fromStart) {
    // Data cut out of the middle (a dump of the ring) may begin with the
    // last few bytes of a run, too few to tell their stream: they are
    // counted apart.
    while (pos < kWindow && pos < data.size() &&
           !((allowed[0] && fits(0, pos)) || (allowed[1] && fits(1, pos)))) {
      ++pos;
    }
    account.leading = pos;
  }
  while (pos < data.size()) {
    int best = -1;
    size_t bestLength = 0;
    uint64_t bestOffset = 0;
    for (int c = 0; c < 2; ++c) {
      if (!allowed[c]) continue;
      const auto offset = offsetAt(c, pos);
      if (!offset) continue;
      const size_t length = matchLength(c, pos, *offset);
      if (length > bestLength) {
        best = c;
        bestLength = length;
        bestOffset = *offset;
      }
    }
    if (best < 0) {
      account.why = "no stream continues at byte " + std::to_string(pos);
      return account;
    }
    size_t run = bestLength;
    if (pos + run < data.size()) {
      // The run may have taken up to a window of the next run's bytes that
      // happen to continue it: give back what the next run needs.
      size_t back = 0;
      bool found = false;
      for (; back <= kWindow && back < run && !found; ++back) {
        const size_t at = pos + run - back;
        for (int c = 0; c < 2 && !found; ++c) {
          if (!allowed[c] || (c == best && !rules.gapsAllowed)) continue;
          found = fits(c, at);
        }
        if (found) break;
      }
      if (!found) {
        account.why = "stream broken at byte " + std::to_string(pos + run);
        return account;
      }
      // Where the next run could also have begun further back, those bytes
      // are left open for this stream's resumption to settle.
      size_t later = back;
      for (size_t more = back + 1; more <= kWindow && more < run; ++more) {
        for (int c = 0; c < 2; ++c) {
          if (allowed[c] && c != best && fits(c, pos + run - more)) later = more;
        }
      }
      run -= back;
      slack[best] = later - back;
    } else {
      slack[best] = 0;
    }
    account.bytes[best] += run;
    account.next[best] = bestOffset + run;
    pos += run;
  }
  account.ok = true;
  return account;
}

}  // namespace zenlo::testing
