// The relay server: one local TCP client at a time receives the MCU datalog
// chunks as raw bytes. The server listens on the loopback address only.
//
// The listening socket is made by the start itself and kept until the stop,
// so the start knows whether the relay can run and the port is never let go
// while it does. A client is served until it leaves, the stop, or it takes
// no byte of a chunk for kClientTakeDeadline; then the next one is taken at
// once. Each wait is one poll() on the client (or the listening socket),
// the chunk signal and the stop signal together: a client that leaves is
// let go the moment it does, whether or not a chunk is on its way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/link_settings.h"
#include "datalog/datalogger.h"
#include "device/stream_links.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"
#include "usb_lan/tcp_connection.h"

namespace zenlo {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// After a failed accept (no descriptors left, say) the accept is tried
// again after this pause.
constexpr milliseconds kAcceptRetryPause{2000};
// A client that takes no byte of a chunk for this long is let go, so that
// one that connects and never reads cannot keep the stream from the next.
constexpr milliseconds kClientTakeDeadline{2000};
// What the system holds for a client beyond what it has read: a few chunks.
// A live view needs no more, and a client that stops reading fills it at
// once instead of after megabytes.
constexpr int kClientSendBuffer = 64 * 1024;
// Clients that connect and leave at once wait their turn instead of being
// refused meanwhile; each costs one look when it comes up.
constexpr int kBacklog = SOMAXCONN;

bool Stopping(LinkInstance& link, const std::stop_token& stop) {
  return stop.stop_requested() || link.DataLoggerStop.load() != 0;
}

enum class Woken { Stop, Ready, Chunk, TimedOut, Failed };

// One wait for `events` on `fd` (none when it is negative), for the stop
// signal and, when `chunk` is set, for the chunk signal; `timeout` negative
// waits without a time-out. The stop is told first.
Woken Wait(DatalogState& state, int fd, short events, bool chunk, milliseconds timeout) {
  const bool bounded = timeout.count() >= 0;
  const auto deadline = SteadyClock::now() + (bounded ? timeout : milliseconds(0));
  pollfd fds[3] = {{state.relayStop.Fd(), POLLIN, 0},
                   {fd, events, 0},
                   {chunk ? state.relayChunk.Fd() : -1, POLLIN, 0}};
  for (;;) {
    int wait = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX - 1));
    }
    const int ready = ::poll(fds, 3, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Woken::Failed;
    if (fds[0].revents != 0) return Woken::Stop;
    if (fds[1].revents != 0) return Woken::Ready;
    if (fds[2].revents != 0) return Woken::Chunk;
    if (bounded && SteadyClock::now() >= deadline) return Woken::TimedOut;
  }
}

// The listening socket on 127.0.0.1 and the port of the setting.
class Listener {
 public:
  explicit Listener(int32_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that connections of an earlier start still linger on can be
    // had again; one that another socket listens on cannot.
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd_, kBacklog) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Listening() const { return fd_ >= 0; }
  int Error() const { return error_; }
  int Fd() const { return fd_; }
  int32_t Port() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    return ntohs(at.sin_port);
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// One accepted client. Only sends are made on it; nothing is read from it.
class RelayClient final : public SocketLink {
 public:
  RelayClient(int fd, DatalogState& state) : fd_(fd), state_(state) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer);
  }
  ~RelayClient() override { ::close(fd_); }
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  int Fd() const { return fd_; }
  // The client ended or reset its side (one that is only silent has not).
  bool Gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The whole chunk within kClientTakeDeadline, or a failure: the client
  // takes nothing, it left, or the stop came.
  int32_t Send(std::span<const uint8_t> data) override {
    const auto deadline = SteadyClock::now() + kClientTakeDeadline;
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t put =
          ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        sent += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return sent == 0 ? TcpConnection::kSendFailed : TcpConnection::kSendResult;
      }
      const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return TcpConnection::kSendWait;
      switch (Wait(state_, fd_, POLLOUT, false, left)) {
        case Woken::Ready:
          break;
        case Woken::Stop:
          return TcpConnection::kEnded;
        case Woken::Chunk:
        case Woken::TimedOut:
          return TcpConnection::kSendWait;
        case Woken::Failed:
          return TcpConnection::kSendFailed;
      }
    }
    return TcpConnection::kOk;
  }
  int32_t ReceiveExact(std::span<uint8_t> /*into*/) override {
    return TcpConnection::kReceiveFailed;
  }
  void SetReceiveTimeout(milliseconds /*timeout*/) override {}
  int32_t Reopen() override { return TcpConnection::kConnect; }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int32_t PeerPort() const override {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    return ntohs(at.sin_port);
  }

 private:
  const int fd_;
  DatalogState& state_;
};

