/*
 * Turns raw transport bytes into requests for the PhoneModel and delivers its replies, either
 * returned as Replies or queued for the caller to collect. SerialCodec buffers the serial line and
 * splits it into test-command frames (AA B0 30 00 header), AT command lines and 7E-delimited
 * diagnostic frames. UsbControlInterface takes frames through vendor request 41/02 and hands out
 * queued replies through C1/00 status polls and C1/01 fetches. UsbBulkInterface queues reply
 * pieces by ready time for read(). SocketCodec cuts a TCP stream into "Z3R" or "Z3R05" frames,
 * guessing the framing when it is Auto.
 */
#include <algorithm>

#include "reply.h"

namespace corvel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// An input buffer that grows past this without holding a whole request is
// thrown away: no request of the phone is that long.
constexpr std::size_t kMaxSerialInput = 70000;
// An AT line with no CR yet is thrown away once the buffer grows past this.
constexpr std::size_t kMaxAtLine = 1024;
// Buffered bytes with no closing 7E flag are thrown away once they grow past this.
constexpr std::size_t kMaxDiagnosticFrame = 16384;
// Largest data length a "Z3R05" header may give (1048576); a larger one is taken as a lost stream
// or as no "Z3R05" header.
constexpr std::uint64_t kMaxSocketFrameData = 1 << 20;

// Case-insensitive so that "at", "At" and "aT" also start an AT line.
bool isT(std::uint8_t b) { return b == 'T' || b == 't'; }
bool isA(std::uint8_t b) { return b == 'A' || b == 'a'; }

// Little-endian, as USB set-up packets carry wLength: bytes 10 00 give 16.
std::uint16_t le16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// A body that does not parse takes nothing from the fault plan, so it does not count against
// "times". Each parsed request draws its faults exactly once, and `serial` adds the serial
// wrapping before the faults shape the reply.
Replies answerFrame(PhoneModel& phone, ByteView body, bool serial) {
  const auto request = wire::parseBody(body);
  if (!request) return {};
  const FaultSettings faults = phone.faults().takeForReply();
  if (faults.noAnswer) return {};
  auto reply = detail::replyBody(phone, *request, faults);
  if (!reply) return {};
  return detail::shape(serial ? detail::serialReply(*reply, faults) : std::move(*reply), faults);
}

}  // namespace

// ---------------------------------------------------------------------------
// Serial line

SerialCodec::SerialCodec(PhoneModel& phone) : phone_(phone) {}

// If the buffer passes kMaxSerialInput it is cleared, newly fed bytes included. The loop stops as
// soon as takeOne consumes nothing, so an incomplete request stays buffered for the next feed.
Replies SerialCodec::feed(ByteView bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  if (input_.size() > kMaxSerialInput) input_.clear();
  Replies out;
  bool progressed = true;
  while (progressed && !input_.empty()) {
    progressed = false;
    out.append(takeOne(progressed));
  }
  return out;
}

// Drops any partial request, so bytes after a pause never join older ones.
void SerialCodec::idle() { input_.clear(); }

bool SerialCodec::pending() const { return !input_.empty(); }

