// The baseline of the socket benchmarks: a plain loopback TCP exchange in
// which a peer thread answers each request of a fixed size with a reply of
// a fixed size, Nagle off on both ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Microseconds of one call of `round`.
template <typename Round>
double timeOnce(Round& round) {
  const auto start = std::chrono::steady_clock::now();
  round();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline bool readExactly(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, from, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    from += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The raw exchange: the request bytes to a loopback peer that answers each
// with the reply bytes.
class LoopbackPingPong {
 public:
  LoopbackPingPong(const std::string& address, std::size_t request, std::size_t reply)
      : request_(request, '\x3C'), reply_(reply, '\x5A'), answer_(reply) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0) {
      throw std::runtime_error("cannot listen on " + address);
    }
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot connect");
    }
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int on = 1;
    for (int fd : {client_, server_}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    peer_ = std::jthread([this] {
      std::vector<char> got(request_.size());
      while (readExactly(server_, got.data(), got.size()) &&
             writeAll(server_, reply_.data(), reply_.size())) {
      }
    });
  }
  ~LoopbackPingPong() {
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(server_, SHUT_RDWR);
    peer_.join();
    ::close(client_);
    ::close(server_);
  }
  LoopbackPingPong(const LoopbackPingPong&) = delete;
  LoopbackPingPong& operator=(const LoopbackPingPong&) = delete;

  void operator()() {
    if (!writeAll(client_, request_.data(), request_.size()) ||
        !readExactly(client_, answer_.data(), answer_.size())) {
      throw std::runtime_error("the raw exchange broke");
    }
  }

 private:
  std::string request_;
  std::string reply_;
  std::vector<char> answer_;
  int client_ = -1;
  int server_ = -1;
  std::jthread peer_;
};

// The bytes of a hex text (a frame as the command library reports it sent).
template <typename Byte = char>
std::vector<Byte> bytesOfHex(const std::string& hex, std::size_t from = 0) {
  std::vector<Byte> bytes;
  for (std::size_t i = from; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<Byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A raw client of the simulated phone's test-command port: the same frame's
// bytes out, the reply's bytes back, without our libraries, so that the
// phone's own work falls on the baseline as on the figure beside it.
class RawPhoneClient {
 public:
  RawPhoneClient(const std::string& address, std::uint16_t port, std::vector<char> frame,
                 std::size_t reply)
      : frame_(std::move(frame)), answer_(reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot reach the phone");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~RawPhoneClient() { ::close(fd_); }
  RawPhoneClient(const RawPhoneClient&) = delete;
  RawPhoneClient& operator=(const RawPhoneClient&) = delete;

  void operator()() { exchange(frame_.data(), frame_.size()); }

  // Sends `n` bytes of a frame built by the caller and reads a reply of
  // the length given at construction; returns the reply's bytes.
  const std::vector<char>& exchange(const char* frame, std::size_t n) {
    if (!writeAll(fd_, frame, n) || !readExactly(fd_, answer_.data(), answer_.size())) {
      throw std::runtime_error("the phone did not answer");
    }
    return answer_;
  }

 private:
  int fd_ = -1;
  std::vector<char> frame_;
  std::vector<char> answer_;
};

// Keeps this process (and the threads it starts afterwards) on the CPU it
// runs on now, so that a socket exchange does not pay for threads moved
// between CPUs mid-measurement. Where the machine refuses, nothing changes.
inline void pinToOneCpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(cpu), &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace bench
