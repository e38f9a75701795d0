// TcpConnection: the link library's TCP connection. A client connection
// carries one socket slot of a USB LAN phone (test commands, modem, MCU and
// DSP datalogs, AP and BP flash); a server connection is the datalogger's
// relay server on the loopback address.
//
// A connection is made open (client connected, server bound). Its error
// field keeps the first hard failure, and every later transfer returns it
// until the connection is opened again. A receive that times out is no hard
// failure: the bytes that did come stay for the next receive, so nothing of
// the stream is lost and the connection stays usable.
//
// Each connection owns a 4096-byte send buffer and a 4096-byte receive
// buffer; receives and buffered sends never exceed them. A receive takes
// what has come, up to the buffer's end, and keeps what it did not need for
// the next one: a reply whose data came with its header costs one call.
//
// Bytes that wait before a send are dropped only when the stream may be out
// of step with the commands: a receive timed out, left bytes it did not
// take, or filled all the room it had; or a send went out that no receive
// followed. A peer that only ever answers what it is asked has sent nothing
// otherwise, and the send then costs no look at the socket. A connection
// whose peer may speak unasked (ExpectUnasked) always looks.
//
// Every wait of a connection (connect, send, receive, accept) is bounded
// (sends by the send time-out, receives by the receive time-out, connects by
// the connect time-out) and ends at once when Close() is called from another
// thread or the stop token given to Open() is raised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "device/stream_links.h"

namespace zenlo {

class TcpConnection final : public SocketLink {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr int32_t kClient = 0;
  static constexpr int32_t kServer = 1;
  // The longest IP texts kept.
  static constexpr size_t kMaxIpText = 17;

  // Connection codes (kept in the error field; the transfer routines turn
  // them into link result codes).
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kTooLong = 4;        // length above the 4096-byte buffer
  static constexpr int32_t kSendFailed = 5;     // send refused by the socket
  static constexpr int32_t kMissing = 6;        // no address, buffer or bytes
  static constexpr int32_t kReceiveFailed = 7;  // receive refused by the socket
  static constexpr int32_t kListenSocket = 9;
  static constexpr int32_t kOption = 10;
  static constexpr int32_t kBind = 11;
  static constexpr int32_t kClientSocket = 12;
  static constexpr int32_t kConnect = 13;  // refused, unreachable, not an address, timed out
  static constexpr int32_t kWakeup = 15;   // the wake-up descriptor cannot be made
  static constexpr int32_t kSendWait = 16;       // no room to send within the send time-out
  static constexpr int32_t kSendResult = 17;     // the socket failed during the send
  static constexpr int32_t kReceiveWait = 18;    // the wait for data failed
  static constexpr int32_t kReceiveResult = 19;  // no data within the receive time-out
  static constexpr int32_t kPeerClosed = 21;     // the peer ended the connection
  static constexpr int32_t kEnded = 22;          // closed here, or stopped

  // Connects may take this long; a blackholed address fails after it.
  static constexpr std::chrono::milliseconds kConnectTimeout{20000};
  // A send that cannot put a single byte out for this long fails.
  static constexpr std::chrono::milliseconds kSendTimeout{10000};

  // Nothing open, empty texts, port 0; both buffers made.
  TcpConnection();
  // Keeps at most 17 characters of each address and opens the connection
  // (see Open). The local-port value is not used. A missing `ip` leaves
  // error 6 and opens nothing.
  TcpConnection(const char* ip, const char* localIp, int32_t port, int32_t localPortValue,
                int32_t mode, int32_t blocking, std::stop_token stop = {});
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Client (mode 0): connects to the address and port, first binding to the
  // local address when one is given. Server (mode 1): binds 127.0.0.1 and
  // the port (0: one the system picks); ListenAccept() takes the client.
  // Clears the error field first; 0 or the connection code, kept.
  int32_t Open(int32_t mode, int32_t blocking, std::stop_token stop = {});
  // Takes one client (backlog 5) as the data socket. A blocking
  // server waits for it until Close() or the stop; a non-blocking one only
  // takes a client already waiting.
  bool ListenAccept(std::stop_token stop = {});

  // Server: ends the client that ListenAccept took and clears the error its
  // transfers left, so that the next client is taken on the same listening
  // socket (one that waits in the backlog meanwhile keeps its place).
  void EndClient();
  // Server: whether the client taken has ended or reset its side (a client
  // that is only silent has not).
  bool ClientGone() const;

