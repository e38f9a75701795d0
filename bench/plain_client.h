// The baselines of the benchmarks that carry test commands: the client a
// competent engineer would write for the same job, in plain code. It takes
// what TESTCMD takes (the command's data as hex text), builds the frame,
// sends it through a raw client of a simulated phone (raw_device_client.h,
// loopback_ping_pong.h, pty_bench.h), checks the reply as TESTCMD does and
// hands back what TESTCMD hands back: the status, the frame sent, the reply
// and the reply's data, each as upper-case hex text. Hex goes through
// tables both ways. Each benchmark checks once that the baseline gives the
// very texts our libraries gave, so that both sides do the same work.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// ---------------------------------------------------------------------------
// Hex text through tables.

struct HexTables {
  std::array<std::int8_t, 256> value{};      // -1 for a character that is no digit
  std::array<std::array<char, 2>, 256> pair{};  // a byte's two upper-case digits
  HexTables() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    value.fill(-1);
    for (std::size_t d = 0; d < 16; ++d) {
      value[static_cast<unsigned char>(kDigits[d])] = static_cast<std::int8_t>(d);
      if (d >= 10) value['a' + d - 10] = static_cast<std::int8_t>(d);
    }
    for (std::size_t b = 0; b < 256; ++b) pair[b] = {kDigits[b >> 4], kDigits[b & 0xF]};
  }
};

inline const HexTables& hexTables() {
  static const HexTables tables;
  return tables;
}

// Appends `bytes` to `out` as upper-case hex text.
inline void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  const auto& pair = hexTables().pair;
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* to = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *to++ = pair[b][0];
    *to++ = pair[b][1];
  }
}

// Appends the bytes of the hex text `text` to `out`; throws when the text
// is not whole pairs of hex digits.
inline void appendBytesOfHex(std::vector<std::uint8_t>& out, std::string_view text) {
  if (text.size() % 2 != 0) throw std::runtime_error("the data is not whole bytes");
  const auto& value = hexTables().value;
  const std::size_t at = out.size();
  out.resize(at + text.size() / 2);
  std::uint8_t* to = out.data() + at;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value[static_cast<unsigned char>(text[i])];
    const int low = value[static_cast<unsigned char>(text[i + 1])];
    if ((high | low) < 0) throw std::runtime_error("the data is not hex text");
    *to++ = static_cast<std::uint8_t>((high << 4) | low);
  }
}

// The bytes of a hex text known to be good (a frame our library reported).
inline std::vector<std::uint8_t> bytesOfHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  appendBytesOfHex(bytes, text);
  return bytes;
}

// ---------------------------------------------------------------------------
// A raw client takes the bytes for the wire and returns the whole reply.

template <typename Raw>
std::span<const std::uint8_t> exchangeFrame(Raw& raw, std::span<const std::uint8_t> frame) {
  return raw.exchange(frame);
}

// ---------------------------------------------------------------------------
// The frames of a test command.

enum class Framing {
  UsbZ3R,     // "Z3R" behind a USB set-up packet; 8-byte header
  UsbZ3R05,   // "Z3R05" behind a USB set-up packet; 12-byte header, sequence byte
  SerialZ3R,  // "Z3R" on a serial line: start bytes, header, data, 16-bit sum
  SerialQC,   // a diagnostic frame: opcode, data, CRC, escaped, closing flag
};

// CRC-16 of the diagnostic frames (reflected 0x8408, start and final
// inversion), one table step a byte.
class DiagnosticCrc {
 public:
  DiagnosticCrc() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned crc = b;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
      table_[b] = static_cast<std::uint16_t>(crc);
    }
  }
  std::uint16_t operator()(std::span<const std::uint8_t> bytes) const {
    unsigned crc = 0xFFFF;
    for (const std::uint8_t b : bytes) crc = (crc >> 8) ^ table_[(crc ^ b) & 0xFF];
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
  }

 private:
  std::array<std::uint16_t, 256> table_{};
};

// What TESTCMD hands back.
struct CommandTexts {
  int32_t status = 0;
  std::string hexOut, sent, returned;
};

