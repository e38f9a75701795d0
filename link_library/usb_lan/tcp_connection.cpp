#include "usb_lan/tcp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return kOk;
  if (errno != EINPROGRESS && errno != EINTR) return kConnect;
  switch (WaitFor(fd, POLLOUT, kConnectTimeout)) {
    case Wait::Ready: {
      int problem = 0;
      socklen_t length = sizeof problem;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) != 0 || problem != 0) {
        return kConnect;
      }
      return kOk;
    }
    case Wait::Ended:
      return kEnded;
    case Wait::TimedOut:
    case Wait::Failed:
      break;
  }
  return kConnect;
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
  return kOk;
}

bool TcpConnection::ListenAccept(std::stop_token stop) {
  const int fd = listenFd_.load();
  if (fd < 0 || ::listen(fd, 5) != 0) return false;
  std::stop_callback onStop(stop, [this] { Close(); });
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

int32_t TcpConnection::Reopen() { return Open(kClient, 0); }

void TcpConnection::SetReceiveTimeout(milliseconds timeout) {
  receiveTimeoutMs_.store(std::max<int64_t>(0, timeout.count()));
}

int32_t TcpConnection::SendBytes(std::span<const uint8_t> data) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  if (data.data() == nullptr) return kMissing;
  if (ended_.load()) return Fail(kEnded);
  const int fd = dataFd_.load();
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t put =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      sent += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (WaitFor(fd, POLLOUT, kSendTimeout)) {
        case Wait::Ready:
          continue;
        case Wait::Ended:
          return Fail(kEnded);
        case Wait::TimedOut:
        case Wait::Failed:
          return Fail(kSendWait);
      }
    }
    // Nothing went out, or the stream broke part way.
    return Fail(sent == 0 ? kSendFailed : kSendResult);
  }
  return kOk;
}

int32_t TcpConnection::Send(std::span<const uint8_t> data) { return SendBytes(data); }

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
  std::memset(receiveBuffer_.get(), 0, kBufferSize);
  lastBuffered_ = 0;
}

void TcpConnection::ClearReceiveBuffer() noexcept {
  if (receiveBuffer_) std::memset(receiveBuffer_.get(), 0, kBufferSize);
}

int32_t TcpConnection::Gather(size_t length) {
  if (ended_.load()) return Fail(kEnded);
  const int fd = dataFd_.load();
  uint8_t* buffer = receiveBuffer_.get();
  size_t got = 0;
  while (got < length) {
    // Read first: a reply that is already there costs no wait.
    const ssize_t n = ::recv(fd, buffer + got, length - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Fail(kPeerClosed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(kReceiveFailed);
    switch (WaitFor(fd, POLLIN, milliseconds(receiveTimeoutMs_.load()))) {
      case Wait::Ready:
        continue;
      case Wait::Ended:
        return Fail(kEnded);
      case Wait::Failed:
        return Fail(kReceiveWait);
      case Wait::TimedOut:
        // Nothing taken: the stream is intact and the caller may wait
        // again. Part of the bytes taken: the stream is out of step.
        return got == 0 ? kReceiveResult : Fail(kReceiveResult);
    }
  }
  return kOk;
}

int32_t TcpConnection::ReceiveExact(std::span<uint8_t> into) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  if (into.empty()) return kOk;
  if (into.data() == nullptr || !receiveBuffer_) return kMissing;
  if (into.size() > kBufferSize) return kTooLong;
  const int32_t result = Gather(into.size());
  if (result != kOk) return result;
  std::memcpy(into.data(), receiveBuffer_.get(), into.size());
  return kOk;
}

int32_t TcpConnection::Receive(int32_t length) {
  if (const int32_t error = error_.load(); error != kOk) return error;
  if (length <= 0) return kOk;
  if (!receiveBuffer_) return kMissing;
  if (length > static_cast<int32_t>(kBufferSize)) return kTooLong;
  return Gather(static_cast<size_t>(length));
}

}  // namespace zenlo
