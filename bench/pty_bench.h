// A raw client of a simulated phone on its pseudo-terminal, without our
// libraries: the baseline's transport in the benchmarks of the serial line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ptybench {

// How the end of a reply is told on the line.
enum class LineReply {
  Z3R,         // its length: 24 bytes and the data length at bytes 19-20
  Diagnostic,  // the line quiet for 10 ms once bytes have come, whatever
               // they end in: the rule the command library reads QC
               // replies by on a serial line
};

// How long a diagnostic reply's line stays quiet before the reply is over.
constexpr int kQuietMs = 10;

// The frame's bytes written to the phone, its whole reply read back.
class RawPhoneLine {
 public:
  RawPhoneLine(const std::string& device, LineReply shape) : shape_(shape) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawPhoneLine() { ::close(fd_); }
  RawPhoneLine(const RawPhoneLine&) = delete;
  RawPhoneLine& operator=(const RawPhoneLine&) = delete;

  std::span<const std::uint8_t> exchange(std::span<const std::uint8_t> frame) {
    const std::uint8_t* from = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
      const ssize_t w = ::write(fd_, from, left);
      if (w > 0) {
        from += w;
        left -= static_cast<std::size_t>(w);
      } else {
        await(POLLOUT);
      }
    }
    got_ = 0;
    if (shape_ == LineReply::Diagnostic) return readUntilQuiet();
    for (std::size_t want = missing(); want > 0; want = missing()) {
      if (reply_.size() < got_ + want) reply_.resize(got_ + want);
      const ssize_t r = ::read(fd_, reply_.data() + got_, want);
      if (r > 0) {
        got_ += static_cast<std::size_t>(r);
      } else {
        await(POLLIN);
      }
    }
    return std::span(reply_).first(got_);
  }

 private:
  // How many bytes of a Z3R reply are still to come at least; 0 when it is
  // whole.
  std::size_t missing() const {
    if (got_ < 20) return 20 - got_;
    const std::size_t total = 24 + ((std::size_t{reply_[18]} << 8) | reply_[19]);
    return total > got_ ? total - got_ : 0;
  }

  std::span<const std::uint8_t> readUntilQuiet() {
    await(POLLIN);
    for (;;) {
      if (reply_.size() < got_ + 4096) reply_.resize(got_ + 4096);
      const ssize_t r = ::read(fd_, reply_.data() + got_, 4096);
      if (r > 0) {
        got_ += static_cast<std::size_t>(r);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kQuietMs) == 0) return std::span(reply_).first(got_);
    }
  }

  void await(short events) const {
    pollfd p{fd_, events, 0};
    if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("the phone on the line is silent");
  }

  LineReply shape_;
  int fd_ = -1;
  std::vector<std::uint8_t> reply_;
  std::size_t got_ = 0;
};

}  // namespace ptybench