// How a transport carries a test command's frame and reply, beyond the
// framing.
struct Carriage {
  // Bytes of the frame in front of what goes on the wire: a bulk interface
  // and a socket take the frame without its 8-byte set-up packet.
  std::size_t frameFrom = 0;
  // Bytes in front of the reply message: a control interface gives the
  // message's length first.
  std::size_t replyFrom = 0;
  // The hex text TESTCMD puts in front of a reply that comes without the
  // control interface's message marker.
  std::string replyMarker;
};

// A control interface: the whole frame out, the reply behind its length.
inline Carriage controlInterface() { return {0, 4, {}}; }
// A bulk interface or a USB LAN phone's socket.
inline Carriage bulkOrSocket() { return {8, 0, "010000000000"}; }

// One test command the plain way through `raw`: see the top of this file.
template <typename Raw>
class PlainTestCommand {
 public:
  PlainTestCommand(Raw& raw, Framing framing, unsigned opcode, std::string hexIn,
                   Carriage carriage = {})
      : raw_(raw),
        framing_(framing),
        opcode_(opcode),
        hexIn_(std::move(hexIn)),
        wireFrom_(carriage.frameFrom),
        replyFrom_(carriage.replyFrom),
        replyPrefix_(std::move(carriage.replyMarker)) {}

  // A "Z3R05" frame carries the byte that follows `sequence` next.
  void sequenceAfter(unsigned sequence) { sequence_ = sequence & 0xFF; }

  void operator()() {
    build();
    writeSentText();
    const std::span<const std::uint8_t> got =
        exchangeFrame(raw_, std::span<const std::uint8_t>(frame_).subspan(wireFrom_));
    wireBytes_ = frame_.size() - wireFrom_ + got.size();
    if (got.size() < replyFrom_) refuse("nothing came");
    const std::span<const std::uint8_t> reply = got.subspan(replyFrom_);
    texts_.returned.assign(replyPrefix_);
    appendHex(texts_.returned, reply);
    judge(reply);
  }

  const CommandTexts& texts() const { return texts_; }
  // Bytes out and back of the last command, as the transport carries them.
  std::size_t wireBytes() const { return wireBytes_; }

  // Throws unless the last command handed back what `ours` did.
  void checkSameAs(int32_t status, const std::string& hexOut, const std::string& sent,
                   const std::string& returned) const {
    auto differ = [](const char* what, const std::string& a, const std::string& b) {
      throw std::runtime_error(std::string("the baseline's ") + what + " differs from ours:\n  " +
                               a + "\n  " + b);
    };
    if (sent != texts_.sent) differ("frame", texts_.sent, sent);
    if (returned != texts_.returned) differ("reply", texts_.returned, returned);
    if (hexOut != texts_.hexOut) differ("data", texts_.hexOut, hexOut);
    if (status != texts_.status) {
      differ("status", std::to_string(texts_.status), std::to_string(status));
    }
  }

