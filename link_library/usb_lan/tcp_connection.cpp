#include "usb_lan/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

namespace zenlo {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

int MakeWakeup() noexcept { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

std::unique_ptr<uint8_t[]> MakeBuffer() noexcept {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[TcpConnection::kBufferSize]);
  if (buffer) std::memset(buffer.get(), 0, TcpConnection::kBufferSize);
  return buffer;
}

std::string CutText(const char* text) {
  const std::string_view view(text);
  return std::string(view.substr(0, std::min(view.size(), TcpConnection::kMaxIpText)));
}

bool ToAddress(const std::string& ip, int32_t port, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
}

}  // namespace

TcpConnection::TcpConnection()
    : sendBuffer_(MakeBuffer()), receiveBuffer_(MakeBuffer()), wakeFd_(MakeWakeup()) {
  if (!sendBuffer_ || !receiveBuffer_) error_.store(kMissing);
  if (wakeFd_ < 0) error_.store(kWakeup);
}

TcpConnection::TcpConnection(const char* ip, const char* localIp, int32_t port,
                             int32_t /*localPortValue*/, int32_t mode, int32_t blocking,
                             std::stop_token stop) {
  if (!ip) {
    error_.store(kMissing);
    return;
  }
  ip_ = CutText(ip);
  port_ = port;
  if (localIp) localIp_ = CutText(localIp);
  wakeFd_ = MakeWakeup();
  Open(mode, blocking, std::move(stop));
}

TcpConnection::~TcpConnection() {
  std::lock_guard lock(mutex_);
  CloseSockets();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int32_t TcpConnection::Fail(int32_t code) noexcept {
  int32_t expected = kOk;
  // The first failure is the one kept.
  error_.compare_exchange_strong(expected, code);
  return code;
}

void TcpConnection::CloseSockets() noexcept {
  for (auto* fd : {&dataFd_, &listenFd_}) {
    const int old = fd->exchange(-1);
    if (old >= 0) ::close(old);
  }
}

void TcpConnection::DrainWakeup() noexcept {
  uint64_t count = 0;
  while (wakeFd_ >= 0 && ::read(wakeFd_, &count, sizeof count) > 0) {
  }
}

bool TcpConnection::IsOpen() const {
  return !ended_.load() && (dataFd_.load() >= 0 || listenFd_.load() >= 0);
}

int32_t TcpConnection::LocalPort() const {
  std::lock_guard lock(mutex_);
  const int fd = listenFd_.load() >= 0 ? listenFd_.load() : dataFd_.load();
  if (fd < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

TcpConnection::Wait TcpConnection::WaitFor(int fd, short events, milliseconds timeout) {
  const bool bounded = timeout.count() >= 0;
  const auto deadline = SteadyClock::now() + (bounded ? timeout : milliseconds(0));
  for (;;) {
    if (ended_.load()) return Wait::Ended;
    int wait = -1;
    if (bounded) {
      // Rounded up, so that a wait never ends before its time.
      const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX - 1));
    }
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents != 0 || ended_.load()) return Wait::Ended;
    if (fds[0].revents != 0) return Wait::Ready;
    if (bounded && SteadyClock::now() >= deadline) return Wait::TimedOut;
  }
}

int32_t TcpConnection::Open(int32_t mode, int32_t blocking, std::stop_token stop) {
  error_.store(kOk);
  mode_ = mode;
  blocking_ = blocking;
  if (!sendBuffer_) sendBuffer_ = MakeBuffer();
  if (!receiveBuffer_) receiveBuffer_ = MakeBuffer();
  if (!sendBuffer_ || !receiveBuffer_) return Fail(kMissing);
  {
    std::lock_guard lock(mutex_);
    CloseSockets();
    if (wakeFd_ < 0) wakeFd_ = MakeWakeup();
    if (wakeFd_ < 0) return Fail(kWakeup);
    DrainWakeup();
    ended_.store(false);
    begin_ = end_ = 0;
  }
  // A stop raised before this point ends the open at once.
  std::stop_callback onStop(stop, [this] { Close(); });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(mode == kServer ? kListenSocket : kClientSocket);
  const int32_t result = mode == kServer ? OpenServer(fd) : OpenClient(fd);
  if (result != kOk) {
    std::lock_guard lock(mutex_);
    CloseSockets();
    return Fail(result);
  }
  return kOk;
}

