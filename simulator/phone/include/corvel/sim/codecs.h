// Wire codecs of the simulated phone. Each is fed what the computer sends and
// produces what the phone sends back; none of them shares code with the
// command library, so a fault on one side shows on the other.
//
// Reply layouts (byte numbers from 1; n = reply data length; H8 and H12 are
// the reply headers below). Where the phone's layout is ours to choose, it is
// the one the command library's reply checks read.
//
//   H8  (format "Z3R", 8 bytes):  00 00 | R<<4 | op12 high nibble, op12 low |
//                                 n (16-bit BE) | 00 00
//       R = 8 when the reply has data, 6 when it has none.
//   H12 (format "Z3R05", 12 bytes): flags | seq | opcode (2 bytes, as
//                                 received) | 00 | 06 (accepted) | 00 00 |
//                                 n (32-bit BE)
//       flags: 02 data present, 04 fail; seq echoes the request's byte.
//   M6  (6 bytes): 01 00 00 00 00 00, the reply-message marker that the USB
//       control replies carry in front of their header.
//
//   USB bulk and USB LAN socket:  H8 + data, or H12 + data (the receiving
//       side puts the marker M6 in front of these itself).
//   USB control (fetched with C1 01): M6 + H8 + data, or M6 + H12 + data;
//       its first 8 bytes are the message header and the rest (L bytes) is
//       what the status request (C1 00) announces.
//   Serial "Z3R":   AA B0 30 00 | n+16 (16-bit BE) | 00 00 | M6 | H8 | data |
//                   checksum (24 + n bytes): response byte 17, length 19-20,
//                   data from 23.
//   Serial "Z3R05": AA B0 30 00 | n+20 (16-bit BE) | 00 00 | M6 | H12 | data |
//                   checksum (28 + n bytes): flags byte 15, sequence 16, code
//                   20, length the 32-bit field at bytes 23-26, data from 27.
//       The checksum is the sum of bytes 3 to the end of the data, modulo
//       65536, big-endian (as in the request frames).
//   Diagnostic:     reply body (opcode first), FCS-16 least significant byte
//                   first, 7D/7E escaped as 7D 5D / 7D 5E, closing 7E.
//   AT:             the command echoed with its CR, then "\r\nOK\r\n".
//
// SerialCodec and SocketCodec belong to one stream each and are not
// thread-safe; UsbControlInterface and UsbBulkInterface may be used from
// several threads at once.
//
// Requests are recognised by their own bytes: a serial line carries Z3R and
// Z3R05 frames (AA B0 30 00 ...), AT commands ("AT"/"at" up to CR) and
// diagnostic frames (anything else, up to 7E). A frame with a bad checksum or
// a malformed header gets no answer; a diagnostic frame with a bad FCS gets
// the error reply 13.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

#include "corvel/sim/phone_model.h"
#include "corvel/sim/types.h"

namespace corvel::sim {

enum class Z3RFormat { Z3R, Z3R05 };

// The serial line (also the phone's modem: USB modem interface and the USB
// LAN modem port 11008).
class SerialCodec {
 public:
  explicit SerialCodec(PhoneModel& phone);
  // Bytes from the computer; returns what to send back for every request
  // completed by them.
  Replies feed(ByteView bytes);
  // The line went quiet: an unfinished request is dropped.
  void idle();
  bool pending() const;

 private:
  Replies takeOne(bool& progressed);
  PhoneModel& phone_;
  Bytes input_;
};

// The test-command interface driven by control transfers ("Z3R" frames and
// their replies):
//   OUT 41 02 wValue 0000 wIndex <interface> wLength n: the payload is the
//       frame after its set-up packet (format "Z3R" or "Z3R05"); the reply is
//       queued.
//   IN  C1 00 wValue 0000 wIndex <interface> wLength 8: status, 8 bytes:
//       replies waiting (capped at 255), the length L of the next reply's
//       data (16-bit BE), 5 zero bytes.
//   IN  C1 01 wValue any wIndex <interface> wLength w: the next reply message
//       (8-byte header and L bytes), cut to w bytes; empty when none waits.
// Anything else is stalled.
class UsbControlInterface {
 public:
  struct Result {
    bool stalled = false;
    Bytes in;  // IN data stage; empty for OUT transfers
  };

  explicit UsbControlInterface(PhoneModel& phone);
  // One control transfer: the 8-byte set-up packet and, for OUT requests,
  // the data stage.
  Result control(ByteView setup, ByteView out = {});
  // A whole frame as the command library builds it (set-up packet first).
  Result writeFrame(ByteView frame);
  std::size_t repliesWaiting() const;
  // Status requests (IN C1 00) taken so far.
  std::size_t statusPolls() const;
  // Waits until a reply is ready; false on time-out or stop.
  bool waitForReply(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  struct Pending {
    std::chrono::steady_clock::time_point ready;
    Bytes message;
  };
  PhoneModel& phone_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Pending> queue_;
  std::size_t statusPolls_ = 0;
};

// The test-command interface driven by bulk transfers: each OUT transfer is
// one frame without its set-up packet (a leading set-up packet 41 02 ... is
// dropped if present); the reply (H8/H12 + data) is read by IN transfers.
class UsbBulkInterface {
 public:
  explicit UsbBulkInterface(PhoneModel& phone);
  void write(ByteView data);
  // One IN transfer: at most maxLength bytes of the first reply piece that
  // is ready (the rest stays for the next read). Waits up to `timeout`;
  // empty on time-out or stop.
  Bytes read(std::size_t maxLength, std::chrono::milliseconds timeout, std::stop_token stop = {});
  std::size_t bytesWaiting() const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point ready;
    Bytes bytes;
  };
  PhoneModel& phone_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Pending> queue_;
};

// The USB LAN test-command port (11000): a byte stream of frames without
// their set-up packets. `Auto` tells the formats apart by their header; an
// 8-byte frame whose header also fits a Z3R05 header is held until more bytes
// come or `idle()` says the stream went quiet (then it is a "Z3R" frame
// without data).
enum class SocketFraming { Auto, Z3R, Z3R05 };

class SocketCodec {
 public:
  explicit SocketCodec(PhoneModel& phone, SocketFraming framing = SocketFraming::Auto);
  Replies feed(ByteView bytes);
  Replies idle();
  bool pending() const { return !input_.empty(); }

 private:
  Replies drain(bool quiet);
  PhoneModel& phone_;
  SocketFraming framing_;
  Bytes input_;
};

// Shared by the codecs and exposed for tests: the phone's side of the frame
// formats.
namespace wire {
// FCS-16 (reflected polynomial 0x8408, initial FFFF, final complement).
std::uint16_t fcs16(ByteView bytes);
Bytes escape(ByteView bytes);
// Undoes escape(); a 7D at the end or before another byte stays as it is.
Bytes unescape(ByteView bytes);
std::uint16_t checksum(ByteView bytes);  // sum modulo 65536

// A parsed test-command frame (after its set-up packet or serial envelope).
struct Request {
  Z3RFormat format = Z3RFormat::Z3R;
  std::uint16_t opcode = 0;   // as carried (12-bit for Z3R, 16-bit for Z3R05)
  std::uint8_t sequence = 0;  // Z3R05 only
  Bytes data;
};
// Parses a frame body (the part after the 8-byte set-up packet): "Z3R" when
// its size is 8 + the 16-bit length at bytes 5-6, "Z3R05" when bytes 5-8 are
// zero and its size is 12 + the 32-bit length at bytes 9-12.
std::optional<Request> parseBody(ByteView body);
}  // namespace wire

}  // namespace corvel::sim
