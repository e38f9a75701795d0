// Moving bytes between the link library and a phone: control and bulk
// requests of the phone driver, the USB modem as a serial port, and TCP
// sockets of USB LAN phones.
//
// Every length that the phone or a peer announces is held to the capacity
// it is written into; what does not fit is read and dropped, so the next
// reply starts clean. Every time-out is elapsed time on the monotonic clock.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "corvel/clock/clock.h"
#include "device/sui.h"
#include "results/link_errors.h"

namespace zenlo {

namespace {

using corvel::devices::IoStatus;
using std::chrono::milliseconds;

constexpr milliseconds kStatusPollTimeout{kStatusPollWaitMs};
constexpr milliseconds kDrainFetchTimeout{500};
constexpr milliseconds kSendTimeout{5000};
constexpr milliseconds kPollPause{10};
// A control receive polls the status again soon after the command went
// out, since most phones answer within a millisecond or two, then less and
// less often: each pause is a third of the time waited so far, from
// kFirstPollPause up to kPollPause, so a reply is seen at most about a
// third later than it came and a silent phone costs few polls.
constexpr std::chrono::microseconds kFirstPollPause{100};
// The shortest wait given to a request that a receive still makes once its
// time-out is (nearly) used up: a reply the status announced is fetched.
constexpr milliseconds kLeastRequestWait{250};
// A read that finds the bulk IN pipe empty before a send ends after this;
// the whole drain ends after kMostDrainTime.
constexpr milliseconds kBulkDrainRead{10};
constexpr milliseconds kMostDrainTime{1000};
// A phone that keeps announcing replies cannot hold a send forever.
constexpr int kMaxDrainedReplies = 256;
// A late AT reply that has come in part and then says nothing for this
// long is over (its "OK" may have come in a receive that gave up).
constexpr milliseconds kLateTextQuiet{100};
constexpr uint8_t kFrameFlag = 0x7E;
constexpr size_t kPiece = 4096;

corvel::clock::Clock& Clock() { return corvel::clock::current(); }

int64_t ElapsedMs(corvel::clock::SteadyTime since) {
  return std::chrono::duration_cast<milliseconds>(Clock().now() - since).count();
}

// Milliseconds left until `deadline` (a part of one counts whole), 0 once
// it has passed.
int64_t LeftMs(corvel::clock::SteadyTime deadline) {
  return std::max<int64_t>(0, std::chrono::ceil<milliseconds>(deadline - Clock().now()).count());
}

// The wait of one request made within a receive: what is left of the
// receive's time-out, at least kLeastRequestWait and at most `most`.
int32_t RequestWait(corvel::clock::SteadyTime deadline, milliseconds most) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(LeftMs(deadline), kLeastRequestWait.count(), most.count()));
}

uint32_t BigEndian32(std::span<const uint8_t> bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

// The sequence byte of a "Z3R05" command (its set-up packet, when it still
// carries one, is skipped); none for any other frame.
std::optional<uint8_t> Z3R05Sequence(std::span<const uint8_t> command) {
  if (command.size() >= 8 && command[0] == 0x41 && command[1] == 0x02 &&
      size_t{static_cast<size_t>(command[6] | (command[7] << 8))} == command.size() - 8) {
    command = command.subspan(8);
  }
  if (command.size() < 12 || command[4] || command[5] || command[6] || command[7]) {
    return std::nullopt;
  }
  if (uint64_t{BigEndian32(command, 8)} + 12 != command.size()) return std::nullopt;
  return command[1];
}

// Its first eight bytes are put together in a word and stored at once: the
// driver reads the packet's fields a word or a half at a time straight
// after, and a read that spans several smaller stores waits for them.
std::array<uint8_t, 9> SetupPacket(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, uint16_t length) {
  const uint64_t word = uint64_t{requestType} | uint64_t{request} << 8 | uint64_t{value} << 16 |
                        uint64_t{index} << 32 | uint64_t{length} << 48;
  std::array<uint8_t, 9> packet{};
  // The compiler merges these into one store.
  for (size_t i = 0; i < 8; ++i) packet[i] = static_cast<uint8_t>(word >> (8 * i));
  return packet;
}

// wLength of a fetch: the message header and the announced data, as far as
// a control transfer can carry them.
uint16_t FetchLength(int32_t announced) {
  return static_cast<uint16_t>(std::min<int32_t>(announced + 8, 0xFFFF));
}

bool Contains(std::span<const uint8_t> bytes, std::string_view text) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return view.find(text) != std::string_view::npos;
}

// The header size of a framed socket reply (8 or 12 bytes), 0 for other
// framings.
size_t SocketHeaderSize(int32_t framing) {
  if (framing == SUID_FRAME_HDR8) return 8;
  if (framing == SUID_FRAME_HDR12) return 12;
  return 0;
}

