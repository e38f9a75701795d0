/*
 * Serves the simulated phone over a pseudo-terminal and over TCP ports. Each EventLoop runs one
 * thread that polls an eventfd, its listening sockets and its connections. Bytes that are read go
 * through a serial or a socket codec, whose replies are queued with due times and written once
 * due, while datalog connections are fed stream bytes on a timer. PtyPhone runs one loop on the
 * pty master. LanPhone binds six ports and splits them over two loops, one of them only for test
 * commands.
 */
#include "corvel/sim/front_ends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

namespace corvel::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A serial request unfinished this long is dropped (the line went quiet).
constexpr milliseconds kSerialIdle{300};
// A socket frame that could be "Z3R" without data or the start of a "Z3R05"
// frame waits this long for more bytes.
constexpr milliseconds kSocketIdle{40};
// Interval between datalog chunks. The count formula's literal 50 matches it: at 10000 bytes per
// second a tick queues 500 bytes, and below 320 bytes per second it still queues the minimum of
// 16.
constexpr milliseconds kDatalogTick{50};
// Datalog bytes are not produced while this much is still unsent.
constexpr std::size_t kDatalogBacklog = 256 * 1024;

// Reads errno, so it must be built right after the failing call, before anything else can
// overwrite it.
std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw systemError("fcntl(O_NONBLOCK)");
}

// One queued output: bytes to write once due has passed, or, with closeAfter, a marker that ends
// the connection at that point in the queue.
struct Scheduled {
  Clock::time_point due;
  Bytes bytes;
  bool closeAfter = false;
};

enum class Role { Serial, TestCommand, Modem, McuLog, DspLog, Flash };

// ownsFd false, as for the pty master, means that EOF and errors never mark the connection dead
// and the loop never closes it. written counts how much of writing is already sent. lastScheduled
// is the due time of the last queued piece, so a new reply lines up after earlier delays.
struct Connection {
  int fd = -1;
  bool ownsFd = true;
  bool isSocket = false;
  Role role = Role::Serial;
  std::unique_ptr<SerialCodec> serial;
  std::unique_ptr<SocketCodec> socket;
  std::deque<Scheduled> queue;
  Bytes writing;
  std::size_t written = 0;
  bool closing = false;  // close once everything due is written
  bool dead = false;
  Clock::time_point lastInput = Clock::now();
  // The input whose quiet time the socket codec was last told of: half a
  // frame that stays after that waits for more bytes, not for a timer.
  Clock::time_point idleTold = Clock::time_point::min();
  Clock::time_point nextDatalog = Clock::now();
  Clock::time_point lastScheduled = Clock::now();

  // Counts the unsent rest of the current write plus every queued piece, including those not yet
  // due.
  std::size_t backlog() const {
    std::size_t total = writing.size() - written;
    for (const auto& s : queue) total += s.bytes.size();
    return total;
  }
};

struct Listener {
  int fd = -1;
  Role role = Role::TestCommand;
  std::uint16_t port = 0;
};

