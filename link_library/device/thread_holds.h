// What a thread that sends test commands holds between them: the device
// layer it last used and the device handle of the slot it last took. They
// are held strongly, so that a command takes and drops no reference of its
// own; and they are let go whenever a layer stops or a slot table changes
// (ReleaseThreadHolds): at once by a thread outside a command, and at the
// command's end by a thread inside one. So nothing is kept alive longer
// than by the command that was using it, as with references taken per
// command.
//
// Threading: a ThreadHolds belongs to one thread, which alone reads and
// writes its holds between Enter and Leave. ReleaseThreadHolds may run on
// any thread at any time; it lets go of the holds of a thread outside a
// command under that thread's lock, which the thread itself takes only
// when it finds that it was asked to let go. Entering and leaving take no
// lock and, where the kernel offers the process-wide barrier, no locked
// instruction (corvel/threads/asymmetric_fence.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "corvel/devices/backend.h"

namespace zenlo {

class SUI;

class ThreadHolds {
 public:
  ThreadHolds();
  ~ThreadHolds();
  ThreadHolds(const ThreadHolds&) = delete;
  ThreadHolds& operator=(const ThreadHolds&) = delete;

  // Bracket a command's use of the holds; Enter first lets go of them when
  // the thread was asked to while outside a command.
  void Enter();
  void Leave();

  // Read and written by the owning thread between Enter and Leave only.
  std::shared_ptr<SUI> layer;
  std::shared_ptr<corvel::devices::DeviceHandle> handle;

 private:
  friend void ReleaseThreadHolds();
  struct Taken {
    std::shared_ptr<SUI> layer;
    std::shared_ptr<corvel::devices::DeviceHandle> handle;
  };
  // Under mutex_: the holds, when the thread was asked to let go, and the
  // asking answered; nothing otherwise.
  Taken TakeIfAskedLocked();
  // Lets go of the holds if asked to; destroys them outside the lock.
  void LetGoIfAsked();

  std::atomic<int32_t> busy_{0};
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
};

// While a command runs on the thread's holds.
class InCommand {
 public:
  explicit InCommand(ThreadHolds& holds) : holds_(holds) { holds_.Enter(); }
  ~InCommand() { holds_.Leave(); }
  InCommand(const InCommand&) = delete;
  InCommand& operator=(const InCommand&) = delete;

 private:
  ThreadHolds& holds_;
};

// Every thread lets go of its holds: now, or when its command ends. Called
// after a slot table changes and when a layer stops; takes no lock of the
// caller's and must be called with none of the table's held.
void ReleaseThreadHolds();

}  // namespace zenlo