// The data length a socket reply's header announces: 16 bits at bytes 4-5
// of an 8-byte header (more than 4096 is read as 4088), 32 bits at bytes
// 8-11 of a 12-byte one.
uint64_t AnnouncedSocketData(std::span<const uint8_t> header, int32_t framing) {
  if (framing == SUID_FRAME_HDR8) {
    const uint64_t announced = (uint64_t{header[4]} << 8) | header[5];
    return announced > 4096 ? 4088 : announced;
  }
  return BigEndian32(header, 8);
}

}  // namespace

bool IsAtCommand(std::span<const uint8_t> command) {
  if (command.size() < 2) return false;
  return (command[0] == 'A' && command[1] == 'T') || (command[0] == 'a' && command[1] == 't');
}

void SUI::NoteCommand(std::span<const uint8_t> command) {
  replyMode_.store(IsAtCommand(command) ? 0 : 1);
  lastCommandByte_.store(command.empty() ? 0 : command[0]);
}

// ----- control requests -----

int32_t SUI::ReadCtlData(DeviceHandlePtr& handle, std::span<const uint8_t> input,
                         std::span<uint8_t> output, int32_t* received, int32_t timeoutMs) {
  RunningRequests running(*this);
  return ControlRead(handle, input, output, received, timeoutMs);
}

int32_t SUI::ControlRead(DeviceHandlePtr& handle, std::span<const uint8_t> input,
                         std::span<uint8_t> output, int32_t* received, int32_t timeoutMs) {
  if (received) *received = 0;
  if (!handle || shuttingDown_.load()) return rc::InvalidHandle;
  if (input.empty() || output.empty() || !received) return rc::MissingArgument;
  std::fill_n(output.begin(), std::min<size_t>(5, output.size()), uint8_t{0});
  const auto result = IssueRequest(handle, IOCTL_PHONE_CONTROL, input, output,
                                   milliseconds(std::max(0, timeoutMs)));
  switch (result.status) {
    case IoStatus::Ok:
      *received = static_cast<int32_t>(std::min(result.bytesReturned, output.size()));
      return rc::Ok;
    case IoStatus::TimedOut:
      return rc::CtlTimeout;
    case IoStatus::Failed:
    case IoStatus::Gone:
      break;
  }
  handle.reset();
  return rc::CtlResultFailed;
}

int32_t SUI::PollCtlStatus(DeviceHandlePtr& handle, uint32_t interfaceNumber, int32_t* waiting,
                           int32_t* length, int32_t waitMs) {
  RunningRequests running(*this);
  return StatusPoll(handle, interfaceNumber, waiting, length, waitMs);
}

int32_t SUI::StatusPoll(DeviceHandlePtr& handle, uint32_t interfaceNumber, int32_t* waiting,
                        int32_t* length, int32_t waitMs) {
  if (waiting) *waiting = 0;
  if (length) *length = 0;
  const auto setup =
      SetupPacket(0xC1, 0x00, 0x0000, static_cast<uint16_t>(interfaceNumber & 0xFF), 0x0008);
  std::array<uint8_t, 12> reply{};
  int32_t received = 0;
  const int32_t r = ControlRead(handle, setup, reply, &received, waitMs);
  if (r != rc::Ok) return r;
  // After the driver's 4-byte header: replies waiting, then the length of
  // the next reply (big-endian). Bytes the driver did not deliver count 0.
  if (waiting) *waiting = received > 4 ? reply[4] : 0;
  if (length) *length = received > 6 ? (reply[5] << 8) | reply[6] : 0;
  return rc::Ok;
}