// One thread serving listeners and connections with poll(2); every wait
// ends when the stop token fires (through the event descriptor).
class EventLoop {
 public:
  EventLoop(PhoneModel& phone, SocketFraming framing, std::size_t datalogRate)
      : phone_(phone), framing_(framing), datalogRate_(datalogRate) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) throw systemError("eventfd");
  }
  // Stopping first ends the thread before the descriptors it polls are closed.
  ~EventLoop() {
    stop();
    for (auto& c : connections_)
      if (c.ownsFd && c.fd >= 0) ::close(c.fd);
    for (auto& l : listeners_) ::close(l.fd);
    ::close(wake_);
  }

  void addListener(Listener l) { listeners_.push_back(l); }
  void addConnection(int fd, Role role, bool ownsFd) {
    connections_.push_back(make(fd, role, ownsFd));
  }

  void start() {
    // The jthread hands run its own stop token, which stop() later triggers.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  void stop() {
    // A call before start, or a second call, returns at once.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  // isSocket picks send or write in writeSome. Serial and Modem get the serial codec and
  // TestCommand gets the socket codec, while McuLog, DspLog and Flash get neither, so their input
  // is discarded.
  Connection make(int fd, Role role, bool ownsFd) {
    Connection c;
    c.fd = fd;
    c.role = role;
    c.ownsFd = ownsFd;
    struct stat st {};
    c.isSocket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    if (role == Role::Serial || role == Role::Modem)
      c.serial = std::make_unique<SerialCodec>(phone_);
    if (role == Role::TestCommand) c.socket = std::make_unique<SocketCodec>(phone_, framing_);
    return c;
  }

  // Each piece's delay adds to the previous due time, starting from the later of now and the last
  // scheduled time, so a reply never overtakes an earlier one. Example: with pieces delayed 100
  // and 20 ms, the due times are now+100 and now+120, and a close marker also falls at now+120,
  // after them.
  void schedule(Connection& c, Replies replies) {
    auto when = std::max(Clock::now(), c.lastScheduled);
    for (auto& piece : replies.pieces) {
      when += piece.delay;
      c.queue.push_back(Scheduled{when, std::move(piece.bytes), false});
    }
    if (replies.closeConnection) c.queue.push_back(Scheduled{when, {}, true});
    c.lastScheduled = when;
  }

  // Reads until the descriptor would block, the peer closes or a read comes back short.
  void onReadable(Connection& c) {
    std::uint8_t buffer[4096];
    while (true) {
      const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
      if (got > 0) {
        const ByteView bytes(buffer, static_cast<std::size_t>(got));
        c.lastInput = Clock::now();
        if (c.serial) schedule(c, c.serial->feed(bytes));
        if (c.socket) schedule(c, c.socket->feed(bytes));
        // Datalog and flash input is dropped. A short read took all there
        // was: what comes later wakes the next poll.
        if (static_cast<std::size_t>(got) < sizeof buffer) return;
        continue;
      }
      if (got == 0) {
        if (c.ownsFd) c.dead = true;  // the peer closed
        return;
      }
      if (errno == EINTR) continue;
      // A pty master that is not owned survives EOF and errors, so the line stays up between
      // clients.
      if (errno != EAGAIN && errno != EWOULDBLOCK && c.ownsFd) c.dead = true;
      return;
    }
  }

  // Writes due pieces in order until the descriptor would block. A close marker is only reached
  // once the current write is finished, so every earlier piece is fully sent before the connection
  // ends.
  void pump(Connection& c, Clock::time_point now) {
    while (true) {
      if (c.written == c.writing.size()) {
        c.writing.clear();
        c.written = 0;
        if (c.queue.empty() || c.queue.front().due > now) return;
        Scheduled next = std::move(c.queue.front());
        c.queue.pop_front();
        if (next.closeAfter) {
          c.dead = true;
          return;
        }
        c.writing = std::move(next.bytes);
        // An empty piece has nothing to send, so the loop takes the next due one.
        if (c.writing.empty()) continue;
      }
      const long put =
          writeSome(c.fd, c.isSocket, c.writing.data() + c.written, c.writing.size() - c.written);
      if (put > 0) {
        c.written += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      // The rest stays in writing, and run then asks poll for POLLOUT.
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (c.ownsFd) c.dead = true;
      return;
    }
  }

  // A socket codec holding input it has not been told is quiet yet.
  static bool socketIdleDue(const Connection& c) {
    // Once idle has been reported, idleTold equals lastInput, so the same half frame is not
    // reported again until new bytes arrive.
    return c.socket && c.socket->pending() && c.idleTold != c.lastInput;
  }

  void timers(Connection& c, Clock::time_point now) {
    if (c.serial && c.serial->pending() && now - c.lastInput >= kSerialIdle) c.serial->idle();
    if (socketIdleDue(c) && now - c.lastInput >= kSocketIdle) {
      c.idleTold = c.lastInput;
      schedule(c, c.socket->idle());
    }
    // nextDatalog counts from now rather than from the old deadline, so a late tick does not cause
    // a burst. A tick still passes, producing nothing, while the backlog is at 256 KiB or the
    // phone is not answering.
    if ((c.role == Role::McuLog || c.role == Role::DspLog) && now >= c.nextDatalog) {
      c.nextDatalog = now + kDatalogTick;
      if (c.backlog() < kDatalogBacklog && phone_.answering()) {
        const std::size_t count = std::max<std::size_t>(16, datalogRate_ * 50 / 1000);
        auto& stream =
            phone_.datalog(c.role == Role::McuLog ? DatalogChannel::Mcu : DatalogChannel::Dsp);
        // Due now, so the pump call that follows can start writing it at once.
        c.queue.push_back(Scheduled{now, stream.next(count), false});
      }
    }
  }

  // The earliest time this connection needs attention, capped at one second. A queued piece only
  // counts while nothing is being written, because a partial write waits for POLLOUT instead.
  Clock::time_point nextDeadline(const Connection& c, Clock::time_point now) const {
    auto next = now + std::chrono::seconds(1);
    if (!c.queue.empty() && c.writing.empty()) next = std::min(next, c.queue.front().due);
    if (c.serial && c.serial->pending()) next = std::min(next, c.lastInput + kSerialIdle);
    if (socketIdleDue(c)) next = std::min(next, c.lastInput + kSocketIdle);
    if (c.role == Role::McuLog || c.role == Role::DspLog) next = std::min(next, c.nextDatalog);
    return next;
  }

  void run(std::stop_token stop) {
    // The eventfd write makes a blocked poll return as soon as a stop is requested.
    std::stop_callback wakeOnStop(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
    });
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      auto deadline = now + std::chrono::seconds(1);
      fds.clear();
      // Slot 0 is the wake descriptor, then the listeners, then the connections in list order. The
      // indexing below depends on this order.
      fds.push_back(pollfd{wake_, POLLIN, 0});
      for (const auto& l : listeners_) fds.push_back(pollfd{l.fd, POLLIN, 0});
      for (const auto& c : connections_) {
        short events = POLLIN;
        if (c.written < c.writing.size()) events |= POLLOUT;
        fds.push_back(pollfd{c.fd, events, 0});
        deadline = std::min(deadline, nextDeadline(c, now));
      }
      const auto wait = std::chrono::duration_cast<milliseconds>(deadline - now).count();
      // The +1 rounds up, so that poll does not wake just before the deadline: 12.7 ms truncates
      // to 12 and waits 13.
      const int timeout = static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000));
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      // On EINTR the revents stay zero as set above, so only timers and pumping run this round.
      if (ready < 0 && errno != EINTR) break;
      if (stop.stop_requested()) break;

      std::size_t index = 1;
      for (const auto& l : listeners_) {
        // Accepted connections are appended without a slot in fds, and the fd check below skips
        // them until the next round.
        if (fds[index++].revents & POLLIN) accept(l);
      }
      now = Clock::now();
      for (auto& c : connections_) {
        if (index < fds.size() && fds[index].fd == c.fd) {
          const short revents = fds[index++].revents;
          // POLLHUP and POLLERR also go through read, whose 0 or error result marks an owned
          // connection dead.
          if (revents & (POLLIN | POLLHUP | POLLERR)) onReadable(c);
        }
        if (c.dead) continue;
        // A reply scheduled by the read just made is due now: read the clock
        // after it, or the reply would wait for the next poll.
        now = Clock::now();
        timers(c, now);
        pump(c, now);
      }
      // Dead connections are removed only after the pass, so nothing is erased while the list is
      // iterated.
      connections_.remove_if([](const Connection& c) {
        if (!c.dead) return false;
        if (c.ownsFd) ::close(c.fd);
        return true;
      });
    }
  }

  void accept(const Listener& l) {
    while (true) {
      // Takes every pending connection and stops at the first failure, EAGAIN included.
      const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Replies go out as they are made, as the phone's own stack sends them.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connections_.push_back(make(fd, l.role, true));
    }
  }

  PhoneModel& phone_;
  SocketFraming framing_;
  std::size_t datalogRate_;
  int wake_ = -1;
  std::vector<Listener> listeners_;
  std::list<Connection> connections_;
  std::jthread thread_;
};

}  // namespace

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Non-sockets such as
// the pty master use write.
long writeSome(int fd, bool socket, const std::uint8_t* data, std::size_t n) {
  return socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
}

