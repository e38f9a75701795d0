// The baseline of the socket benchmarks: a plain loopback TCP exchange in
// which a peer thread answers each request of a fixed size with a reply of
// a fixed size, Nagle off on both ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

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

}  // namespace bench
