/*
 * Encodes and decodes the simulated phone's wire formats and shapes its replies. The wire
 * functions cover framing: the HDLC-style FCS-16 and 7D/7E escaping of diagnostic frames, the
 * additive checksum of serial frames, and parseBody, which tells a Z3R body from a Z3R05 body by
 * its length fields. replyBody runs a command and writes the matching reply header. serialReply
 * and diagnosticFrame wrap a body for the serial line, and shape turns finished bytes into timed
 * pieces under the transport faults.
 */
#include <algorithm>

#include "reply.h"

namespace corvel::sim {

namespace wire {

// Reflected CRC with polynomial 0x8408, start FFFF and final complement; this is the FCS-16 of
// HDLC/PPP framing.
std::uint16_t fcs16(ByteView bytes) {
  std::uint16_t fcs = 0xFFFF;
  for (auto b : bytes) {
    fcs = static_cast<std::uint16_t>(fcs ^ b);
    for (int bit = 0; bit < 8; ++bit) {
      fcs = (fcs & 1) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408)
                      : static_cast<std::uint16_t>(fcs >> 1);
    }
  }
  return static_cast<std::uint16_t>(~fcs);
}

// Each 7D or 7E becomes 7D followed by the byte XOR 20, so 7E becomes 7D 5E and no bare 7E is left
// to be taken for the closing flag.
Bytes escape(ByteView bytes) {
  Bytes out;
  out.reserve(bytes.size() + 8);
  for (auto b : bytes) {
    if (b == 0x7D || b == 0x7E) {
      out.push_back(0x7D);
      out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

Bytes unescape(ByteView bytes) {
  Bytes out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Only the pairs 7D 5D and 7D 5E are undone. Any other 7D, including a final one, is copied as
    // is.
    if (bytes[i] == 0x7D && i + 1 < bytes.size() &&
        (bytes[i + 1] == 0x5D || bytes[i + 1] == 0x5E)) {
      out.push_back(static_cast<std::uint8_t>(bytes[i + 1] ^ 0x20));
      ++i;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

std::uint16_t checksum(ByteView bytes) {
  std::uint32_t sum = 0;
  for (auto b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

std::optional<Request> parseBody(ByteView b) {
  if (b.size() < 8) return std::nullopt;
  // Z3R fits when the size is 8 plus the big-endian length in bytes 4–5. A Z3R05 body has bytes
  // 4–5 zero and at least 12 bytes, so it never passes this test.
  const std::size_t n16 = static_cast<std::size_t>((b[4] << 8) | b[5]);
  if (b.size() == 8 + n16) {
    Request r;
    r.format = Z3RFormat::Z3R;
    r.opcode = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    r.data.assign(b.begin() + 8, b.end());
    return r;
  }
  if (b.size() < 12 || b[4] || b[5] || b[6] || b[7]) return std::nullopt;
  // 64-bit arithmetic keeps 12 + n32 from wrapping, so a huge length simply fails the size check.
  const std::uint64_t n32 = (std::uint64_t{b[8]} << 24) | (std::uint64_t{b[9]} << 16) |
                            (std::uint64_t{b[10]} << 8) | b[11];
  if (b.size() != 12 + n32) return std::nullopt;
  Request r;
  r.format = Z3RFormat::Z3R05;
  r.sequence = b[1];
  r.opcode = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  r.data.assign(b.begin() + 12, b.end());
  return r;
}

}  // namespace wire

namespace detail {

namespace {
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

std::optional<Bytes> replyBody(PhoneModel& phone, const wire::Request& request,
                               const FaultSettings& faults) {
  const CommandReply reply = phone.execute(request.opcode, request.data);
  if (reply.silent) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(reply.data.size());
  // "oversized_length" without a value: 4096 bytes more than there are.
  const std::uint32_t lengthField =
      faults.oversizedLength ? (*faults.oversizedLength ? *faults.oversizedLength : n + 4096) : n;
  Bytes out;
  if (request.format == Z3RFormat::Z3R) {
    // Response nibble 8: done with data, 6: done without. The fail switch
    // gives 7, which no reader takes as done.
    const std::uint8_t response = faults.failFlag ? 0x7 : (reply.data.empty() ? 0x6 : 0x8);
    // Only the low 12 bits of the opcode are returned, under the response nibble. Opcode 0x0020
    // with 5 data bytes gives the header 00 00 80 20 00 05 00 00, with the length clamped to FFFF.
    const auto op12 = static_cast<std::uint16_t>(request.opcode & 0x0FFF);
    out = {0x00, 0x00, static_cast<std::uint8_t>((response << 4) | (op12 >> 8)),
           static_cast<std::uint8_t>(op12 & 0xFF)};
    put16(out, std::min<std::uint32_t>(lengthField, 0xFFFF));
    out.insert(out.end(), {0x00, 0x00});
  } else {
    // Flag 02 marks data and 04 marks failure, so a failed reply with data carries 06.
    std::uint8_t flags = reply.data.empty() ? 0x00 : 0x02;
    if (reply.failed || faults.failFlag) flags |= 0x04;
    // 8-bit arithmetic wraps a bumped sequence from FF to 00.
    const auto seq = static_cast<std::uint8_t>(request.sequence + (faults.wrongSequence ? 1 : 0));
    out = {flags,
           seq,
           static_cast<std::uint8_t>(request.opcode >> 8),
           static_cast<std::uint8_t>(request.opcode & 0xFF),
           0x00,
           0x06,
           0x00,
           0x00};
    put16(out, lengthField >> 16);
    put16(out, lengthField & 0xFFFF);
  }
  out.insert(out.end(), reply.data.begin(), reply.data.end());
  return out;
}

Bytes serialReply(ByteView body, const FaultSettings& faults) {
  Bytes out{0xAA, 0xB0, 0x30, 0x00};
  // The length counts the two zero bytes, the marker and the body, but not the four leading bytes
  // or the checksum.
  const std::size_t lengthField = 2 + sizeof(kMessageMarker) + body.size();
  put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(lengthField, 0xFFFF)));
  out.insert(out.end(), {0x00, 0x00});
  out.insert(out.end(), std::begin(kMessageMarker), std::end(kMessageMarker));
  out.insert(out.end(), body.begin(), body.end());
  // The sum covers everything after AA B0 and is written big-endian. Under badChecksum, XOR 5A5A
  // changes both of its bytes, so the check can never match.
  std::uint16_t sum = wire::checksum(ByteView(out).subspan(2));
  if (faults.badChecksum) sum = static_cast<std::uint16_t>(sum ^ 0x5A5A);
  put16(out, sum);
  return out;
}

Bytes diagnosticFrame(ByteView body, const FaultSettings& faults) {
  Bytes framed;
  // The fail switch puts 13 in front of the body, inside the FCS.
  if (faults.failFlag) framed.push_back(0x13);
  framed.insert(framed.end(), body.begin(), body.end());
  std::uint16_t fcs = wire::fcs16(framed);
  if (faults.badChecksum) fcs = static_cast<std::uint16_t>(fcs ^ 0x5A5A);
  // The FCS goes low byte first. Escaping covers the body and the FCS, and only a closing 7E is
  // appended.
  framed.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
  framed.push_back(static_cast<std::uint8_t>(fcs >> 8));
  Bytes out = wire::escape(framed);
  out.push_back(0x7E);
  return out;
}

Bytes garbage(std::size_t count) {
  Bytes out(count);
  // The fixed seed and linear congruential step give the same noise for a given count on every
  // call. Each byte is the top 8 bits of the state.
  std::uint32_t state = 0x9E3779B9u;
  for (auto& b : out) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

Replies shape(Bytes reply, const FaultSettings& faults) {
  Replies out;
  // closePeer overrides every other fault: no bytes are sent, only the close.
  if (faults.closePeer) {
    out.closeConnection = true;
    return out;
  }
  if (faults.garbageBytes > 0) {
    Bytes stray = garbage(faults.garbageBytes);
    reply.insert(reply.begin(), stray.begin(), stray.end());
  }
  // splitPieces is clamped to 1..size, so 0 gives one piece, and an empty reply still yields one
  // empty piece.
  const std::size_t pieces =
      std::clamp<std::size_t>(faults.splitPieces, 1, std::max<std::size_t>(reply.size(), 1));
  const std::size_t base = reply.size() / pieces;
  const std::size_t extra = reply.size() % pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    // Earlier pieces take the remainder: 10 bytes in 3 pieces gives 4, 3, 3. The first piece waits
    // delay and each later piece waits splitGap.
    const std::size_t len = base + (i < extra ? 1 : 0);
    Emission e;
    e.delay = i == 0 ? faults.delay : faults.splitGap;
    e.bytes.assign(reply.begin() + static_cast<std::ptrdiff_t>(at),
                   reply.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    out.pieces.push_back(std::move(e));
  }
  return out;
}

}  // namespace detail
}  // namespace corvel::sim