// Consumes at most one unit per call (a stray byte, a frame, a line, or bytes before a frame
// start) and sets `progressed` only when it consumed something.
Replies SerialCodec::takeOne(bool& progressed) {
  const std::uint8_t first = input_[0];
  auto consume = [&](std::size_t count) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(count));
    progressed = true;
  };
  // Stray flags and line ends between requests.
  if (first == 0x7E || first == '\r' || first == '\n') {
    consume(1);
    return {};
  }

  // Only the bytes present are compared with the start, so "AA" or "AA B0" alone waits for more
  // input instead of being taken as diagnostic data.
  if (first == 0xAA) {
    static constexpr std::uint8_t kStart[4] = {0xAA, 0xB0, 0x30, 0x00};
    const std::size_t have = std::min<std::size_t>(input_.size(), 4);
    if (std::equal(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(have), kStart)) {
      // Bytes 4-5 hold the length, so six bytes are needed before anything is decided.
      if (input_.size() < 6) return {};
      const std::size_t length = static_cast<std::size_t>((input_[4] << 8) | input_[5]);
      // A length under 8 cannot hold a frame, so only the AA byte is dropped and the search goes
      // on from the next byte.
      if (length < 8) {
        consume(1);  // not a frame after all: look for the next one
        return {};
      }
      // Header, body and 2-byte checksum: a length of 10 gives 18 bytes.
      const std::size_t total = 6 + length + 2;
      if (input_.size() < total) return {};
      Bytes frame(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(total));
      consume(total);
      const ByteView view(frame);
      const std::uint16_t sent =
          static_cast<std::uint16_t>((frame[total - 2] << 8) | frame[total - 1]);
      // The checksum covers bytes 2 to 5+length (30 00, the length field and the body). On a
      // mismatch the frame is still consumed but gets no answer.
      if (wire::checksum(view.subspan(2, 4 + length)) != sent) return {};
      return answerFrame(phone_, view.subspan(6, length), true);
    }
    // Otherwise an ordinary diagnostic byte.
  }

  // A lone 'A' may still become "AT", so it waits rather than falling through to the diagnostic
  // path.
  if (isA(first) && (input_.size() == 1 || isT(input_[1]))) {
    if (input_.size() == 1) return {};
    const auto cr = std::find(input_.begin(), input_.end(), std::uint8_t{'\r'});
    if (cr == input_.end()) {
      if (input_.size() > kMaxAtLine) consume(input_.size());
      return {};
    }
    const std::string line(input_.begin(), cr);
    // The CR is consumed with the line; the line itself excludes it.
    consume(static_cast<std::size_t>(cr - input_.begin()) + 1);
    const FaultSettings faults = phone_.faults().takeForReply();
    if (faults.noAnswer) return {};
    // The command still runs under "fail_flag"; only its answer text is replaced.
    auto answer = phone_.executeAt(line);
    if (!answer) return {};
    if (faults.failFlag) answer = "\r\nERROR\r\n";
    // The phone echoes the line and its CR before the answer.
    const std::string text = line + "\r" + *answer;
    return detail::shape(Bytes(text.begin(), text.end()), faults);
  }

  // Stray bytes in front of a test-command frame are dropped: a frame start
  // before the next flag ends what came before it.
  static constexpr std::uint8_t kFrameStart[4] = {0xAA, 0xB0, 0x30, 0x00};
  // Looks for a frame start only before the next flag and never at byte 0, so bytes ahead of AA B0
  // 30 00 are dropped and the frame is taken on the next pass.
  const auto flag = std::find(input_.begin(), input_.end(), std::uint8_t{0x7E});
  const auto start =
      std::search(input_.begin() + 1, flag, std::begin(kFrameStart), std::end(kFrameStart));
  if (start != flag) {
    consume(static_cast<std::size_t>(start - input_.begin()));
    return {};
  }
  if (flag == input_.end()) {
    if (input_.size() > kMaxDiagnosticFrame) consume(input_.size());
    return {};
  }
  // The flag itself is consumed along with the frame.
  const Bytes raw(input_.begin(), flag);
  consume(raw.size() + 1);
  const Bytes frame = wire::unescape(raw);
  // Two bytes are the FCS, so fewer than 3 leave no body. A phone that is off or restarting drops
  // the frame before faults are drawn.
  if (frame.size() < 3 || !phone_.answering()) return {};
  const ByteView body = ByteView(frame).first(frame.size() - 2);
  // The FCS is sent low byte first.
  const auto sent = static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame.back() << 8));
  const FaultSettings faults = phone_.faults().takeForReply();
  if (faults.noAnswer) return {};
  Bytes reply;
  if (wire::fcs16(body) != sent) {
    reply.push_back(0x13);  // the phone's "bad command" answer, with what it got
    reply.insert(reply.end(), body.begin(), body.end());
  } else {
    auto answer = phone_.executeDiagnostic(body);
    if (!answer) return {};
    reply = std::move(*answer);
  }
  return detail::shape(detail::diagnosticFrame(reply, faults), faults);
}

// ---------------------------------------------------------------------------
// USB control

UsbControlInterface::UsbControlInterface(PhoneModel& phone) : phone_(phone) {}

