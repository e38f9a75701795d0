// The baseline a careful client of a hex-text command interface would be,
// shared by the benchmarks that carry TESTCMD: TESTCMD takes its data as
// hex text and returns the reply as hex text, so its raw baseline does the
// same conversions the plainest way, around a raw exchange of the frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loopback_ping_pong.h"

namespace bench {

// The value of a hex digit, or -1 for any other character.
inline int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hands `frame` to a raw client, whichever form of bytes it takes, and
// returns the reply's bytes.
template <typename Raw>
std::span<const std::uint8_t> exchangeFrame(Raw& raw, std::span<const std::uint8_t> frame) {
  if constexpr (requires { raw.exchange(frame); }) {
    return raw.exchange(frame);
  } else {
    const std::vector<char>& reply =
        raw.exchange(reinterpret_cast<const char*>(frame.data()), frame.size());
    return {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()};
  }
}

// The baseline a careful client of a hex-text command interface would be:
// it starts from the same data digits TESTCMD is handed, turns them into
// the frame's bytes once with a plain loop (refusing a non-hex digit),
// puts the frame's header in front (and, on the serial line, the 16-bit
// sum of every byte after the two start bytes behind), exchanges the frame
// through `raw`, and ends with the reply as upper-case hex text.
template <typename Raw>
class HexTextClient {
 public:
  // `sent`: the frame as TESTCMD reported it sent, whose data and (on the
  // serial line) sum lie behind the header that starts at digit `from`.
  HexTextClient(Raw& raw, const std::string& sent, std::size_t from, std::string data,
                bool summed)
      : raw_(raw), data_(std::move(data)), summed_(summed) {
    const std::size_t at = sent.find(data_, from);
    if (at == std::string::npos || sent.size() != at + data_.size() + (summed ? 4 : 0)) {
      throw std::runtime_error("the frame sent does not carry the data as expected");
    }
    head_ = bench::bytesOfHex<std::uint8_t>(sent.substr(from, at - from));
    frame_.resize(head_.size() + data_.size() / 2 + (summed ? 2 : 0));
    // The frame built here is the one the command library sent.
    (*this)();
    if (frame_ != bench::bytesOfHex<std::uint8_t>(sent, from)) {
      throw std::runtime_error("the raw client builds another frame than ours");
    }
  }

  void operator()() {
    std::copy(head_.begin(), head_.end(), frame_.begin());
    unsigned sum = 0;
    for (std::size_t i = 2; i < head_.size(); ++i) sum += head_[i];
    std::uint8_t* out = frame_.data() + head_.size();
    for (std::size_t i = 0; i + 1 < data_.size(); i += 2) {
      const int high = digitValue(data_[i]);
      const int low = digitValue(data_[i + 1]);
      if (high < 0 || low < 0) throw std::runtime_error("the data is not hex text");
      out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
      sum += out[i / 2];
    }
    if (summed_) {
      frame_[frame_.size() - 2] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
      frame_[frame_.size() - 1] = static_cast<std::uint8_t>(sum & 0xFF);
    }
    const std::span<const std::uint8_t> reply = exchangeFrame(raw_, frame_);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    replyText_.resize(2 * reply.size());
    for (std::size_t i = 0; i < reply.size(); ++i) {
      replyText_[2 * i] = kDigits[reply[i] >> 4];
      replyText_[2 * i + 1] = kDigits[reply[i] & 0xF];
    }
  }

 private:
  Raw& raw_;
  std::string data_;
  bool summed_;
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> frame_;
  std::string replyText_;
};

}  // namespace bench
