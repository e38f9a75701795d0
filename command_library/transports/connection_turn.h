// One command in flight per connection. The link library, the transport
// adapter and the sequencer are one per process, while the command library
// keeps its state per thread: scripts on several threads reach the same
// phone through them, and a command's send and its receive are two calls.
// Two commands in flight on one connection take each other's replies, so a
// command holds the connection's turn from just before its send until its
// reply has been judged (a check may clear the connection's input), and a
// second command on it waits for its turn.
//
// A connection is:
//  - on the link library, the interface the command goes to: the device
//    type the send picks (test command, modem, network test command) and
//    the device number that picks among phones;
//  - the transport adapter, or the sequencer: the library's one connection;
//  - the serial line: none. Each thread has its own serial control, and a
//    port is opened by one control at a time (a second open of the same
//    port fails), so no two commands share a line.
#pragma once

#include <string_view>

#include "state/global_module_vars.h"

namespace talvix {

class ConnectionGate;

// Marks the calling thread as running a command for as long as it lives. A
// command started on the same thread while one runs (from a window event
// that a wait of the running command let through) would send on the
// connection that command holds and change the state its reply is judged
// by: it is told so and stops at once, having touched nothing.
class CommandOnThread {
 public:
  CommandOnThread();
  ~CommandOnThread();
  CommandOnThread(const CommandOnThread&) = delete;
  CommandOnThread& operator=(const CommandOnThread&) = delete;

  // Whether another command of this thread was already running.
  bool reentered() const { return reentered_; }

 private:
  bool reentered_;
};

class ConnectionTurn {
 public:
  // Waits for the turn on the connection that a command of `family` ("Z3R"
  // or "QC") sending `frame` goes to by the state's transport, for at most
  // the state's command time-out. Takes no turn, at once, where the command
  // goes to no shared connection.
  ConnectionTurn(const GlobalModuleVars& state, std::string_view family, std::string_view frame);
  // Passes the turn on to the next command waiting for it.
  ~ConnectionTurn();
  ConnectionTurn(const ConnectionTurn&) = delete;
  ConnectionTurn& operator=(const ConnectionTurn&) = delete;

  // False when the turn did not come within the time-out: the command must
  // send nothing.
  bool taken() const { return taken_; }
  // Seconds spent waiting for the turn, which count against the command's
  // time-out.
  double waited() const { return waited_; }

 private:
  ConnectionGate* gate_ = nullptr;
  bool taken_ = true;
  double waited_ = 0.0;
};

}  // namespace talvix
