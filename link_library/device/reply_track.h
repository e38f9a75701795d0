// ReplyTrack: what the link knows of the exchange of commands and replies on
// one test-command interface. The table's slot and every working copy taken
// from it share one track, so that a receive on one copy tells the next send
// on another what is still owed.
//
// A command whose receive ended without its reply may still be answered
// later. The next send on a control interface, a socket or the USB modem
// first waits (bounded) for that late reply and drops it; on a bulk
// interface the sequence byte of a "Z3R05" command tells a late reply from
// the one awaited.
//
// Threading: every copy of a slot may be used on its own thread; every
// look and change is made under the track's mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace zenlo {

class ReplyTrack {
 public:
  // The list of owed commands has its room from the start, so that nothing
  // is allocated while the lock is held.
  ReplyTrack() { owed_.reserve(kMostOwed + 1); }

  // The longest wait of a send for the late reply of its predecessor.
  static constexpr std::chrono::milliseconds kMostLateWait{5000};
  // Earlier commands still owed a reply that are remembered.
  static constexpr size_t kMostOwed = 8;

  // A command went out (`sequence`: its "Z3R05" sequence byte, if it has
  // one). The command before it, when still unanswered, is owed a reply
  // from now on.
  void NoteSent(std::optional<uint8_t> sequence) {
    std::lock_guard lock(mutex_);
    if (!answered_ && current_) {
      std::erase(owed_, *current_);
      owed_.push_back(*current_);
      if (owed_.size() > kMostOwed) owed_.erase(owed_.begin());
    }
    if (sequence) std::erase(owed_, *sequence);
    current_ = sequence;
    answered_ = false;
    taken_ = false;
    lateWait_ = std::chrono::milliseconds(0);
  }

  // The reply to the command last sent was taken; `nothingLeft`: no other
  // reply was waiting beside it and it was taken whole.
  void NoteAnswered(bool nothingLeft = true) {
    std::lock_guard lock(mutex_);
    answered_ = true;
    taken_ = nothingLeft;
    lateWait_ = std::chrono::milliseconds(0);
  }

  // A send failed: the phone may still have taken the command and answer
  // it, so the next send looks for leftovers again.
  void NoteSendFailed() {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }

  // Whether a command has gone out on this interface and its reply was
  // taken whole: then nothing of an earlier exchange can still be on its
  // way, and a bulk send need not wait for leftovers first. (A control send
  // asks the phone's status before every command all the same.)
  bool LastReplyTaken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  // How a reply on a byte stream (the USB modem, a socket that carries
  // modem text) is told to be over, when a receive gave up on it: the
  // stream says nothing of its length.
  enum class StreamEnd : uint8_t {
    Text,       // AT text: once it holds "OK" or "ERROR", or the line falls quiet
    Frame,      // a diagnostic frame: at its closing flag, after a byte of it
    FrameRest,  // a frame whose first bytes the receive took: at the next flag
  };

  // A receive waited `waited` for the reply to the command last sent and
  // none came (`end`: how the rest of it is told to be over, on a byte
  // stream). A caller may ask again for the same reply with what is left
  // of its time-out: the late wait is what all those asks waited together,
  // so that a short last ask does not cut it.
  void NoteUnanswered(std::chrono::milliseconds waited, StreamEnd end = StreamEnd::Text) {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    const auto asked = std::clamp(waited, std::chrono::milliseconds(0), kMostLateWait);
    lateWait_ = std::min(lateWait_ + asked, kMostLateWait);
    streamEnd_ = end;
  }

  // How long a send waits for a reply that came too late for its receive
  // (0 when the last command was answered or no receive gave up on it).
  std::chrono::milliseconds LateReplyWait() const {
    std::lock_guard lock(mutex_);
    return answered_ ? std::chrono::milliseconds(0) : lateWait_;
  }

  // The late wait and how the late reply ends on a byte stream, in one look.
  struct Owed {
    std::chrono::milliseconds wait{0};
    StreamEnd end = StreamEnd::Text;
  };
  Owed OwedReply() const {
    std::lock_guard lock(mutex_);
    return {answered_ ? std::chrono::milliseconds(0) : lateWait_, streamEnd_};
  }

  // The sequence byte of the command last sent, if it had one.
  std::optional<uint8_t> Sequence() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Whether a reply with this sequence byte answers an earlier command that
  // is still owed one; it is no longer owed afterwards.
  bool TakeOwed(uint8_t sequence) {
    std::lock_guard lock(mutex_);
    if (current_ == sequence) return false;
    const auto it = std::find(owed_.begin(), owed_.end(), sequence);
    if (it == owed_.end()) return false;
    owed_.erase(it);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<uint8_t> current_;
  bool answered_ = true;
  // Whether the last reply was taken whole; it is only ever true while
  // answered_ is.
  bool taken_ = false;
  std::chrono::milliseconds lateWait_{0};
  StreamEnd streamEnd_ = StreamEnd::Text;
  std::vector<uint8_t> owed_;
};

}  // namespace zenlo