int32_t TcpConnection::OpenClient(int fd) {
  {
    std::lock_guard lock(mutex_);
    dataFd_.store(fd);
  }
  if (!localIp_.empty()) {
    sockaddr_in local{};
    if (!ToAddress(localIp_, 0, local) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return kBind;
    }
  }
  sockaddr_in peer{};
  if (port_ <= 0 || port_ > 65535 || !ToAddress(ip_, port_, peer)) return kConnect;
  const int on = 1;
  // Commands and replies are small: each goes out as soon as it is sent.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return kConnect;
    switch (WaitFor(fd, POLLOUT, kConnectTimeout)) {
      case Wait::Ready:
        break;
      case Wait::Ended:
        return kEnded;
      case Wait::TimedOut:
      case Wait::Failed:
        return kConnect;
    }
    int problem = 0;
    socklen_t length = sizeof problem;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) != 0 || problem != 0) {
      return kConnect;
    }
  }
  return MakeDataSocket(fd) ? kOk : kConnect;
}

bool TcpConnection::MakeDataSocket(int fd) noexcept {
  // Transfers block in the system call itself, bounded by the socket's
  // time-outs: a reply that is on its way costs one call and no extra
  // wake-up. Close() ends such a call by shutting the socket down.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  const auto send = std::chrono::duration_cast<std::chrono::microseconds>(kSendTimeout).count();
  const timeval sendTimeout{static_cast<time_t>(send / 1000000),
                            static_cast<suseconds_t>(send % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0) {
    return false;
  }
  appliedReceiveTimeoutMs_ = 0;  // a new socket waits without a time-out
  begin_ = end_ = 0;
  receiveTimedOut_.store(false);
  roomFilled_.store(false);
  unanswered_.store(false);
  return true;
}

int32_t TcpConnection::OpenServer(int fd) {
  {
    std::lock_guard lock(mutex_);
    listenFd_.store(fd);
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return kOption;
  // The relay server serves this computer only.
  sockaddr_in address{};
  ToAddress("127.0.0.1", port_, address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return kBind;
  // Clients that come before the first ListenAccept wait in the backlog.
  if (::listen(fd, 5) != 0) return kBind;
  return kOk;
}

bool TcpConnection::ListenAccept(std::stop_token stop) {
  const int fd = listenFd_.load();
  if (fd < 0 || ::listen(fd, 5) != 0) return false;
  std::stop_callback onStop(stop, [this] { Close(); });
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (!MakeDataSocket(client)) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      const int old = dataFd_.exchange(client);
      if (old >= 0) ::close(old);
      return true;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && blocking_ != 0) {
      if (WaitFor(fd, POLLIN, milliseconds(-1)) == Wait::Ready) continue;
      error_.store(ended_.load() ? kEnded : kReceiveWait);
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) error_.store(errno);
    return false;
  }
}

void TcpConnection::Close() {
  std::lock_guard lock(mutex_);
  ended_.store(true);
  // The descriptors stay until the connection is opened again or
  // destroyed: a transfer on another thread may still hold one.
  if (const int fd = dataFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (const int fd = listenFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  }
}

void TcpConnection::EndClient() {
  std::lock_guard lock(mutex_);
  if (const int fd = dataFd_.exchange(-1); fd >= 0) ::close(fd);
  begin_ = end_ = 0;
  if (!ended_.load()) error_.store(kOk);
}

bool TcpConnection::ClientGone() const {
  std::lock_guard lock(mutex_);
  const int fd = dataFd_.load();
  if (fd < 0) return true;
  pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int32_t TcpConnection::Reopen() { return Open(kClient, 0); }

void TcpConnection::SetReceiveTimeout(milliseconds timeout) {
  receiveTimeoutMs_.store(std::max<int64_t>(0, timeout.count()));
}

int32_t TcpConnection::SendBytes(std::span<const uint8_t> data, bool moreFollows) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  if (data.data() == nullptr) return kMissing;
  if (ended_.load()) return Fail(kEnded);
  const int fd = dataFd_.load();
  // Until a receive takes its answer, whatever comes may belong to it.
  unanswered_.store(true);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t put = ::send(fd, data.data() + sent, data.size() - sent,
                               MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
    if (put > 0) {
      sent += static_cast<size_t>(put);
      continue;
    }
    if (ended_.load()) return Fail(kEnded);
    if (put < 0 && errno == EINTR) continue;
    // No room for the send time-out long: the peer takes nothing.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail(kSendWait);
    // Nothing went out, or the stream broke part way.
    return Fail(sent == 0 ? kSendFailed : kSendResult);
  }
  return kOk;
}

int32_t TcpConnection::Send(std::span<const uint8_t> data) { return SendBytes(data); }

int32_t TcpConnection::SendPiece(std::span<const uint8_t> data, bool moreFollows) {
  return SendBytes(data, moreFollows);
}

int32_t TcpConnection::SendBuffered(int32_t length) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  lastBuffered_ = length - 1;
  if (length > static_cast<int32_t>(kBufferSize)) return kTooLong;
  if (!sendBuffer_ || length < 0) return kMissing;
  return SendBytes(std::span<const uint8_t>(sendBuffer_.get(), static_cast<size_t>(length)));
}

std::span<uint8_t> TcpConnection::SendBuffer() noexcept {
  return sendBuffer_ ? std::span<uint8_t>(sendBuffer_.get(), kBufferSize) : std::span<uint8_t>();
}

uint8_t* TcpConnection::ByteAt(size_t index) noexcept {
  uint8_t* buffer = bufferSelector_ == 1 ? sendBuffer_.get() : receiveBuffer_.get();
  if (!buffer) return nullptr;
  return index < kBufferSize ? buffer + index : buffer;
}

void TcpConnection::ClearBuffers() noexcept {
  if (!sendBuffer_ || !receiveBuffer_) return;
  std::memset(sendBuffer_.get(), 0, kBufferSize);
  ClearReceiveBuffer();
  lastBuffered_ = 0;
}

void TcpConnection::ClearReceiveBuffer() noexcept {
  if (!receiveBuffer_) return;
  // Bytes already read ahead are part of the stream and are kept.
  const size_t pending = end_ - begin_;
  if (begin_ > 0) std::memmove(receiveBuffer_.get(), receiveBuffer_.get() + begin_, pending);
  begin_ = 0;
  end_ = pending;
  std::memset(receiveBuffer_.get() + pending, 0, kBufferSize - pending);
}

bool TcpConnection::ApplyReceiveTimeout(int fd, int64_t timeoutMs) noexcept {
  if (timeoutMs == appliedReceiveTimeoutMs_) return true;
  // 0 on the socket means no time-out; a time-out of 0 is a receive that
  // does not wait, made with MSG_DONTWAIT instead.
  const int64_t us = timeoutMs > 0 ? timeoutMs * 1000 : 0;
  const timeval timeout{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
  appliedReceiveTimeoutMs_ = timeoutMs;
  return true;
}

int32_t TcpConnection::Gather(size_t length) {
  if (ended_.load()) return Fail(kEnded);
  uint8_t* buffer = receiveBuffer_.get();
  if (end_ - begin_ >= length) return kOk;
  // What is read ahead moves to the front, so that the rest fits behind it.
  if (begin_ > 0) {
    std::memmove(buffer, buffer + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const int fd = dataFd_.load();
  const int64_t timeoutMs = receiveTimeoutMs_.load();
  const int flags = timeoutMs == 0 ? MSG_DONTWAIT : 0;
  // The time-out bounds the whole receive: bytes that trickle in do not
  // start the wait anew.
  const auto deadline = SteadyClock::now() + milliseconds(std::max<int64_t>(0, timeoutMs));
  while (end_ < length) {
    if (timeoutMs > 0) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return TimedOut();
      if (!ApplyReceiveTimeout(fd, left)) return Fail(ended_.load() ? kEnded : kReceiveWait);
    } else if (timeoutMs < 0 && !ApplyReceiveTimeout(fd, 0)) {
      return Fail(ended_.load() ? kEnded : kReceiveWait);
    }
    // Whatever has come is taken, up to the buffer's end: the rest of a
    // reply usually comes with its header.
    const size_t room = kBufferSize - end_;
    const ssize_t n = ::recv(fd, buffer + end_, room, flags);
    if (n > 0) {
      // A full buffer may have left more in the socket.
      roomFilled_.store(static_cast<size_t>(n) == room);
      end_ += static_cast<size_t>(n);
      continue;
    }
    if (ended_.load()) return Fail(kEnded);
    if (n == 0) return Fail(kPeerClosed);
    if (errno == EINTR) continue;
    // The time-out passed. The bytes taken so far stay for the next
    // receive: nothing of the stream is lost.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TimedOut();
    return Fail(kReceiveFailed);
  }
  return kOk;
}

size_t TcpConnection::BytesWaiting() const {
  size_t waiting = end_ - begin_;
  const int fd = dataFd_.load();
  int held = 0;
  if (fd >= 0 && ::ioctl(fd, FIONREAD, &held) == 0 && held > 0) {
    waiting += static_cast<size_t>(held);
  }
  return waiting;
}

int32_t TcpConnection::TimedOut() noexcept {
  // The answer may still come, after the next command has gone out.
  receiveTimedOut_.store(true);
  return kReceiveResult;
}

void TcpConnection::DiscardWaiting() {
  const bool leftOver = end_ > begin_;
  begin_ = end_ = 0;
  const bool timedOut = receiveTimedOut_.exchange(false);
  const bool unanswered = unanswered_.exchange(false);
  if (!leftOver && !timedOut && !unanswered && !roomFilled_.load() && !unaskedPossible_.load()) {
    // Every byte that came was an answer a receive took in full.
    return;
  }
  roomFilled_.store(false);
  const int fd = dataFd_.load();
  if (fd < 0) return;
  // Bounded, so that a peer that never stops sending cannot keep us here.
  constexpr size_t kMostDropped = 1 << 20;
  std::array<uint8_t, 4096> scratch;
  for (size_t dropped = 0; dropped < kMostDropped;) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nothing more waiting, or the stream ended: the send finds out
    }
  }
}

int32_t TcpConnection::ReceiveExact(std::span<uint8_t> into) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  if (into.empty()) return kOk;
  if (into.data() == nullptr || !receiveBuffer_) return kMissing;
  if (into.size() > kBufferSize) return kTooLong;
  const int32_t result = Gather(into.size());
  if (result != kOk) return result;
  std::memcpy(into.data(), receiveBuffer_.get() + begin_, into.size());
  Consume(into.size());
  unanswered_.store(false);
  return kOk;
}

void TcpConnection::Consume(size_t length) noexcept {
  begin_ += length;
  if (begin_ >= end_) begin_ = end_ = 0;
}

int32_t TcpConnection::Receive(int32_t length) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  if (length <= 0) return kOk;
  if (!receiveBuffer_) return kMissing;
  if (length > static_cast<int32_t>(kBufferSize)) return kTooLong;
  const int32_t result = Gather(static_cast<size_t>(length));
  if (result != kOk) return result;
  // The bytes are taken from the stream and stay at the buffer's start.
  if (begin_ > 0) {
    std::memmove(receiveBuffer_.get(), receiveBuffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  Consume(static_cast<size_t>(length));
  unanswered_.store(false);
  return kOk;
}

}  // namespace zenlo