// Serves one client until it leaves, a send fails or the stop: each chunk
// the datalogger leaves is sent at once.
void Serve(LinkInstance& link, RelayClient& client, const std::stop_token& stop) {
  DatalogState& state = *link.Datalog;
  link.RelayBufEvent.Set();
  for (;;) {
    // Cleared before the look at the chunk: a chunk left after the look
    // raises it again, and the wait below ends at once.
    state.relayChunk.Clear();
    if (Stopping(link, stop) || client.Gone()) break;
    if (link.RelayChunkLength.load() > 0) {
      if (ExchangeRelayChunk(link, &client, nullptr, 0) != 0) break;
      continue;
    }
    if (Wait(state, client.Fd(), POLLRDHUP, true, milliseconds(-1)) == Woken::Failed) break;
  }
  link.RelayBufEvent.Reset();
}

void RelayServerBody(const std::stop_token& stop, LinkInstance& link, const Listener& listener) {
  DatalogState& state = *link.Datalog;
  std::stop_callback onStop(stop, [&state] { state.relayStop.Raise(); });
  while (!Stopping(link, stop)) {
    const int fd = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      state.relayClients.fetch_add(1);
      RelayClient client(fd, state);
      // A client that has left already costs this look and no more.
      if (!client.Gone()) Serve(link, client, stop);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        Wait(state, listener.Fd(), POLLIN, false, milliseconds(-1)) != Woken::Failed) {
      continue;
    }
    // No descriptor or memory left, say: the port stays ours and the
    // accept is tried again after a pause.
    link.RelayBufEvent.Reset();
    Wait(state, -1, 0, false, kAcceptRetryPause);
  }
  link.RelayBufEvent.Reset();
  state.relayBoundPort.store(0);
  link.RelayRunning.store(0);
}

void SayRelayCannotRun(int32_t port, int error) {
  std::fprintf(stderr, "Zenlo: the datalog relay cannot listen on 127.0.0.1 port %d: %s\n",
               static_cast<int>(port), std::strerror(error));
}

}  // namespace

int32_t ExchangeRelayChunk(LinkInstance& link, SocketLink* connection, const uint8_t* bytes,
                           int32_t count) {
  DatalogState& state = *link.Datalog;
  if (!connection) {
    const size_t n =
        std::min<size_t>(static_cast<size_t>(std::max(0, count)), link.RelayBuffer.size());
    {
      std::lock_guard lock(link.RelayLock);
      if (n > 0 && bytes) std::memcpy(link.RelayBuffer.data(), bytes, n);
      link.RelayChunkLength.store(bytes ? static_cast<int32_t>(n) : 0);
    }
    state.relayChunk.Raise();
    return 0;
  }
  std::array<uint8_t, 4096> chunk;
  size_t n = 0;
  {
    std::lock_guard lock(link.RelayLock);
    n = std::min(static_cast<size_t>(std::max(0, link.RelayChunkLength.load())), chunk.size());
    std::memcpy(chunk.data(), link.RelayBuffer.data(), n);
    link.RelayChunkLength.store(0);
  }
  // Sent outside the lock: the datalogger never waits on a slow client.
  if (n == 0) return 0;
  return connection->Send(std::span<const uint8_t>(chunk.data(), n));
}

int32_t RelayBoundPort(LinkInstance& link) { return link.Datalog->relayBoundPort.load(); }

bool RelayClientConnected(LinkInstance& link) { return link.RelayBufEvent.IsSet(); }

int32_t StartRelayServerThread(LinkInstance& link) {
  DatalogState& state = *link.Datalog;
  const int32_t port = RelayPortSetting();
  link.RelayPort.store(port);
  if (!state.relayChunk.Usable() || !state.relayStop.Usable()) {
    std::fputs("Zenlo: the datalog relay cannot start: the system gave it no event descriptor\n",
               stderr);
    return rc::RelayThreadFailed;
  }
  // What an earlier start raised is over.
  state.relayChunk.Clear();
  state.relayStop.Clear();
  auto listener = std::make_unique<Listener>(port);
  if (!listener->Listening()) {
    SayRelayCannotRun(port, listener->Error());
    return rc::RelayThreadFailed;
  }
  state.relayBoundPort.store(listener->Port());
  link.RelayRunning.store(1);
  try {
    link.RelayThread =
        std::jthread([&link, listening = std::move(listener)](const std::stop_token& stop) {
          RelayServerBody(stop, link, *listening);
        });
  } catch (...) {
    state.relayBoundPort.store(0);
    link.RelayRunning.store(0);
    return rc::RelayThreadFailed;
  }
  return rc::Ok;
}

void ReleaseRelayServer(LinkInstance& link) { link.Datalog->relayStop.Raise(); }

}  // namespace zenlo