int32_t SUI::SUICtlRecv(DeviceHandlePtr& handle, std::span<uint8_t> output, int32_t interfaceNumber,
                        int32_t* length, uint32_t timeoutMs, int32_t flag, ReplyTrack* track,
                        const std::optional<corvel::clock::SteadyTime>& begunAt) {
  if (length) *length = 0;
  if (output.empty() || !length) return rc::MissingArgument;
  const auto iface = static_cast<uint32_t>(interfaceNumber) & 0xFF;

  // One deadline for the whole receive: the status requests and the fetch
  // share the time-out.
  const auto begun = begunAt ? *begunAt : Clock().now();
  const auto deadline = begun + milliseconds(timeoutMs);
  int32_t waiting = 0;
  int32_t announced = 0;
  // The status requests and the fetch count as running for Shutdown while
  // they follow each other; not while the receive pauses between polls.
  RunningRequests running(*this);
  do {
    running.Resume();
    if (const int32_t r = StatusPoll(handle, iface, &waiting, &announced,
                                     RequestWait(deadline, kStatusPollTimeout));
        r != rc::Ok) {
      return r;
    }
    if (waiting > 0) break;
    // The pause never runs past the deadline: the last poll comes when the
    // time-out is used up, not up to a whole pause after it.
    const auto now = Clock().now();
    if (now >= deadline) break;
    const corvel::clock::Duration pause = std::clamp<corvel::clock::Duration>(
        (now - begun) / 3, kFirstPollPause, kPollPause);
    running.Pause();
    Clock().sleepFor(std::min<corvel::clock::Duration>(pause, deadline - now));
  } while (LeftMs(deadline) > 0 && !shuttingDown_.load());

  if (waiting == 0 && track) track->NoteUnanswered(milliseconds(timeoutMs));
  if (waiting == 0 && flag) return rc::Ok;
  if (waiting == 0) announced = 0;

  // The whole message is fetched (at most 65535 + 12 bytes) so that nothing
  // of it stays behind in the phone; the caller gets what fits. A message
  // that fits the caller's buffer is fetched straight into it.
  const auto setup =
      SetupPacket(0xC1, 0x01, 0x0001, static_cast<uint16_t>(iface), FetchLength(announced));
  const size_t messageSize = static_cast<size_t>(announced) + 12;
  std::vector<uint8_t> larger;
  if (messageSize > output.size()) larger.resize(messageSize);
  const std::span<uint8_t> message = larger.empty() ? output.first(messageSize) : larger;
  int32_t received = 0;
  running.Resume();
  if (const int32_t r = ControlRead(handle, setup, message, &received,
                                    RequestWait(deadline, milliseconds(INT32_MAX)));
      r != rc::Ok) {
    return r;
  }
  if (waiting > 0 && track) {
    track->NoteAnswered(waiting == 1 && static_cast<size_t>(received) >= messageSize);
  }
  const size_t n = std::min(static_cast<size_t>(received), output.size());
  if (!larger.empty()) std::memcpy(output.data(), larger.data(), n);
  *length = static_cast<int32_t>(n);
  return rc::Ok;
}

int32_t SUI::SUISendCtrl(DeviceHandlePtr& handle, std::span<const uint8_t> frame,
                         ReplyTrack* track) {
  // The frame begins with its own set-up packet; its fifth byte is the
  // interface number, so a shorter frame cannot be a control command.
  if (frame.data() == nullptr || frame.size() < 5) return rc::MissingArgument;
  if (!handle || shuttingDown_.load()) return rc::InvalidHandle;

  // Replies still waiting are fetched and dropped before every send: even
  // after the last reply was taken whole a phone may have queued an answer
  // nobody asked for, and it must not be read as this command's answer.
  // When the last command's receives gave up on its reply, the reply may
  // still be on its way: it is awaited for as long as they waited
  // (bounded).
  const milliseconds lateWait = track ? track->LateReplyWait() : milliseconds(0);
  const auto lateUntil =
      lateWait > milliseconds(0) ? Clock().now() + lateWait : corvel::clock::SteadyTime{};
  bool dropped = false;
  for (int drained = 0; drained < kMaxDrainedReplies && handle && !shuttingDown_.load();) {
    int32_t waiting = 0;
    int32_t announced = 0;
    if (PollCtlStatus(handle, frame[4], &waiting, &announced,
                      static_cast<int32_t>(kStatusPollTimeout.count())) != rc::Ok) {
      break;
    }
    if (waiting == 0) {
      if (dropped || lateWait == milliseconds(0) || LeftMs(lateUntil) == 0) break;
      Clock().sleepFor(kPollPause);
      continue;
    }
    Clock().sleepFor(kPollPause);
    const auto setup = SetupPacket(0xC1, 0x01, 0x0001, frame[4], FetchLength(announced));
    std::vector<uint8_t> discard(static_cast<size_t>(announced) + 12);
    int32_t received = 0;
    if (ReadCtlData(handle, setup, discard, &received,
                    static_cast<int32_t>(kDrainFetchTimeout.count())) != rc::Ok) {
      break;
    }
    dropped = true;
    ++drained;
  }
  if (!handle) return rc::CtlSendStartFailed;

  // Room for whatever the driver hands back on a send; nothing of it is
  // read, so it is not cleared first.
  std::array<uint8_t, 128> reply;
  const auto result = Request(handle, IOCTL_PHONE_CONTROL, frame, reply, kSendTimeout);
  switch (result.status) {
    case IoStatus::Ok:
      if (track) track->NoteSent(std::nullopt);
      return rc::Ok;
    case IoStatus::TimedOut:
      // The phone never took the command: that is a failed send.
      if (track) track->NoteSendFailed();
      return rc::CtlSendFailed;
    case IoStatus::Failed:
    case IoStatus::Gone:
      break;
  }
  if (track) track->NoteSendFailed();
  handle.reset();
  return rc::CtlSendFailed;
}

