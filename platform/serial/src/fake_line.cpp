/*
 * Plays the far end of a serial line for tests: FakeBackend hands out FakeLines that all share one
 * FakePeer, whose public switches each call consults and whose record each call updates. Bytes
 * given to arrive wait in a time-ordered queue until the current clock reaches their due time.
 * deliver, called by reads, looks, waits and discards, moves them into the ready buffer that read
 * copies from. Waits sleep on the current clock, so under a manual clock they take no real time.
 */
#include "corvel/serial/fake_line.h"

#include <algorithm>
#include <cstring>

namespace corvel::serial {

void FakePeer::arrive(std::string bytes, Duration after) {
  Arrival a{corvel::clock::current().now() + after, std::move(bytes)};
  // upper_bound places a new arrival after every one due at the same time or earlier, so bytes due
  // at the same moment reach the control in the order they were scripted.
  auto at = std::upper_bound(onTheWay_.begin(), onTheWay_.end(), a.due,
                             [](auto due, const Arrival& x) { return due < x.due; });
  onTheWay_.insert(at, std::move(a));
}

std::size_t FakePeer::pending() const {
  std::size_t n = ready_.size();
  for (const auto& a : onTheWay_) n += a.bytes.size();
  return n;
}

void FakePeer::deliver() {
  const auto now = corvel::clock::current().now();
  auto it = onTheWay_.begin();
  // Stops at the first arrival not yet due; since onTheWay_ is sorted, none after it is due
  // either.
  for (; it != onTheWay_.end() && it->due <= now; ++it) ready_ += it->bytes;
  onTheWay_.erase(onTheWay_.begin(), it);
}

std::optional<corvel::clock::SteadyTime> FakePeer::nextDue() const {
  if (onTheWay_.empty()) return std::nullopt;
  return onTheWay_.front().due;
}

class FakeLine final : public Line {
 public:
  explicit FakeLine(std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)) {}
  // The peer outlives each line through the shared pointer, so a test can check isOpen and closes
  // after the control has dropped its line.
  ~FakeLine() override {
    peer_->isOpen = false;
    ++peer_->closes;
  }
  FakeLine(const FakeLine&) = delete;
  FakeLine& operator=(const FakeLine&) = delete;

  void configure(const LineSettings& settings) override {
    if (peer_->configureFault) throw LineError(*peer_->configureFault, "fake: configure fails");
    peer_->configured.push_back(settings);
  }

  bool setModemLines(bool dtr, bool rts) override {
    if (peer_->modemLineFaults > 0) {
      --peer_->modemLineFaults;
      throw LineError(LineFault::Io, "fake: modem lines fail");
    }
    if (!peer_->modemLines) return false;
    peer_->modemLineStates.emplace_back(dtr, rts);
    return true;
  }

  std::optional<bool> dsr() override {
    if (!peer_->modemLines) return std::nullopt;
    return peer_->dsr;
  }

  std::size_t read(std::span<uint8_t> into) override {
    if (peer_->readFault) throw LineError(*peer_->readFault, "fake: read fails");
    if (peer_->hungUp) return 0;
    peer_->deliver();
    const std::size_t n = std::min(into.size(), peer_->ready_.size());
    std::memcpy(into.data(), peer_->ready_.data(), n);
    peer_->ready_.erase(0, n);
    return n;
  }

  std::size_t write(std::span<const uint8_t> bytes) override {
    if (peer_->writeFault) throw LineError(*peer_->writeFault, "fake: write fails");
    // An empty write returns 0 without touching the record or calling onWrite.
    if (peer_->stallWrites || bytes.empty()) return 0;
    // With writeChunk 3, a 10-byte write takes 3 bytes and the caller must come back for the other
    // 7.
    const std::size_t n = std::min(bytes.size(), peer_->writeChunk);
    const std::string block(reinterpret_cast<const char*>(bytes.data()), n);
    peer_->written += block;
    // onWrite sees only the block taken by this call and may call arrive on the peer to script an
    // answer.
    if (peer_->onWrite) peer_->onWrite(*peer_, block);
    return n;
  }

  bool waitReadable(Duration timeout) override {
    auto& clk = corvel::clock::current();
    if (peer_->hungUp) {
      clk.sleepFor(timeout);
      return false;
    }
    peer_->deliver();
    if (!peer_->ready_.empty()) return true;
    const auto next = peer_->nextDue();
    const auto now = clk.now();
    // deliver has already taken everything due, so next lies after now; if it falls within the
    // time-out, sleep just until it is due and report input, which the following read's deliver
    // then moves into ready_.
    if (next && *next - now <= timeout) {
      clk.sleepFor(*next - now);
      return true;
    }
    clk.sleepFor(timeout);
    return false;
  }

  bool inputWaiting() override {
    // A failing device answers the look, and its read then fails.
    if (peer_->readFault) return true;
    if (peer_->hungUp) return false;
    peer_->deliver();
    return !peer_->ready_.empty();
  }

  bool waitWritable(Duration timeout) override {
    if (!peer_->stallWrites) return true;
    corvel::clock::current().sleepFor(timeout);
    return false;
  }

  void discardInput() override {
    // Bytes already due are dropped too; bytes still on their way stay queued and arrive later.
    peer_->deliver();
    peer_->ready_.clear();
    ++peer_->discards;
  }

  bool hungUp() const override { return peer_->hungUp; }

 private:
  std::shared_ptr<FakePeer> peer_;
};

std::unique_ptr<Line> FakeBackend::open(int portNumber) {
  if (peer_->openFault) throw LineError(*peer_->openFault, "fake: open fails");
  peer_->opens.push_back(portNumber);
  peer_->isOpen = true;
  return std::make_unique<FakeLine>(peer_);
}

}  // namespace corvel::serial