// Anything but an 8-byte set-up packet stalls.
UsbControlInterface::Result UsbControlInterface::control(ByteView setup, ByteView out) {
  Result result;
  if (setup.size() != 8) {
    result.stalled = true;
    return result;
  }
  const std::uint8_t type = setup[0];
  const std::uint8_t request = setup[1];
  const std::size_t wLength = le16(setup, 6);

  if (type == 0x41 && request == 0x02) {
    // The data stage must be exactly wLength bytes long.
    if (out.size() != wLength) {
      result.stalled = true;
      return result;
    }
    const auto parsed = wire::parseBody(out);
    if (!parsed) return result;  // taken, but not a frame the phone answers
    const FaultSettings faults = phone_.faults().takeForReply();
    // "close" also suppresses the reply here, since a control pipe has no peer to drop.
    if (faults.noAnswer || faults.closePeer) return result;
    auto body = detail::replyBody(phone_, *parsed, faults);
    if (!body) return result;
    // The queued message is stray garbage bytes, then the marker, then the reply body. It becomes
    // fetchable at now plus the "delay" fault.
    Bytes message = detail::garbage(faults.garbageBytes);
    message.insert(message.end(), std::begin(detail::kMessageMarker),
                   std::end(detail::kMessageMarker));
    message.insert(message.end(), body->begin(), body->end());
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Pending{Clock::now() + faults.delay, std::move(message)});
    }
    changed_.notify_all();
    return result;
  }

  if (type == 0xC1 && (request == 0x00 || request == 0x01)) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Status reply: byte 0 is the count of ready replies at the queue front (capped at 255), and
    // bytes 1-2 are the front message's length less 8, big-endian, capped at FFFF. Two ready
    // replies with a 40-byte front give 02 00 20 00 00 00 00 00. Counting stops at the first reply
    // that is not ready yet.
    if (request == 0x00) {
      ++statusPolls_;
      std::size_t ready = 0;
      while (ready < queue_.size() && queue_[ready].ready <= now) ++ready;
      const std::size_t next =
          ready ? std::min<std::size_t>(queue_.front().message.size() - 8, 0xFFFF) : 0;
      Bytes status{static_cast<std::uint8_t>(std::min<std::size_t>(ready, 255)),
                   static_cast<std::uint8_t>(next >> 8),
                   static_cast<std::uint8_t>(next & 0xFF),
                   0,
                   0,
                   0,
                   0,
                   0};
      status.resize(std::min<std::size_t>(status.size(), wLength));
      result.in = std::move(status);
      return result;
    }
    // A fetch before the front reply is ready returns no data without stalling. Bytes past wLength
    // are cut off and lost.
    if (!queue_.empty() && queue_.front().ready <= now) {
      Bytes message = std::move(queue_.front().message);
      queue_.pop_front();
      message.resize(std::min(message.size(), wLength));
      result.in = std::move(message);
    }
    return result;
  }

  result.stalled = true;
  return result;
}

// A frame shorter than a set-up packet stalls.
UsbControlInterface::Result UsbControlInterface::writeFrame(ByteView frame) {
  if (frame.size() < 8) return Result{true, {}};
  return control(frame.first(8), frame.subspan(8));
}

// Counts the same contiguous ready replies the status poll reports.
std::size_t UsbControlInterface::repliesWaiting() const {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  std::size_t ready = 0;
  while (ready < queue_.size() && queue_[ready].ready <= now) ++ready;
  return ready;
}

std::size_t UsbControlInterface::statusPolls() const {
  std::lock_guard lock(mutex_);
  return statusPolls_;
}

// Wakes when the queue grows or shrinks, when the front reply's time comes, at the deadline, or on
// stop. A stop request returns false.
bool UsbControlInterface::waitForReply(std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (!queue_.empty() && queue_.front().ready <= now) return true;
    if (now >= deadline) return false;
    auto until = deadline;
    if (!queue_.empty()) until = std::min(until, queue_.front().ready);
    // Wake for a new or taken reply as well as for the time-out.
    const std::size_t seen = queue_.size();
    changed_.wait_until(lock, stop, until, [&] { return queue_.size() != seen; });
  }
  return false;
}

// ---------------------------------------------------------------------------
// USB bulk

UsbBulkInterface::UsbBulkInterface(PhoneModel& phone) : phone_(phone) {}