int32_t CheckControlReply(std::span<const uint8_t> message, size_t limit) {
  // The driver's 4-byte header, the reply-message marker, the 8-byte header
  // (the data length in its bytes 4-5, big-endian), the data.
  static constexpr std::array<uint8_t, 6> kMarker = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  constexpr size_t kMarkerAt = 4;
  constexpr size_t kHeaderAt = kMarkerAt + kMarker.size();
  if (message.size() < kHeaderAt ||
      !std::equal(kMarker.begin(), kMarker.end(), message.begin() + kMarkerAt)) {
    return rc::Ok;  // no reply message of this framing: nothing to hold it to
  }
  if (message.size() < kHeaderAt + 8) return rc::IncompleteBulkReply;
  const size_t announced = size_t{message[kHeaderAt + 4]} << 8 | message[kHeaderAt + 5];
  if (kHeaderAt + 8 + announced > limit) return rc::ReplyTooLarge;
  if (message.size() < kHeaderAt + 8 + announced) return rc::IncompleteBulkReply;
  return rc::Ok;
}

// ----- bulk requests -----

int32_t SUI::SUISendBulk(DeviceHandlePtr& handle, std::span<const uint8_t> data) {
  std::lock_guard lock(BulkWriteLock);
  if (!handle || shuttingDown_.load()) return rc::InvalidHandle;
  if (data.data() == nullptr && !data.empty()) return rc::MissingArgument;
  const size_t requestLength = BulkRequestLength(data.size());
  // The request is built in the 4096-byte bulk-write buffer; a command that
  // does not fit is refused instead of overrunning it.
  if (requestLength > bulkWriteBuffer_.size()) return rc::BadSendSize;
  // Only the request's own bytes go out: its padding is cleared, the rest
  // of the buffer is left as it is.
  std::fill(bulkWriteBuffer_.begin() + 5 + static_cast<std::ptrdiff_t>(data.size()),
            bulkWriteBuffer_.begin() + static_cast<std::ptrdiff_t>(requestLength), uint8_t{0});
  bulkWriteBuffer_[0] = 0x02;
  const auto n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i)
    bulkWriteBuffer_[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  if (!data.empty()) std::memcpy(bulkWriteBuffer_.data() + 5, data.data(), data.size());
  const auto result =
      Request(handle, IOCTL_PHONE_BULK_WRITE,
              std::span<const uint8_t>(bulkWriteBuffer_).first(requestLength), {}, kSendTimeout);
  switch (result.status) {
    case IoStatus::Ok:
      return rc::Ok;
    case IoStatus::TimedOut:
      return rc::BulkSendTimeout;
    case IoStatus::Failed:
    case IoStatus::Gone:
      break;
  }
  handle.reset();
  return rc::BulkSendFailed;
}

int32_t SUI::SUIRecvBulk(DeviceHandlePtr& handle, std::span<uint8_t> buffer, uint32_t* length,
                         int32_t timeoutMs) {
  return ReadBulk(handle, buffer, length, timeoutMs, true);
}

int32_t SUI::ReadBulk(DeviceHandlePtr& handle, std::span<uint8_t> buffer, uint32_t* length,
                      int32_t timeoutMs, bool zeroRest) {
  std::lock_guard lock(BulkReadLock);
  if (!length) return rc::MissingArgument;
  const uint32_t wanted = *length;
  *length = 0;
  if (!handle || shuttingDown_.load()) return rc::InvalidHandle;
  if (buffer.size() < kBulkReadBufferSize) return rc::MissingArgument;
  const std::array<uint8_t, 5> request = {
      0x02, static_cast<uint8_t>(wanted), static_cast<uint8_t>(wanted >> 8),
      static_cast<uint8_t>(wanted >> 16), static_cast<uint8_t>(wanted >> 24)};
  const auto out = buffer.first(kBulkReadBufferSize);
  const auto result =
      Request(handle, IOCTL_PHONE_BULK_READ, request, out, milliseconds(std::max(0, timeoutMs)));
  const size_t filled =
      result.status == IoStatus::Ok ? std::min(result.bytesReturned, out.size()) : 0;
  // What the read did not fill reads as zeros.
  if (zeroRest) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), uint8_t{0});
  }
  switch (result.status) {
    case IoStatus::Ok: {
      const size_t got = filled;
      const size_t data = got < 4 ? 0 : std::min<size_t>(got - 4, 4096);
      std::memmove(out.data(), out.data() + 4, data);
      *length = static_cast<uint32_t>(data);
      return rc::Ok;
    }
    case IoStatus::TimedOut:
      return rc::BulkReadTimeout;
    case IoStatus::Failed:
    case IoStatus::Gone:
      break;
  }
  handle.reset();
  return rc::BulkReadFailed;
}

