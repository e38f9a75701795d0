// The two byte-stream transports of the device layer besides the phone
// driver: a TCP connection to a USB LAN phone, and the phone's USB modem used
// as a serial port. The transfer routines are written against these small
// interfaces; the TCP connection class and the modem registration implement
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zenlo {

// One TCP connection of a socket slot. Results are 0 or the connection's
// own failure code (kept by the connection; it refuses further transfers
// until it is opened again).
class SocketLink {
 public:
  virtual ~SocketLink() = default;
  // Sends all of `data` (any length).
  virtual int32_t Send(std::span<const uint8_t> data) = 0;
  // Sends one piece of a longer command; with `moreFollows` the link may
  // hold it back until the last piece, so the peer takes the command at
  // once rather than piece by piece.
  virtual int32_t SendPiece(std::span<const uint8_t> data, bool /*moreFollows*/) {
    return Send(data);
  }
  // Receives exactly `into.size()` bytes (at most 4096); the receive time-out
  // bounds the whole receive, however the bytes trickle in.
  virtual int32_t ReceiveExact(std::span<uint8_t> into) = 0;
  virtual void SetReceiveTimeout(std::chrono::milliseconds timeout) = 0;
  // Closes the socket and connects again as a client to the same address,
  // port and local address.
  virtual int32_t Reopen() = 0;
  // Ends the connection; a transfer blocked on it returns with a failure.
  virtual void Close() = 0;
  // Drops what has come and was not read: a reply that arrived after its
  // receive had timed out must not be taken for the answer to the next
  // command. Links without such a backlog do nothing.
  virtual void DiscardWaiting() {}
  // Bytes that came and no receive has taken (a part of a reply left by a
  // receive that timed out); links without such a backlog have none.
  virtual size_t BytesWaiting() const { return 0; }
  // The peer's IPv4 address as dotted text, and its port.
  virtual std::string PeerAddress() const = 0;
  virtual int32_t PeerPort() const = 0;
};

// The phone's USB modem as a serial port, set up so that a read returns at
// once with what has arrived, waits briefly for a first byte, and ends empty
// after about a millisecond.
class ModemPort {
 public:
  virtual ~ModemPort() = default;
  // Purge, time-outs, 115200 baud 8 data bits, DTR off, RTS on; false when a
  // step fails.
  virtual bool Setup() = 0;
  // Bytes read (0 when none arrived), or nullopt when the read failed.
  virtual std::optional<size_t> Read(std::span<uint8_t> into) = 0;
  virtual bool Write(std::span<const uint8_t> data) = 0;
  // Ends a blocked read or write.
  virtual void Cancel() = 0;
};

}  // namespace zenlo