// ---------------------------------------------------------------------------

struct PtyPhone::Impl {
  int master = -1;
  int slave = -1;
  std::string path;
  std::unique_ptr<EventLoop> loop;

  ~Impl() {
    // The loop goes first, so its thread has stopped before the descriptors close.
    loop.reset();
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

PtyPhone::PtyPhone(PhoneModel& phone) : impl_(std::make_unique<Impl>()) {
  impl_->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (impl_->master < 0) throw systemError("posix_openpt");
  if (::grantpt(impl_->master) != 0 || ::unlockpt(impl_->master) != 0)
    throw systemError("grantpt/unlockpt");
  char name[256] = {};
  if (::ptsname_r(impl_->master, name, sizeof name) != 0) throw systemError("ptsname_r");
  impl_->path = name;
  // The phone keeps the terminal open itself, so that the line stays up
  // while no client has it open.
  impl_->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (impl_->slave < 0) throw systemError("open " + impl_->path);
  termios tio{};
  if (::tcgetattr(impl_->slave, &tio) != 0) throw systemError("tcgetattr");
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(impl_->slave, TCSANOW, &tio) != 0) throw systemError("tcsetattr");
  setNonBlocking(impl_->master);
  impl_->loop = std::make_unique<EventLoop>(phone, SocketFraming::Auto, 0);
  // The master is owned by Impl and is passed with ownsFd false, so the loop neither closes it nor
  // drops it on EOF.
  impl_->loop->addConnection(impl_->master, Role::Serial, false);
  impl_->loop->start();
}

PtyPhone::~PtyPhone() = default;

const std::string& PtyPhone::devicePath() const { return impl_->path; }

void PtyPhone::stop() {
  if (impl_->loop) impl_->loop->stop();
}

// ---------------------------------------------------------------------------

struct LanPhone::Impl {
  LanPorts bound;
  // Test commands have a thread of their own, so that a reply never waits
  // behind the datalog streams or the other ports.
  std::unique_ptr<EventLoop> commands;
  std::unique_ptr<EventLoop> others;
};

LanPhone::LanPhone(PhoneModel& phone, Options options) : impl_(std::make_unique<Impl>()) {
  in_addr address{};
  if (::inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not an IPv4 address: " + options.address);
  }
  impl_->commands =
      std::make_unique<EventLoop>(phone, options.framing, options.datalogBytesPerSecond);
  impl_->others =
      std::make_unique<EventLoop>(phone, options.framing, options.datalogBytesPerSecond);
  // Port 0 lets the kernel choose, and getsockname reports the port actually bound, which is what
  // boundPorts returns. Only the test-command listener goes to the commands loop.
  auto listen = [&](std::uint16_t port, Role role) -> std::uint16_t {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw systemError("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
      const auto error = systemError("bind " + options.address + ":" + std::to_string(port));
      ::close(fd);
      // The descriptor is closed before the throw, and the error is built first so that close
      // cannot change its errno.
      throw error;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const auto bound = ntohs(sa.sin_port);
    (role == Role::TestCommand ? impl_->commands : impl_->others)
        ->addListener(Listener{fd, role, bound});
    return bound;
  };
  impl_->bound.testCommand = listen(options.ports.testCommand, Role::TestCommand);
  impl_->bound.modem = listen(options.ports.modem, Role::Modem);
  impl_->bound.mcuLog = listen(options.ports.mcuLog, Role::McuLog);
  impl_->bound.dspLog = listen(options.ports.dspLog, Role::DspLog);
  impl_->bound.apFlash = listen(options.ports.apFlash, Role::Flash);
  impl_->bound.bpFlash = listen(options.ports.bpFlash, Role::Flash);
  // Both loops start only after every listener is added, because listeners_ is read by the loop
  // thread without a lock.
  impl_->commands->start();
  impl_->others->start();
}

LanPhone::~LanPhone() = default;

LanPorts LanPhone::boundPorts() const { return impl_->bound; }

void LanPhone::stop() {
  // Stopping ends both threads, while the listening descriptors stay open until the loops are
  // destroyed.
  if (impl_->commands) impl_->commands->stop();
  if (impl_->others) impl_->others->stop();
}

}  // namespace corvel::sim