int32_t SUI::DrainBulk(const DeviceHandlePtr& handle) {
  // A copy of the handle: a read that fails here leaves the send to find
  // out on its own handle, with its own result.
  DeviceHandlePtr probe = handle;
  std::vector<uint8_t> discard(kBulkReadBufferSize);
  const auto until = Clock().now() + kMostDrainTime;
  int32_t dropped = 0;
  for (int read = 0; read < kMaxDrainedReplies && probe && LeftMs(until) > 0; ++read) {
    uint32_t n = static_cast<uint32_t>(kMaxBulkReply);
    if (ReadBulk(probe, discard, &n, static_cast<int32_t>(kBulkDrainRead.count()), false) !=
            rc::Ok ||
        n == 0) {
      break;
    }
    dropped += static_cast<int32_t>(n);
  }
  return dropped;
}

int32_t SUI::SUISendBulkCommand(DeviceHandlePtr& handle, std::span<const uint8_t> command,
                                ReplyTrack* track) {
  if (!handle || shuttingDown_.load()) return rc::InvalidHandle;
  // What came after its receive had given up is not this command's answer.
  // Once the last reply was taken whole nothing is owed, and the drain's
  // wait for bytes that will not come is spared.
  if (!track || !track->LastReplyTaken()) DrainBulk(handle);
  const int32_t result = SUISendBulk(handle, command);
  if (result == rc::Ok && track) track->NoteSent(Z3R05Sequence(command));
  if (result != rc::Ok && track) track->NoteSendFailed();
  return result;
}

int32_t SUI::SUIRecvBulkReply(DeviceHandlePtr& handle, std::span<uint8_t> output, uint32_t* length,
                              int32_t timeoutMs, ReplyTrack* track,
                              const std::optional<corvel::clock::SteadyTime>& begun) {
  if (!length) return rc::MissingArgument;
  *length = 0;
  if (output.size() < kMaxBulkReply) return rc::MissingArgument;
  constexpr size_t kHeader = 12;
  // The calling thread's read area and reply, kept between replies so that
  // a reply allocates nothing.
  thread_local std::vector<uint8_t> piece(kBulkReadBufferSize);
  thread_local std::vector<uint8_t> gathered;
  gathered.clear();
  uint64_t skip = 0;  // bytes of a late reply still to come, dropped as they do
  const auto deadline = (begun ? *begun : Clock().now()) + milliseconds(std::max(0, timeoutMs));
  auto finish = [&](int32_t result) {
    const size_t n = std::min(gathered.size(), output.size());
    if (n) std::memcpy(output.data(), gathered.data(), n);
    *length = static_cast<uint32_t>(n);
    return result;
  };

  // One deadline for the whole reply: the reads after its first piece get
  // what is left of the time-out, not a new one.
  for (;;) {
    uint32_t n = static_cast<uint32_t>(kMaxBulkReply);
    const auto wait = static_cast<int32_t>(LeftMs(deadline));
    // Only the bytes that came are read back: the rest of the piece is
    // left as it is.
    const int32_t r = ReadBulk(handle, piece, &n, wait, false);
    if (r == rc::BulkReadTimeout) {
      if (gathered.empty()) {
        if (track) track->NoteUnanswered(milliseconds(std::max(0, timeoutMs)));
        return r;
      }
      return finish(rc::IncompleteBulkReply);
    }
    if (r != rc::Ok) return r;
    const size_t dropNow = static_cast<size_t>(std::min<uint64_t>(skip, n));
    skip -= dropNow;
    gathered.insert(gathered.end(), piece.begin() + static_cast<std::ptrdiff_t>(dropNow),
                    piece.begin() + n);
    if (n == 0) Clock().sleepFor(kPollPause);

    // A reply that carries the sequence byte of an earlier command which
    // went unanswered came too late for that command's receive: it is
    // dropped and the wait goes on.
    while (gathered.size() >= kHeader && track && track->TakeOwed(gathered[1])) {
      const uint64_t total = uint64_t{BigEndian32(gathered, 8)} + kHeader;
      if (total <= gathered.size()) {
        gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(total));
      } else {
        skip = total - gathered.size();
        gathered.clear();
      }
    }

    // The reply is whole when its messages end where the bytes end.
    uint64_t end = 0;
    while (end + kHeader <= gathered.size()) {
      end += uint64_t{BigEndian32(gathered, static_cast<size_t>(end) + 8)} + kHeader;
      // A reply announced beyond the test-command limit cannot be taken.
      if (end > kMaxBulkReply) return finish(rc::ReplyTooLarge);
    }
    if (!gathered.empty() && end == gathered.size()) {
      if (track) track->NoteAnswered();
      return finish(rc::Ok);
    }
    if (LeftMs(deadline) == 0) {
      if (gathered.empty()) {
        if (track) track->NoteUnanswered(milliseconds(std::max(0, timeoutMs)));
        return rc::BulkReadTimeout;
      }
      return finish(rc::IncompleteBulkReply);
    }
  }
}