// A packet is stripped only when its wLength matches the rest exactly; otherwise the whole buffer
// is taken as the frame.
void UsbBulkInterface::write(ByteView data) {
  // A frame that still carries its set-up packet: the packet's length field
  // tells the rest of the frame.
  if (data.size() >= 8 && data[0] == 0x41 && data[1] == 0x02 && le16(data, 6) == data.size() - 8)
    data = data.subspan(8);
  Replies replies = answerFrame(phone_, data, false);
  if (replies.pieces.empty()) return;
  {
    std::lock_guard lock(mutex_);
    auto when = Clock::now();
    // Delays add up: pieces delayed 0, 30 and 30 ms become ready at now, +30 and +60.
    for (auto& piece : replies.pieces) {
      when += piece.delay;
      queue_.push_back(Pending{when, std::move(piece.bytes)});
    }
  }
  changed_.notify_all();
}

// Hands out up to maxLength bytes of the front piece only, never joining two pieces. The rest of
// that piece stays at the front for the next read. Returns empty on time-out or stop.
Bytes UsbBulkInterface::read(std::size_t maxLength, std::chrono::milliseconds timeout,
                             std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (!queue_.empty() && queue_.front().ready <= now) {
      Bytes& front = queue_.front().bytes;
      const std::size_t count = std::min(maxLength, front.size());
      Bytes out(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
      if (front.empty()) queue_.pop_front();
      return out;
    }
    if (now >= deadline) break;
    auto until = deadline;
    if (!queue_.empty()) until = std::min(until, queue_.front().ready);
    // Wake for a new or taken reply as well as for the time-out.
    const std::size_t seen = queue_.size();
    changed_.wait_until(lock, stop, until, [&] { return queue_.size() != seen; });
  }
  return {};
}

// Counts queued bytes whether or not their time has come.
std::size_t UsbBulkInterface::bytesWaiting() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& p : queue_) total += p.bytes.size();
  return total;
}

// ---------------------------------------------------------------------------
// USB LAN socket

SocketCodec::SocketCodec(PhoneModel& phone, SocketFraming framing)
    : phone_(phone), framing_(framing) {}

Replies SocketCodec::feed(ByteView bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  return drain(false);
}

// With `quiet` set, a header of eight bytes whose length fields are zero is taken as a "Z3R" frame
// without data instead of waiting.
Replies SocketCodec::idle() { return drain(true); }

// Bytes 4-5 give the "Z3R" data length (total 8 + n). Bytes 8-11 give the "Z3R05" data length
// (total 12 + n): 00 00 00 10 gives 28 bytes.
Replies SocketCodec::drain(bool quiet) {
  Replies out;
  while (input_.size() >= 8) {
    const auto& b = input_;
    const std::size_t n16 = static_cast<std::size_t>((b[4] << 8) | b[5]);
    auto z3r05Total = [&]() -> std::optional<std::size_t> {
      const std::uint64_t n = (std::uint64_t{b[8]} << 24) | (std::uint64_t{b[9]} << 16) |
                              (std::uint64_t{b[10]} << 8) | b[11];
      if (n > kMaxSocketFrameData) return std::nullopt;
      return static_cast<std::size_t>(12 + n);
    };
    std::size_t total = 0;
    if (framing_ == SocketFraming::Z3R) {
      total = 8 + n16;
    } else if (framing_ == SocketFraming::Z3R05) {
      if (b.size() < 12) break;
      const auto t = z3r05Total();
      if (!t) {
        input_.clear();  // a length no frame of the phone has: the stream is lost
        break;
      }
      total = *t;
    } else if (n16 != 0 || b[6] || b[7]) {
      total = 8 + n16;  // only a "Z3R" header has these bytes set
    } else if (b.size() >= 12) {
      const auto t = z3r05Total();
      // With Auto framing, a length above the limit is read as an 8-byte "Z3R" frame instead of
      // clearing the stream.
      total = t ? *t : 8;
    } else if (b[1] != 0) {
      break;  // a "Z3R05" header (a "Z3R" one has 00 there): wait for the rest
    } else if (quiet) {
      total = 8;  // nothing followed: a "Z3R" frame without data
    } else {
      break;
    }
    // An incomplete frame stays buffered; frames that follow it wait too.
    if (input_.size() < total) break;
    const Bytes frame(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(total));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(total));
    out.append(answerFrame(phone_, frame, false));
  }
  return out;
}

}  // namespace corvel::sim
