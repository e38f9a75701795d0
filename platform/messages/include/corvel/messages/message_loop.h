// A loop thread's message queue and timers: what a hidden window gives the
// thread that owns it. Messages are posted from any thread and handled one
// at a time, in order, by the thread that runs the loop; timers tick on the
// same thread after the messages that are waiting.
//
// Time comes from a time source the owner gives (the steady clock when it
// gives none), so a test with a manual clock moves the timers by advancing
// it and handles what is due with dispatchPending(), without a thread.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvel::messages {

// The timer tick: wParam is the timer's id.
inline constexpr uint32_t kTimerMessage = 0x0113;

struct LoopMessage {
  uint32_t id = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  // A value that travels with the message: it is the message's own copy,
  // so nothing the sender does afterwards can change what the receiver
  // reads.
  std::any payload;
};

class MessageLoop {
 public:
  using Handler = std::function<void(const LoopMessage&)>;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using TimeSource = std::function<TimePoint()>;

  // An empty source reads the steady clock.
  explicit MessageLoop(TimeSource source = {});
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Queues a message; false (and nothing queued) once the loop has ended.
  bool post(LoopMessage message);
  // Starts timer `id`, or restarts it when it runs: the first tick one
  // period from now, then one per period. Ticks that fall due while the
  // loop is busy come as one tick, never as a burst.
  void setTimer(uint32_t id, Duration period);
  // False when no such timer runs.
  bool killTimer(uint32_t id);
  bool hasTimer(uint32_t id) const;
  // The period of a running timer.
  std::optional<Duration> timerPeriod(uint32_t id) const;

  // Ends the loop: run() returns, what is queued is dropped, later posts
  // are refused and the timers stop.
  void quit();
  bool ended() const;

  // Hands every message queued now, then every timer tick due now, to
  // `handler`, on the calling thread. The handler may post, set and kill
  // timers and quit. The number of messages handed over.
  std::size_t dispatchPending(const Handler& handler);

  // Runs the loop on the calling thread until quit() or until `stop` is
  // requested. While timers run, the time source is read again at least
  // every `kClockRecheck`, so a manual clock that a test advances is
  // noticed too.
  void run(std::stop_token stop, const Handler& handler);
  static constexpr std::chrono::milliseconds kClockRecheck{20};

  // Makes a waiting run() look at its queue and clock at once.
  void wake();

  std::size_t queued() const;

 private:
  struct Timer {
    Duration period{};
    TimePoint due{};
  };
  TimePoint now() const;

  TimeSource source_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<LoopMessage> queue_;
  std::map<uint32_t, Timer> timers_;
  uint64_t wakeups_ = 0;
  bool ended_ = false;
};

}  // namespace corvel::messages