// ----- the USB modem -----

bool SUI::SetupModemPort(ModemPort* port) { return port && port->Setup(); }

int32_t SUI::SUISendModem(ModemPort* port, std::span<const uint8_t> data, ReplyTrack* track) {
  if (data.data() == nullptr) return rc::MissingArgument;
  if (!port || shuttingDown_.load()) return rc::ModemHandleInvalid;
  // The reply of the same command to an earlier one would be read as this
  // one's answer: a late reply is awaited whole before what waits is
  // dropped.
  if (track) AwaitOwedStreamReply(port, nullptr, *track);
  NoteCommand(data);
  std::vector<uint8_t> discard(kPiece);
  for (int i = 0; i < 100; ++i) {
    const auto got = port->Read(discard);
    if (!got || *got == 0) break;
  }
  const bool written = port->Write(data);
  if (track && written) track->NoteSent(std::nullopt);
  if (track && !written) track->NoteSendFailed();
  return written ? rc::Ok : rc::ModemWriteFailed;
}

int32_t SUI::SUIRecvModem(ModemPort* port, std::span<uint8_t> buffer, int32_t* length,
                          int32_t attempts, ReplyTrack* track) {
  return SUIRecvStream(port, nullptr, buffer, length, static_cast<uint32_t>(std::max(0, attempts)),
                       kStreamSerial, track);
}

void SUI::AwaitOwedStreamReply(ModemPort* serial, SocketLink* socket, const ReplyTrack& track) {
  using StreamEnd = ReplyTrack::StreamEnd;
  const ReplyTrack::Owed owed = track.OwedReply();
  if (owed.wait <= milliseconds(0) || (!serial && !socket)) return;
  const auto deadline = Clock().now() + owed.wait;
  // A frame is under way once a byte of it came (a flag in front of a
  // frame opens it). The text that came is looked at for its "OK".
  bool inFrame = owed.end == StreamEnd::FrameRest;
  std::vector<uint8_t> text;
  std::optional<corvel::clock::SteadyTime> lastByte;
  std::array<uint8_t, kPiece> chunk;  // only what was read is looked at
  while (!shuttingDown_.load()) {
    const auto now = Clock().now();
    if (now >= deadline) return;
    auto until = deadline;
    if (owed.end == StreamEnd::Text && lastByte) {
      until = std::min(until, *lastByte + kLateTextQuiet);
      if (now >= until) return;
    }
    size_t got = 0;
    if (serial) {
      const auto read = serial->Read(chunk);
      if (!read) return;
      got = *read;
    } else {
      // One ask for all that is left of the wait: a receive that ends
      // without a byte ends the wait (its time is up, or the stream broke).
      socket->SetReceiveTimeout(milliseconds(std::max<int64_t>(1, LeftMs(until))));
      if (socket->ReceiveExact(std::span<uint8_t>(chunk).first(1)) != rc::Ok) return;
      got = 1;
    }
    if (got == 0) continue;
    lastByte = Clock().now();
    const auto bytes = std::span<const uint8_t>(chunk).first(got);
    if (owed.end == StreamEnd::Text) {
      text.insert(text.end(), bytes.begin(), bytes.end());
      if (Contains(text, "OK") || Contains(text, "ERROR") || text.size() >= kReplyAreaSize) return;
      continue;
    }
    for (const uint8_t byte : bytes) {
      if (byte != kFrameFlag) {
        inFrame = true;
      } else if (inFrame) {
        return;
      }
    }
  }
}