 private:
  void put(std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) frame_.push_back(b);
  }
  void put16(unsigned v) {
    frame_.push_back(static_cast<std::uint8_t>(v >> 8));
    frame_.push_back(static_cast<std::uint8_t>(v));
  }

  void build() {
    frame_.clear();
    const std::size_t n = hexIn_.size() / 2;
    switch (framing_) {
      case Framing::UsbZ3R:
        put({0x41, 0x02, 0x00, 0x00, 0x08, 0x00,
                                     static_cast<std::uint8_t>(n + 8),
                                     static_cast<std::uint8_t>((n + 8) >> 8), 0x00, 0x00});
        put16(opcode_ & 0x0FFF);
        put16(static_cast<unsigned>(n));
        put({0x00, 0x00});
        dataAt_ = frame_.size();
        appendBytesOfHex(frame_, hexIn_);
        break;
      case Framing::UsbZ3R05:
        sequence_ = (sequence_ + 1) & 0xFF;
        put({0x41, 0x02, 0x00, 0x00, 0x08, 0x00,
                                     static_cast<std::uint8_t>(n + 12),
                                     static_cast<std::uint8_t>((n + 12) >> 8), 0x00,
                                     static_cast<std::uint8_t>(sequence_)});
        put16(opcode_);
        put({0x00, 0x00, 0x00, 0x00});
        put16(static_cast<unsigned>(n >> 16));
        put16(static_cast<unsigned>(n));
        dataAt_ = frame_.size();
        appendBytesOfHex(frame_, hexIn_);
        break;
      case Framing::SerialZ3R: {
        put({0xAA, 0xB0, 0x30, 0x00});
        put16(static_cast<unsigned>(n + 8));
        put({0x00, 0x00});
        put16(opcode_ & 0x0FFF);
        put16(static_cast<unsigned>(n));
        put({0x00, 0x00});
        dataAt_ = frame_.size();
        appendBytesOfHex(frame_, hexIn_);
        // The sum covers every byte after the two start bytes.
        unsigned sum = 0;
        for (std::size_t i = 2; i < frame_.size(); ++i) sum += frame_[i];
        put16(sum & 0xFFFF);
        break;
      }
      case Framing::SerialQC: {
        body_.clear();
        body_.push_back(static_cast<std::uint8_t>(opcode_));
        appendBytesOfHex(body_, hexIn_);
        const std::uint16_t crc = crc_(body_);
        body_.push_back(static_cast<std::uint8_t>(crc));
        body_.push_back(static_cast<std::uint8_t>(crc >> 8));
        for (const std::uint8_t b : body_) {
          if (b == 0x7E || b == 0x7D) {
            frame_.push_back(0x7D);
            frame_.push_back(static_cast<std::uint8_t>(b ^ 0x20));
          } else {
            frame_.push_back(b);
          }
        }
        frame_.push_back(0x7E);
        break;
      }
    }
  }

  // The frame as hex text. Where the frame carries the data as it came,
  // the data's digits are copied in upper case rather than converted back
  // from the bytes.
  void writeSentText() {
    texts_.sent.clear();
    if (framing_ == Framing::SerialQC) {
      appendHex(texts_.sent, frame_);
      return;
    }
    const std::span<const std::uint8_t> frame(frame_);
    appendHex(texts_.sent, frame.first(dataAt_));
    const std::size_t at = texts_.sent.size();
    texts_.sent.append(hexIn_);
    char* const digits = texts_.sent.data() + at;
    for (std::size_t i = 0; i < hexIn_.size(); ++i) {
      digits[i] = digits[i] >= 'a' ? static_cast<char>(digits[i] - ('a' - 'A')) : digits[i];
    }
    appendHex(texts_.sent, frame.subspan(dataAt_ + hexIn_.size() / 2));
  }

  [[noreturn]] static void refuse(const char* why) {
    throw std::runtime_error(std::string("the baseline's reply is refused: ") + why);
  }

  // The reply's 16-bit opcode field must echo the frame's (the top four
  // bits of a "Z3R" field carry the response).
  void checkEcho(std::span<const std::uint8_t> reply, std::size_t at) const {
    const unsigned echo = (unsigned{reply[at]} << 8) | reply[at + 1];
    if (((echo ^ opcode_) & 0x0FFF) != 0) refuse("it answers another command");
  }

  // The reply's data as hex text: its digits in the reply's text where the
  // reply carries it as it stands.
  void setData(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> data) {
    if (framing_ == Framing::SerialQC) {
      appendHex(texts_.hexOut, data);
      return;
    }
    const auto offset = static_cast<std::size_t>(data.data() - reply.data());
    texts_.hexOut.assign(texts_.returned, replyPrefix_.size() + 2 * offset, 2 * data.size());
  }

  // Checks the reply as TESTCMD does and takes its status and data.
  void judge(std::span<const std::uint8_t> reply) {
    texts_.hexOut.clear();
    switch (framing_) {
      case Framing::UsbZ3R: {
        // A 6-byte message marker, then the Z3R header: response and
        // opcode, length, data.
        if (reply.size() < 14) refuse("too short");
        checkEcho(reply, 8);
        const unsigned response = reply[8] >> 4;
        texts_.status = response == 6 ? 6 : response == 8 ? 8 : -4;
        if (response == 8) setData(reply, reply.subspan(14));
        break;
      }
      case Framing::UsbZ3R05: {
        // The 12-byte header: flags, sequence, opcode, result code, the
        // 32-bit data length, then the data.
        if (reply.size() < 12) refuse("too short");
        if (reply[1] != sequence_) refuse("it carries another sequence byte");
        const std::size_t n = (std::size_t{reply[8]} << 24) | (std::size_t{reply[9]} << 16) |
                              (std::size_t{reply[10]} << 8) | reply[11];
        setData(reply, reply.subspan(12, std::min(n, reply.size() - 12)));
        const bool failed = (reply[0] & 0x04) != 0;
        const bool dataFlag = (reply[0] & 0x02) != 0;
        if (reply[5] != 0x06 || failed) {
          texts_.status = reply[5] == 0x06 ? 10 : -4;
        } else {
          texts_.status = n == 0 || dataFlag ? 6 : 9;
        }
        break;
      }
      case Framing::SerialZ3R: {
        // Line header, message marker, the Z3R header, data, the sum.
        if (reply.size() < 24) refuse("too short");
        unsigned sum = 0;
        for (std::size_t i = 2; i + 2 < reply.size(); ++i) sum += reply[i];
        const unsigned carried = (unsigned{reply[reply.size() - 2]} << 8) | reply[reply.size() - 1];
        if ((sum & 0xFFFF) != carried) {
          refuse("its sum is wrong");
        }
        checkEcho(reply, 16);
        const unsigned response = reply[16] >> 4;
        texts_.status = response == 6 ? 6 : response == 8 ? 8 : -4;
        const std::size_t m = (std::size_t{reply[18]} << 8) | reply[19];
        if (response == 8) setData(reply, reply.subspan(22, std::min(m, reply.size() - 24)));
        break;
      }
      case Framing::SerialQC: {
        if (reply.size() < 2 || reply.back() != 0x7E) refuse("no closing flag");
        body_.clear();
        for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
          if (reply[i] == 0x7D && i + 2 < reply.size()) {
            body_.push_back(static_cast<std::uint8_t>(reply[++i] ^ 0x20));
          } else {
            body_.push_back(reply[i]);
          }
        }
        if (body_.size() < 3) refuse("too short");
        const std::span<const std::uint8_t> data(body_.data(), body_.size() - 2);
        const unsigned crc = body_[body_.size() - 2] | (unsigned{body_[body_.size() - 1]} << 8);
        if (crc_(data) != crc) refuse("its CRC is wrong");
        if (data[0] != (opcode_ & 0xFF)) refuse("it answers another command");
        texts_.status = 8;
        setData(reply, data.subspan(1));
        break;
      }
    }
  }

  Raw& raw_;
  Framing framing_;
  unsigned opcode_;
  std::string hexIn_;
  std::size_t wireFrom_;
  std::size_t replyFrom_;
  std::string replyPrefix_;
  unsigned sequence_ = 0xFF;
  DiagnosticCrc crc_;
  std::vector<std::uint8_t> frame_;
  std::size_t dataAt_ = 0;  // where the data lies in the frame
  std::vector<std::uint8_t> body_;
  std::size_t wireBytes_ = 0;
  CommandTexts texts_;
};

// A frame given as hex text, sent through `raw`, its reply handed back as
// hex text: the plain form of the link library's test-command exports.
template <typename Raw>
class PlainHexExchange {
 public:
  PlainHexExchange(Raw& raw, std::string frame) : raw_(raw), frameText_(std::move(frame)) {}

  void operator()() {
    frame_.clear();
    appendBytesOfHex(frame_, frameText_);
    const std::span<const std::uint8_t> reply = exchangeFrame(raw_, frame_);
    replyBytes_ = reply.size();
    reply_.clear();
    appendHex(reply_, reply);
  }

  const std::string& reply() const { return reply_; }
  std::size_t wireBytes() const { return frame_.size() + replyBytes_; }

 private:
  Raw& raw_;
  std::string frameText_;
  std::vector<std::uint8_t> frame_;
  std::size_t replyBytes_ = 0;
  std::string reply_;
};

}  // namespace bench
