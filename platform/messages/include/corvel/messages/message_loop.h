// A loop thread's message queue and timers: what a hidden window gives the
// thread that owns it. Messages are posted from any thread and handled one
// at a time, in order, by the thread that runs the loop; timers tick on the
// same thread after the messages that are waiting.
//
// The owner chooses the type of its messages; a timer's tick reaches the
// same handler as a TimerTick, so the message type is one the tick converts
// to (a std::variant with TimerTick among its kinds, for instance).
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
#include <type_traits>
#include <utility>

namespace corvel::messages {

// A timer's tick: the id the timer was set with.
struct TimerTick {
  uint32_t id = 0;
  friend bool operator==(const TimerTick&, const TimerTick&) = default;
};

// The queue, the timers and the waits, whatever the messages are. Each
// message waits in the queue as its own copy, so nothing the sender does
// afterwards can change what the receiver reads.
class LoopCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using TimeSource = std::function<TimePoint()>;

  // An empty source reads the steady clock.
  explicit LoopCore(TimeSource source = {});
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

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

  // While timers run, run() reads the time source again at least this
  // often, so a manual clock that a test advances is noticed too.
  static constexpr std::chrono::milliseconds kClockRecheck{20};

  // Makes a waiting run() look at its queue and clock at once.
  void wake();

  std::size_t queued() const;

 protected:
  using MessageSink = std::function<void(std::any&)>;
  using TickSink = std::function<void(TimerTick)>;

  bool postAny(std::any message);
  std::size_t dispatchAny(const MessageSink& onMessage, const TickSink& onTick);
  void runAny(std::stop_token stop, const MessageSink& onMessage, const TickSink& onTick);

 private:
  struct Timer {
    Duration period{};
    TimePoint due{};
  };
  TimePoint now() const;

  TimeSource source_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::any> queue_;
  std::map<uint32_t, Timer> timers_;
  uint64_t wakeups_ = 0;
  bool ended_ = false;
};

template <typename Message>
class MessageLoop : public LoopCore {
  static_assert(std::is_constructible_v<Message, TimerTick>,
                "a loop's message type takes its timer ticks");
  static_assert(std::is_copy_constructible_v<Message>, "messages wait as copies");

 public:
  using Handler = std::function<void(const Message&)>;

  using LoopCore::LoopCore;

  // Queues a message; false (and nothing queued) once the loop has ended.
  bool post(Message message) { return postAny(std::any(std::move(message))); }

  // Hands every message queued now, then every timer tick due now, to
  // `handler`, on the calling thread. The handler may post, set and kill
  // timers and quit. The number of messages handed over.
  std::size_t dispatchPending(const Handler& handler) {
    return dispatchAny(Deliver(handler), Tick(handler));
  }

  // Runs the loop on the calling thread until quit() or until `stop` is
  // requested.
  void run(std::stop_token stop, const Handler& handler) {
    runAny(std::move(stop), Deliver(handler), Tick(handler));
  }

 private:
  static MessageSink Deliver(const Handler& handler) {
    return [&handler](std::any& message) { handler(std::any_cast<const Message&>(message)); };
  }
  static TickSink Tick(const Handler& handler) {
    return [&handler](TimerTick tick) { handler(Message(tick)); };
  }
};

}  // namespace corvel::messages