int32_t SUI::SUIRecvStream(ModemPort* serial, SocketLink* socket, std::span<uint8_t> buffer,
                           int32_t* length, uint32_t attempts, int32_t kind, ReplyTrack* track) {
  if (length) *length = 0;
  if (buffer.data() == nullptr || !length) return rc::MissingArgument;
  if (kind != kStreamSerial && kind != kStreamSocket) return rc::BadStreamKind;
  if ((kind == kStreamSerial && !serial) || (kind == kStreamSocket && !socket)) {
    return rc::MissingArgument;
  }
  if (attempts == 0) return rc::Ok;

  // The reply is gathered here; the attempt count of the callers is their
  // time-out in milliseconds, and is kept as elapsed time.
  std::vector<uint8_t> gathered;
  gathered.reserve(kReplyAreaSize);
  std::vector<uint8_t> chunk(kPiece);
  const bool frameMode = replyMode_.load() == 1;
  const uint8_t commandByte = lastCommandByte_.load();
  const auto start = Clock().now();
  auto finish = [&](int32_t result) {
    const size_t n = std::min(gathered.size(), buffer.size());
    if (n) std::memcpy(buffer.data(), gathered.data(), n);
    *length = static_cast<int32_t>(n);
    return result;
  };
  // The reply did not come whole: the next send awaits the rest of it.
  auto unanswered = [&] {
    using StreamEnd = ReplyTrack::StreamEnd;
    if (!track) return;
    const StreamEnd end = !frameMode         ? StreamEnd::Text
                          : gathered.empty() ? StreamEnd::Frame
                                             : StreamEnd::FrameRest;
    track->NoteUnanswered(milliseconds(attempts), end);
  };

  do {
    if (shuttingDown_.load()) return finish(rc::ModemReplyIncomplete);
    const size_t room = kReplyAreaSize - gathered.size();
    if (kind == kStreamSerial) {
      const auto got = serial->Read(std::span<uint8_t>(chunk).first(std::min(room, kPiece)));
      if (!got) return rc::ModemReadFailed;
      gathered.insert(gathered.end(), chunk.begin(),
                      chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    } else {
      const int64_t left = static_cast<int64_t>(attempts) - ElapsedMs(start);
      socket->SetReceiveTimeout(milliseconds(std::max<int64_t>(1, left)));
      uint8_t byte = 0;
      if (socket->ReceiveExact(std::span<uint8_t>(&byte, 1)) != rc::Ok) {
        unanswered();
        return rc::SocketReceiveFailed;
      }
      gathered.push_back(byte);
    }
    if (!gathered.empty()) {
      if (frameMode) {
        // A frame led by another byte answers an earlier command: it is
        // dropped up to its closing flag, and what came behind it in the
        // same read (the reply awaited, maybe) is looked at afresh.
        while (!gathered.empty() && gathered.front() != commandByte && gathered.front() != 0x10) {
          const auto flag = std::find(gathered.begin(), gathered.end(), kFrameFlag);
          gathered.erase(gathered.begin(), flag == gathered.end() ? flag : flag + 1);
        }
        if (!gathered.empty() && gathered.back() == kFrameFlag) {
          if (track) track->NoteAnswered();
          return finish(rc::Ok);
        }
      } else if (Contains(gathered, "OK") || Contains(gathered, "ERROR")) {
        if (track) track->NoteAnswered();
        return finish(rc::Ok);
      }
    }
    // A reply that would pass the reply area ends unfinished.
    if (gathered.size() >= kReplyAreaSize) break;
  } while (ElapsedMs(start) < static_cast<int64_t>(attempts));
  unanswered();
  return finish(rc::ModemReplyIncomplete);
}

// ----- sockets -----

int32_t SUI::SUISendSock(SocketLink* connection, std::span<const uint8_t> data, ReplyTrack* track) {
  if (data.data() == nullptr) return rc::MissingArgument;
  if (!connection || shuttingDown_.load()) return rc::NoSocket;
  NoteCommand(data);
  auto sent = [&](bool ok) {
    if (track && ok) track->NoteSent(std::nullopt);
    if (track && !ok) track->NoteSendFailed();
    return ok ? rc::Ok : rc::SocketSendFailed;
  };
  if (data.size() < kPiece) {
    if (connection->Send(data) == rc::Ok) return sent(true);
    // The peer may have dropped an idle connection: connect once more,
    // unless the layer is being stopped.
    if (shuttingDown_.load() || connection->Reopen() != rc::Ok) return sent(false);
    return sent(connection->Send(data) == rc::Ok);
  }
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const auto piece = data.subspan(at, std::min(kPiece, data.size() - at));
    const bool last = at + piece.size() == data.size();
    if (connection->SendPiece(piece, !last) != rc::Ok) return sent(false);
  }
  return sent(true);
}

