// Fault switches of the simulated phone. A test (or `phone-sim --fault`)
// switches faults on; every reply the phone builds asks the plan which faults
// apply to it. The plan is shared by all wire codecs of one phone and is safe
// to change from any thread while the phone runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::sim {

struct FaultSettings {
  bool noAnswer = false;                   // "no_answer": requests are swallowed unrun
  std::chrono::milliseconds delay{0};      // "delay=MS": the reply comes late
  unsigned splitPieces = 0;                // "split=N": the reply comes in N pieces
  std::chrono::milliseconds splitGap{30};  // pause between split pieces
  bool badChecksum = false;                // "bad_checksum": serial checksum / FCS-16 wrong
  bool wrongSequence = false;              // "wrong_seq": Z3R05 sequence byte not echoed
  // "oversized_length[=N]": the reply's data-length field says N (0, or no
  // value: 4096 more than the data there is).
  std::optional<std::uint32_t> oversizedLength;
  // "fail_flag": the reply reports failure (Z3R05 fail flag; "Z3R" response
  // nibble 7; diagnostic replies led by 13; AT replies "ERROR").
  bool failFlag = false;
  std::size_t garbageBytes = 0;  // "garbage[=N]": N stray bytes before the reply
  bool closePeer = false;        // "close": a stream peer drops the connection
  bool removeDevice = false;     // "remove": USB device removed during a transfer
  // How many replies the switches still affect; negative = every reply.
  // "times=N" sets it.
  int remaining = -1;
  // Switches of the file system's content rather than of replies (not
  // counted by "times"):
  //   "hostile_names": volume /b also holds files whose names must not be
  //   taken as they are ("/b/../../x", "/b/evil/..", a name with control
  //   characters, one with a backslash). Off by default, so a person
  //   browsing the simulated phone sees only ordinary files.
  bool hostileNames = false;
  //   "many_files=N": volume /b also holds N small files in /b/many.
  std::size_t manyFiles = 0;

  bool any() const {
    return noAnswer || delay.count() > 0 || splitPieces > 1 || badChecksum || wrongSequence ||
           oversizedLength.has_value() || failFlag || garbageBytes > 0 || closePeer || removeDevice;
  }
};

class FaultPlan {
 public:
  // Replaces every switch.
  void set(const FaultSettings& settings);
  void clear();
  FaultSettings current() const;

  // Switches one fault on from its command-line form "NAME" or "NAME=VALUE"
  // (names as in FaultSettings above; "times=N" limits the plan to the next
  // N replies). Returns false with a message in *error on a bad name/value.
  bool apply(std::string_view fault, std::string* error = nullptr);

  // The faults for the reply being built now; counts the reply against
  // `remaining`. Returns empty settings once the count has run out.
  FaultSettings takeForReply();

 private:
  mutable std::mutex mutex_;
  FaultSettings settings_;
};

}  // namespace corvel::sim
