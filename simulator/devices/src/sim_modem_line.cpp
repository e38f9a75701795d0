/*
 * Serves a simulated phone's USB modem over a pseudo-terminal. The constructor opens the master
 * and slave ends, sets the slave to raw mode at 115200 baud and starts a thread. Its run loop
 * polls the master and an eventfd and hands the bytes it reads to take. take answers AT+MODE=8
 * itself and passes everything else through the phone's SerialCodec, writing the replies back to
 * the master. hangUp and the destructor stop the thread with a stop request plus an eventfd write,
 * and close descriptors only after the join.
 */
#include "sim_modem_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "corvel/sim/codecs.h"
#include "corvel/text/ascii.h"

namespace corvel::sim {

namespace {

std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

bool startsAt(const Bytes& bytes) {
  // An index beyond the buffer counts as a match, so a lone A or a already looks like an AT line
  // and is held until more arrives; adding 32 gives the lowercase letter.
  auto is = [&](std::size_t i, char upper) {
    return i >= bytes.size() || bytes[i] == static_cast<uint8_t>(upper) ||
           bytes[i] == static_cast<uint8_t>(upper + 32);
  };
  return !bytes.empty() && is(0, 'A') && is(1, 'T');
}

constexpr auto kQuietAfter = std::chrono::milliseconds(500);

}  // namespace

struct SimModemLine::Impl {
  Impl(PhoneModel& p, std::function<void()> s) : phone(p), codec(p), onModeSwitch(std::move(s)) {}

  ~Impl() {
    // The thread is stopped and joined before any descriptor closes, so run never polls or reads a
    // closed one.
    thread.request_stop();
    wake();
    if (thread.joinable()) thread.join();
    closeMaster();
    if (slave >= 0) ::close(slave);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  void closeMaster() {
    std::lock_guard lock(masterMutex);
    if (master >= 0) ::close(master);
    master = -1;
  }

  void send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The master is non-blocking: on EAGAIN the write waits up to 100 ms for room, and after a
      // timeout or a real error the remaining bytes are dropped.
      const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd out{master, POLLOUT, 0};
      if (::poll(&out, 1, 100) <= 0) return;
    }
  }

  // Each piece after its delay; a stop cuts the wait short and drops the
  // rest.
  void send(const Replies& replies) {
    for (const auto& piece : replies.pieces) {
      if (piece.delay.count() > 0) {
        pollfd stopper{wakeFd, POLLIN, 0};
        // The wait is on the eventfd, so hangUp or the destructor ends it at once; any result but
        // a timeout ends the sending.
        if (::poll(&stopper, 1, static_cast<int>(piece.delay.count())) != 0) return;
      }
      send(piece.bytes);
    }
  }

  // Takes what came from the computer: AT command lines are looked at here
  // so that the mode switch can be seen; everything else goes to the
  // phone's serial codec.
  void take(Bytes bytes) {
    // dropLf covers a CR LF split across reads: when a line ends on the last byte of one read, a
    // LF at the start of the next read is discarded.
    if (dropLf && !bytes.empty() && bytes.front() == '\n') bytes.erase(bytes.begin());
    dropLf = false;
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    while (!pending.empty()) {
      // Once the codec is mid-frame, or the buffered bytes don't start with AT, the whole buffer
      // goes to the codec in one call.
      if (codec.pending() || !startsAt(pending)) {
        send(codec.feed(pending));
        pending.clear();
        return;
      }
      auto cr = std::find(pending.begin(), pending.end(), uint8_t{'\r'});
      if (cr == pending.end()) return;  // the rest of the line is still to come
      std::string line(pending.begin(), cr);
      pending.erase(pending.begin(), cr + 1);
      if (!pending.empty() && pending.front() == '\n') {
        pending.erase(pending.begin());
      } else if (pending.empty()) {
        dropLf = true;
      }
      if (text::equalsCaseless(line, "AT+MODE=8")) {
        // While the phone is not answering, the switch line gets no reply at all. Otherwise the
        // echoed line and OK are written before onModeSwitch runs.
        if (!phone.answering()) continue;
        const std::string reply = line + "\r\r\nOK\r\n";
        send(Bytes(reply.begin(), reply.end()));
        if (onModeSwitch) onModeSwitch();
        continue;
      }
      // Other AT lines go to the codec one at a time, with the CR that was cut off above put back.
      line += '\r';
      send(codec.feed(Bytes(line.begin(), line.end())));
    }
  }

  void run(std::stop_token stop) {
    std::vector<uint8_t> buffer(4096);
    auto lastInput = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{master, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // The 100 ms timeout lets the loop check the stop token and the quiet timer even when no
      // byte arrives.
      const int ready = ::poll(fds, 2, 100);
      if (stop.stop_requested()) return;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        // Reading the eventfd resets its counter, so the next poll does not wake again at once.
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &drained, sizeof drained);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t got = ::read(master, buffer.data(), buffer.size());
        if (got > 0) {
          take(Bytes(buffer.begin(), buffer.begin() + got));
          lastInput = std::chrono::steady_clock::now();
          continue;
        }
      }
      // A request left unfinished while the line is quiet is dropped, as a
      // serial phone does.
      if (codec.pending() && std::chrono::steady_clock::now() - lastInput > kQuietAfter) {
        // Half a frame followed by more than 500 ms of silence is thrown away here.
        codec.idle();
      }
    }
  }

  PhoneModel& phone;
  SerialCodec codec;
  std::function<void()> onModeSwitch;
  std::mutex masterMutex;
  int master = -1;
  int slave = -1;
  int wakeFd = -1;
  std::string path;
  Bytes pending;
  bool dropLf = false;
  std::jthread thread;
};

SimModemLine::SimModemLine(PhoneModel& phone, std::function<void()> onModeSwitch)
    : impl_(std::make_unique<Impl>(phone, std::move(onModeSwitch))) {
  Impl& i = *impl_;
  // If any step throws, the Impl is destroyed and closes whatever has been opened so far.
  i.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (i.wakeFd < 0) throw systemError("eventfd");
  i.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (i.master < 0) throw systemError("posix_openpt");
  if (::grantpt(i.master) != 0 || ::unlockpt(i.master) != 0) throw systemError("grantpt/unlockpt");
  char name[256] = {};
  if (::ptsname_r(i.master, name, sizeof name) != 0) throw systemError("ptsname_r");
  i.path = name;
  // The phone keeps the terminal open itself, so the line stays up while
  // the computer has it closed.
  i.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (i.slave < 0) throw systemError("open " + i.path);
  termios tio{};
  if (::tcgetattr(i.slave, &tio) != 0) throw systemError("tcgetattr");
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(i.slave, TCSANOW, &tio) != 0) throw systemError("tcsetattr");
  const int flags = ::fcntl(i.master, F_GETFL);
  if (flags < 0 || ::fcntl(i.master, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw systemError("fcntl");
  }
  // The thread starts last, once every descriptor it uses is set up.
  i.thread = std::jthread([&i](std::stop_token stop) { i.run(stop); });
}

SimModemLine::~SimModemLine() = default;

const std::string& SimModemLine::devicePath() const { return impl_->path; }

void SimModemLine::hangUp() {
  impl_->thread.request_stop();
  impl_->wake();
  // The join is skipped when hangUp runs on the line's own thread, as it can from onModeSwitch,
  // because a thread cannot join itself.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
  impl_->closeMaster();
  // The phone's own end goes too, so nothing holds the line up.
  if (impl_->slave >= 0) {
    ::close(impl_->slave);
    impl_->slave = -1;
  }
}

}  // namespace corvel::sim
