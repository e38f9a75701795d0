// The test double of the serial line seam: a scripted far end. What the
// control writes is recorded and may be answered; answers arrive at set
// times on corvel::clock::current(), so under a ManualClock a time-out runs
// in no time. Fault switches make the following operations fail.
//
// A FakePeer is used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/clock/clock.h"
#include "corvel/serial/line.h"

namespace corvel::serial {

class FakePeer {
 public:
  // Bytes that reach the control `after` from now.
  void arrive(std::string bytes, Duration after = Duration::zero());
  // Bytes that have arrived or are still on their way, not yet read.
  std::size_t pending() const;

  // Called with each block the control writes, after it was recorded.
  std::function<void(FakePeer&, std::string_view)> onWrite;

  // --- fault switches -----------------------------------------------------
  std::optional<LineFault> openFault;
  std::optional<LineFault> configureFault;
  std::optional<LineFault> readFault;
  std::optional<LineFault> writeFault;
  int modemLineFaults = 0;  // the next this many modem line changes fail (Io)
  bool modemLines = true;   // false: no modem lines, as on a pseudo-terminal
  bool dsr = false;
  bool stallWrites = false;                                          // the device takes nothing
  std::size_t writeChunk = std::numeric_limits<std::size_t>::max();  // most bytes per write
  bool hungUp = false;                                               // the far end has gone

  // --- record -------------------------------------------------------------
  std::string written;
  std::vector<int> opens;  // port numbers, one per open
  int closes = 0;
  bool isOpen = false;
  std::vector<LineSettings> configured;
  std::vector<std::pair<bool, bool>> modemLineStates;  // (DTR, RTS) as applied
  int discards = 0;

 private:
  friend class FakeLine;
  struct Arrival {
    corvel::clock::SteadyTime due;
    std::string bytes;
  };
  // Moves what is due into ready_.
  void deliver();
  std::optional<corvel::clock::SteadyTime> nextDue() const;

  std::vector<Arrival> onTheWay_;  // in order of arrival time
  std::string ready_;
};

class FakeBackend final : public LineBackend {
 public:
  FakeBackend() : peer_(std::make_shared<FakePeer>()) {}
  FakePeer& peer() { return *peer_; }
  std::unique_ptr<Line> open(int portNumber) override;

 private:
  std::shared_ptr<FakePeer> peer_;
};

}  // namespace corvel::serial