void SUI::AwaitOwedSockReply(SocketLink* connection, int32_t framing, ReplyTrack* track) {
  if (!connection || !track || shuttingDown_.load()) return;
  if (framing == SUID_FRAME_TEXT) {
    AwaitOwedStreamReply(nullptr, connection, *track);
    return;
  }
  const size_t headerSize = SocketHeaderSize(framing);
  if (headerSize == 0) return;
  const milliseconds wait = track->LateReplyWait();
  if (wait <= milliseconds(0)) return;
  // One deadline for the whole late reply; each receive of it asks once
  // for what is left.
  const auto deadline = Clock().now() + wait;
  auto receive = [&](std::span<uint8_t> into) {
    const int64_t left = LeftMs(deadline);
    if (left == 0) return false;
    connection->SetReceiveTimeout(milliseconds(left));
    return connection->ReceiveExact(into) == rc::Ok;
  };
  std::array<uint8_t, 12> header{};
  if (!receive(std::span<uint8_t>(header).first(headerSize))) {
    // Nothing came: the phone never answered, and nothing is out of step.
    // Part of a header: the rest would be read as the next reply's start.
    if (connection->BytesWaiting() > 0) connection->Close();
    return;
  }
  const uint64_t announced = AnnouncedSocketData(header, framing);
  if (announced > kMaxSocketReplyData) {
    connection->Close();
    return;
  }
  std::array<uint8_t, kPiece> piece;  // dropped unread
  for (uint64_t dropped = 0; dropped < announced;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(announced - dropped, kPiece));
    if (!receive(std::span<uint8_t>(piece).first(n))) {
      connection->Close();
      return;
    }
    dropped += n;
  }
}

int32_t SUI::SUIRecvSock(SocketLink* connection, std::span<uint8_t> buffer, int32_t* length,
                         int32_t timeoutMs, int32_t framing, ReplyTrack* track,
                         const std::optional<corvel::clock::SteadyTime>& begun) {
  if (length) *length = 0;
  if (buffer.data() == nullptr || !length) return rc::MissingArgument;
  if (!connection || shuttingDown_.load()) return rc::NoSocket;
  connection->SetReceiveTimeout(milliseconds(std::max(0, timeoutMs)));
  if (framing == SUID_FRAME_TEXT) {
    return SUIRecvStream(nullptr, connection, buffer, length,
                         static_cast<uint32_t>(std::max(0, timeoutMs)), kStreamSocket, track);
  }
  const size_t headerSize = SocketHeaderSize(framing);
  if (headerSize == 0) return rc::BadStreamKind;

  // One deadline for the whole reply: every receive of it waits only for
  // what is left of the time-out.
  const auto deadline = (begun ? *begun : Clock().now()) + milliseconds(std::max(0, timeoutMs));
  auto receive = [&](std::span<uint8_t> into) {
    const int64_t left = LeftMs(deadline);
    if (left == 0 && timeoutMs > 0) return rc::SocketReceiveFailed;
    connection->SetReceiveTimeout(milliseconds(left));
    return connection->ReceiveExact(into) == rc::Ok ? rc::Ok : rc::SocketReceiveFailed;
  };

  std::array<uint8_t, 12> header{};
  if (receive(std::span<uint8_t>(header).first(headerSize)) != rc::Ok) {
    // A header cut short by the time-out leaves the rest of its reply to
    // come: the connection is ended, so that the next send connects afresh
    // instead of reading that rest as its reply's start. When nothing came,
    // the reply may still come whole: the next send awaits it.
    if (connection->BytesWaiting() > 0) {
      connection->Close();
    } else if (track) {
      track->NoteUnanswered(milliseconds(std::max(0, timeoutMs)));
    }
    return rc::SocketReceiveFailed;
  }
  const uint64_t announced = AnnouncedSocketData(header, framing);

  size_t written = std::min(headerSize, buffer.size());
  std::memcpy(buffer.data(), header.data(), written);

  // A reply cut short leaves the stream out of step: the connection is
  // ended, so that the next send connects afresh instead of reading the
  // rest of this reply as the next one.
  auto brokenOff = [&](int32_t code) {
    connection->Close();
    *length = static_cast<int32_t>(written);
    return code;
  };

  // The data arrive in pieces of at most 4096 bytes; what the caller's
  // buffer cannot hold is read and dropped, and no more than 1 MiB is taken
  // from one reply.
  std::array<uint8_t, kPiece> piece;  // only what was received is read
  uint64_t received = 0;
  while (received < announced) {
    if (received >= kMaxSocketReplyData) return brokenOff(rc::SocketReplyTooLong);
    const auto n = static_cast<size_t>(
        std::min<uint64_t>({announced - received, kPiece, kMaxSocketReplyData - received}));
    if (receive(std::span<uint8_t>(piece).first(n)) != rc::Ok) {
      return brokenOff(rc::SocketReceiveFailed);
    }
    const size_t fits = std::min(n, buffer.size() - written);
    std::memcpy(buffer.data() + written, piece.data(), fits);
    written += fits;
    received += n;
  }
  if (track) track->NoteAnswered();
  *length = static_cast<int32_t>(written);
  return rc::Ok;
}

}  // namespace zenlo