  // The bytes stay at the start of the receive buffer (see ByteAt).
  int32_t Receive(int32_t length);
  // Sends the first `length` bytes of the send buffer.
  int32_t SendBuffered(int32_t length);
  std::span<uint8_t> SendBuffer() noexcept;
  // The send buffer (selector 1) or the receive buffer; an index outside
  // the buffer gives its start. nullptr when the buffer is missing.
  uint8_t* ByteAt(size_t index) noexcept;
  void SelectBuffer(int32_t selector) noexcept { bufferSelector_ = selector; }
  void ClearBuffers() noexcept;
  void ClearReceiveBuffer() noexcept;
  int32_t LastBufferedLength() const noexcept { return lastBuffered_; }

  int32_t Error() const noexcept { return error_.load(); }
  bool IsOpen() const;
  // The port a server is bound to.
  int32_t LocalPort() const;
  // Bytes the peer has sent that no receive has taken yet: those gathered
  // by an earlier receive and those the system holds. Called while no
  // receive runs.
  size_t BytesWaiting() const override;

  // SocketLink.
  int32_t Send(std::span<const uint8_t> data) override;
  // A piece sent with `moreFollows` is held back (MSG_MORE) until a piece
  // without it, so a long command leaves in as few segments as it needs.
  int32_t SendPiece(std::span<const uint8_t> data, bool moreFollows) override;
  int32_t ReceiveExact(std::span<uint8_t> into) override;
  void SetReceiveTimeout(std::chrono::milliseconds timeout) override;
  int32_t Reopen() override;
  void Close() override;
  // Drops the waiting bytes when the stream may be out of step (see above),
  // or always after ExpectUnasked().
  void DiscardWaiting() override;
  // The peer may send without being asked (a modem's unsolicited lines).
  void ExpectUnasked() noexcept { unaskedPossible_.store(true); }
  std::string PeerAddress() const override { return ip_; }
  int32_t PeerPort() const override { return port_; }

 private:
  enum class Wait { Ready, TimedOut, Ended, Failed };
  // Waits until `fd` has `events`, Close() is called or `timeout` (negative:
  // none) passes.
  Wait WaitFor(int fd, short events, std::chrono::milliseconds timeout);
  int32_t Fail(int32_t code) noexcept;
  int32_t OpenClient(int fd);
  int32_t OpenServer(int fd);
  // A connected socket made ready for transfers.
  bool MakeDataSocket(int fd) noexcept;
  bool ApplyReceiveTimeout(int fd, int64_t timeoutMs) noexcept;
  // Makes at least `length` unread bytes wait in the receive buffer.
  int32_t Gather(size_t length);
  // A receive that ran out of time: kReceiveResult, noted for DiscardWaiting.
  int32_t TimedOut() noexcept;
  void Consume(size_t length) noexcept;
  int32_t SendBytes(std::span<const uint8_t> data, bool moreFollows = false);
  void CloseSockets() noexcept;
  void DrainWakeup() noexcept;

  std::string ip_;
  std::string localIp_;
  int32_t port_ = 0;
  int32_t mode_ = kClient;
  int32_t blocking_ = 0;

  std::unique_ptr<uint8_t[]> sendBuffer_;
  std::unique_ptr<uint8_t[]> receiveBuffer_;
  int32_t bufferSelector_ = 1;
  int32_t lastBuffered_ = 0;
  // The unread bytes of the receive buffer, and the time-out the socket
  // has (0: none).
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t appliedReceiveTimeoutMs_ = 0;
  // Whether bytes that came may be no answer to the next command (see
  // DiscardWaiting): a receive timed out since the last drop; the last
  // system receive filled all its room; a send that no receive followed.
  std::atomic<bool> receiveTimedOut_{false};
  std::atomic<bool> roomFilled_{false};
  std::atomic<bool> unanswered_{false};
  std::atomic<bool> unaskedPossible_{false};

  std::atomic<int32_t> error_{0};
  std::atomic<int64_t> receiveTimeoutMs_{-1};  // negative: no time-out

  // The descriptors change only under `mutex_`; Close() may come from any
  // thread and only shuts the sockets down and wakes the waits, so that a
  // transfer still using a descriptor never sees it reused.
  mutable std::mutex mutex_;
  std::atomic<int> dataFd_{-1};
  std::atomic<int> listenFd_{-1};
  int wakeFd_ = -1;
  std::atomic<bool> ended_{false};
};

}  // namespace zenlo
