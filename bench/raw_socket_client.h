// A raw client of a USB LAN phone's test-command socket, without our
// libraries: a baseline of the benchmarks that reach a phone over its
// socket. The frame's bytes go out; the reply is read by the length its
// 12-byte header gives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

inline bool readExactly(int fd, std::uint8_t* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const std::uint8_t* from, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, from, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    from += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

class RawPhoneClient {
 public:
  RawPhoneClient(const std::string& address, std::uint16_t port) {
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

  // Sends a frame and returns its reply: the header, then as many bytes as
  // its 32-bit length (bytes 9-12) says.
  std::span<const std::uint8_t> exchange(std::span<const std::uint8_t> frame) {
    if (!writeAll(fd_, frame.data(), frame.size()) || !readExactly(fd_, reply_.data(), kHeader)) {
      throw std::runtime_error("the phone did not answer");
    }
    const std::size_t n = (std::size_t{reply_[8]} << 24) | (std::size_t{reply_[9]} << 16) |
                          (std::size_t{reply_[10]} << 8) | reply_[11];
    if (reply_.size() < kHeader + n) reply_.resize(kHeader + n);
    if (!readExactly(fd_, reply_.data() + kHeader, n)) {
      throw std::runtime_error("the phone's reply broke off");
    }
    return std::span(reply_).first(kHeader + n);
  }

 private:
  static constexpr std::size_t kHeader = 12;
  int fd_ = -1;
  std::vector<std::uint8_t> reply_ = std::vector<std::uint8_t>(kHeader);
};

}  // namespace bench
