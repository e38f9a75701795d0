// The link library's TCP connection over real loopback sockets, against a
// peer the test drives byte by byte: replies gathered across pieces, peers
// that close, receives larger than the buffer, time-outs that keep or end
// the stream, waits that another thread or a stop ends, bad addresses, and
// the relay server's loopback listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/link_test_kit.h"
#include "usb_lan/tcp_connection.h"

namespace zenlo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// An upper bound for waits that are expected to succeed; a passing test seldom waits this long.
constexpr auto kArrives = 20s;

// A loopback listener and the one connection the test accepts on it.
class Peer {
 public:
  // Binding port 0 lets the system pick a free loopback port, which getsockname then reads back.
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    Drop();
    ::close(listener_);
  }
  int32_t Port() const { return port_; }
  bool Accept() {
    // Closes any earlier client first, then waits at most kArrives for a connection and returns
    // false if none comes.
    Drop();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kArrives).count())) != 1) {
      return false;
    }
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  void Write(const Bytes& bytes) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE.
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What arrives within `wait`.
  Bytes Read(std::chrono::milliseconds wait) {
    Bytes got;
    pollfd p{client_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
      // After the first data arrives, the wait shrinks to 50 ms, so the read ends 50 ms after the
      // last byte or when the connection closes.
      wait = 50ms;
    }
    return got;
  }
  void Drop() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<TcpConnection> ConnectTo(const Peer& peer) {
  return std::make_unique<TcpConnection>("127.0.0.1", nullptr, peer.Port(), 0,
                                         TcpConnection::kClient, 0);
}

TEST(TcpConnection, GathersAReplyThatArrivesInPieces) {
  Peer peer;
  auto connection = ConnectTo(peer);
  ASSERT_EQ(connection->Error(), 0);
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(connection->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(connection->PeerPort(), peer.Port());

  // Thirteen bytes arrive in two sends 30 ms apart; ReceiveExact for 12 must gather across both
  // and leave byte 13 queued.
  auto writer = std::async(std::launch::async, [&] {
    peer.Write({1, 2, 3, 4, 5});
    std::this_thread::sleep_for(30ms);
    peer.Write({6, 7, 8, 9, 10, 11, 12, 13});
  });
  Bytes reply(12);
  ASSERT_EQ(connection->ReceiveExact(reply), 0);
  writer.get();
  EXPECT_EQ(reply, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  Bytes rest(1);
  ASSERT_EQ(connection->ReceiveExact(rest), 0);
  EXPECT_EQ(rest[0], 13);
  // An empty request returns 0 without waiting.
  EXPECT_EQ(connection->ReceiveExact({}), 0);

  ASSERT_EQ(connection->Send(Bytes{0xAA, 0xBB}), 0);
  EXPECT_EQ(peer.Read(kArrives), (Bytes{0xAA, 0xBB}));
}

TEST(TcpConnection, PeerThatClosesEndsTheReceiveAndAReopenRecovers) {
  Peer peer;
  auto connection = ConnectTo(peer);
  ASSERT_TRUE(peer.Accept());
  peer.Write({1, 2, 3});
  peer.Drop();
  // No time-out of its own: the end of the stream ends the wait.
  Bytes reply(12);
  // Only 3 of the 12 bytes ever arrive, and the close ends the wait; the error then sticks, so
  // Send reports it too.
  EXPECT_EQ(connection->ReceiveExact(reply), TcpConnection::kPeerClosed);
  EXPECT_EQ(connection->Error(), TcpConnection::kPeerClosed);
  EXPECT_EQ(connection->Send(Bytes{1}), TcpConnection::kPeerClosed);

  // Reopen connects again to the same listener, and the test accepts the new connection.
  ASSERT_EQ(connection->Reopen(), 0);
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(connection->Send(Bytes{7}), 0);
  EXPECT_EQ(peer.Read(kArrives), Bytes{7});
}

TEST(TcpConnection, TransfersLargerThanTheBuffersAreRefused) {
  Peer peer;
  auto connection = ConnectTo(peer);
  ASSERT_TRUE(peer.Accept());
  Bytes large(TcpConnection::kBufferSize + 1);
  EXPECT_EQ(connection->ReceiveExact(large), TcpConnection::kTooLong);
  // The first request is one byte over kBufferSize; all three calls are refused before any
  // transfer, so the peer receives nothing.
  EXPECT_EQ(connection->Receive(4097), TcpConnection::kTooLong);
  EXPECT_EQ(connection->SendBuffered(4097), TcpConnection::kTooLong);
  EXPECT_TRUE(peer.Read(100ms).empty());

  // Nothing was taken from the stream, and the connection still works.
  EXPECT_EQ(connection->Error(), 0);
  peer.Write({9, 8, 7, 6});
  Bytes reply(4);
  ASSERT_EQ(connection->ReceiveExact(reply), 0);
  EXPECT_EQ(reply, (Bytes{9, 8, 7, 6}));
  // SendBuffer is the connection's own buffer; SendBuffered(n) sends its first n bytes.
  connection->SendBuffer()[0] = 0x42;
  connection->SendBuffer()[1] = 0x43;
  ASSERT_EQ(connection->SendBuffered(2), 0);
  EXPECT_EQ(peer.Read(kArrives), (Bytes{0x42, 0x43}));
}

TEST(TcpConnection, TimeOutsLoseNothingOfTheStream) {
  Peer peer;
  auto connection = ConnectTo(peer);
  ASSERT_TRUE(peer.Accept());
  connection->SetReceiveTimeout(50ms);
  Bytes reply(4);
  // A time-out returns kReceiveResult but leaves Error at 0, so the connection stays usable.
  EXPECT_EQ(connection->ReceiveExact(reply), TcpConnection::kReceiveResult);
  EXPECT_EQ(connection->Error(), 0);

  // Half a reply, then the time-out: the half stays for the next receive.
  peer.Write({1, 2});
  EXPECT_EQ(connection->ReceiveExact(reply), TcpConnection::kReceiveResult);
  EXPECT_EQ(connection->Error(), 0);
  peer.Write({3, 4, 5});
  connection->SetReceiveTimeout(0ms);
  // Five bytes waiting means the two bytes from the timed-out receive were kept next to the three
  // new ones.
  ASSERT_TRUE(testing::WaitFor([&] { return connection->BytesWaiting() == 5; }));
  ASSERT_EQ(connection->ReceiveExact(reply), 0);
  EXPECT_EQ(reply, (Bytes{1, 2, 3, 4}));
  // A receive of bytes that are there already waits for nothing.
  Bytes last(1);
  ASSERT_EQ(connection->ReceiveExact(last), 0);
  EXPECT_EQ(last[0], 5);
  // With nothing left in the stream, the receive ends with kReceiveResult.
  EXPECT_EQ(connection->ReceiveExact(last), TcpConnection::kReceiveResult);
}

// Before a command goes out, a byte that waits is dropped when it may be a
// late or surplus answer, and kept only when every answer came and was
// taken in full. Each case leaves one byte (0xEE) waiting.
TEST(TcpConnection, WaitingBytesAreDroppedWhenTheStreamMayBeOutOfStep) {
  struct Case {
    const char* name;
    bool dropped;
    void (*leaveOneByte)(Peer&, TcpConnection&);
  };
  const Case cases[] = {
      {"the rest of an answer came after its receive timed out", true,
       [](Peer& peer, TcpConnection& connection) {
         // The first part is taken; the wait for the rest runs out.
         peer.Write({0xA0});
         Bytes part(1);
         ASSERT_EQ(connection.ReceiveExact(part), 0);
         connection.SetReceiveTimeout(20ms);
         EXPECT_EQ(connection.ReceiveExact(part), TcpConnection::kReceiveResult);
         peer.Write({0xEE});
       }},
      {"no receive followed the command", true,
       [](Peer& peer, TcpConnection&) { peer.Write({0xEE}); }},
      {"the receive took less than came", true,
       [](Peer& peer, TcpConnection& connection) {
         peer.Write({0xA0, 0xEE});
         // Both bytes must have arrived before the one-byte receive, so 0xEE is certainly left
         // over.
         ASSERT_TRUE(testing::WaitFor([&] { return connection.BytesWaiting() == 2; }));
         Bytes answer(1);
         ASSERT_EQ(connection.ReceiveExact(answer), 0);
       }},
      {"the answer filled the whole buffer", true,
       [](Peer& peer, TcpConnection& connection) {
         // An answer that fills the buffer exactly, plus one surplus byte.
         Bytes answer(TcpConnection::kBufferSize, 0xA0);
         Bytes sent = answer;
         sent.push_back(0xEE);
         peer.Write(sent);
         ASSERT_TRUE(
             testing::WaitFor([&] { return connection.BytesWaiting() == sent.size(); }));
         ASSERT_EQ(connection.ReceiveExact(answer), 0);
       }},
      {"the peer may speak unasked", true,
       [](Peer& peer, TcpConnection& connection) {
         // After ExpectUnasked, a waiting byte is dropped even when the answer before it was taken
         // in full.
         connection.ExpectUnasked();
         peer.Write({0xA0});
         Bytes answer(1);
         ASSERT_EQ(connection.ReceiveExact(answer), 0);
         peer.Write({0xEE});
       }},
      {"every answer was taken in full", false,
       [](Peer& peer, TcpConnection& connection) {
         // The extra byte arrives only after the one-byte answer was fully taken, so it is the one
         // case where it is kept.
         peer.Write({0xA0});
         Bytes answer(1);
         ASSERT_EQ(connection.ReceiveExact(answer), 0);
         peer.Write({0xEE});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto connection = ConnectTo(peer);
    ASSERT_TRUE(peer.Accept());
    // Discards before the first command too, so each case starts with the same pattern of a
    // discard followed by a send.
    connection->DiscardWaiting();
    ASSERT_EQ(connection->Send(Bytes{0x10}), 0);
    ASSERT_EQ(peer.Read(kArrives), Bytes{0x10});
    c.leaveOneByte(peer, *connection);
    // 0xEE must have arrived before DiscardWaiting decides whether to drop it.
    ASSERT_TRUE(testing::WaitFor([&] { return connection->BytesWaiting() == 1; }));

    connection->DiscardWaiting();
    ASSERT_EQ(connection->Send(Bytes{0x20}), 0);
    ASSERT_EQ(peer.Read(kArrives), Bytes{0x20});
    peer.Write({0x01});
    connection->SetReceiveTimeout(kArrives);
    Bytes next(1);
    ASSERT_EQ(connection->ReceiveExact(next), 0);
    // The next receive yields 0xEE if the byte was kept, or the peer's new 0x01 if it was dropped.
    EXPECT_EQ(next[0], c.dropped ? 0x01 : 0xEE);
  }
}

TEST(TcpConnection, CloseOnAnotherThreadEndsAWaitingReceiveAndSend) {
  Peer peer;
  auto connection = ConnectTo(peer);
  ASSERT_TRUE(peer.Accept());
  auto receiving = std::async(std::launch::async, [&] {
    Bytes reply(4);
    return connection->ReceiveExact(reply);
  });
  // After 100 ms the receive is still waiting, so Close is what ends it.
  EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
  connection->Close();
  ASSERT_EQ(receiving.wait_for(kArrives), std::future_status::ready);
  EXPECT_EQ(receiving.get(), TcpConnection::kEnded);

  // A peer that takes nothing: the send waits for room until the close.
  ASSERT_EQ(connection->Reopen(), 0);
  ASSERT_TRUE(peer.Accept());
  auto sending = std::async(std::launch::async, [&] {
    const Bytes chunk(TcpConnection::kBufferSize, 0x55);
    // The peer never reads, so once the socket buffers fill, Send blocks, and up to 100000 chunks
    // of kBufferSize are enough to reach that point.
    for (int i = 0; i < 100000; ++i) {
      if (const int32_t r = connection->Send(chunk); r != 0) return r;
    }
    return 0;
  });
  EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout);
  connection->Close();
  ASSERT_EQ(sending.wait_for(kArrives), std::future_status::ready);
  // Any nonzero result counts, since the send may end inside a call or at the next one.
  EXPECT_NE(sending.get(), 0);
}

TEST(TcpConnection, StopEndsAConnectThatIsStillWaiting) {
  // A listener whose backlog is full: further connection requests are
  // dropped, and a connect to it waits.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog of 0 and the filler already connected, the listener takes no more connections.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  std::stop_source stop;
  auto connecting = std::async(std::launch::async, [&] {
    TcpConnection connection("127.0.0.1", nullptr, ntohs(a.sin_port), 0, TcpConnection::kClient, 0,
                             stop.get_token());
    return connection.Error();
  });
  EXPECT_EQ(connecting.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  // Well within the connect's own time-out.
  ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connecting.get(), TcpConnection::kEnded);
  ::close(filler);
  ::close(listener);
}

TEST(TcpConnection, AddressesThatCannotBeUsed) {
  Peer peer;
  const int32_t port = peer.Port();
  struct Case {
    const char* ip;
    const char* localIp;
    int32_t port;
    int32_t error;
  };
  // A null address gives kMissing and an unparsable local address gives kBind; port 0, port 70000,
  // text that is not an address and an address with trailing text all give kConnect.
  const Case cases[] = {
      {nullptr, nullptr, port, TcpConnection::kMissing},
      {"not an address", nullptr, port, TcpConnection::kConnect},
      {"127.0.0.1;rm -rf /", nullptr, port, TcpConnection::kConnect},
      {"127.0.0.1", "300.1.1.1", port, TcpConnection::kBind},
      {"127.0.0.1", nullptr, 0, TcpConnection::kConnect},
      {"127.0.0.1", nullptr, 70000, TcpConnection::kConnect},
  };
  for (const Case& c : cases) {
    TcpConnection connection(c.ip, c.localIp, c.port, 0, TcpConnection::kClient, 0);
    EXPECT_EQ(connection.Error(), c.error) << (c.ip ? c.ip : "(none)");
    // A failed connection refuses every transfer with its error.
    Bytes reply(1);
    // The construction error is returned by every later transfer.
    EXPECT_EQ(connection.Send(Bytes{1}), c.error);
    EXPECT_EQ(connection.ReceiveExact(reply), c.error);
  }
  // A port that nothing listens on.
  const int unused = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listening, so a connect to this port is refused.
  ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(unused, reinterpret_cast<sockaddr*>(&a), &length);
  TcpConnection refused("127.0.0.1", nullptr, ntohs(a.sin_port), 0, TcpConnection::kClient, 0);
  EXPECT_EQ(refused.Error(), TcpConnection::kConnect);
  ::close(unused);
  // Only the first 17 characters of an address are kept.
  TcpConnection longText("127.000.000.001.99999", nullptr, port, 0, TcpConnection::kClient, 0);
  // The 21-character text keeps only its first 17 characters, ending at ".9".
  EXPECT_EQ(longText.PeerAddress(), "127.000.000.001.9");
}

TEST(TcpConnection, ServerListensOnLoopbackOnly) {
  TcpConnection server("0.0.0.0", nullptr, 0, 0, TcpConnection::kServer, 1);
  ASSERT_EQ(server.Error(), 0);
  const int32_t port = server.LocalPort();
  ASSERT_GT(port, 0);

  // ListenAccept waits for a client, so it runs on its own thread while the client connects.
  auto accepting = std::async(std::launch::async, [&] { return server.ListenAccept(); });
  TcpConnection client("127.0.0.1", nullptr, port, 0, TcpConnection::kClient, 0);
  ASSERT_EQ(client.Error(), 0);
  ASSERT_EQ(accepting.wait_for(kArrives), std::future_status::ready);
  ASSERT_TRUE(accepting.get());
  // Bound to the loopback address alone.
  TcpConnection elsewhere("127.0.0.2", nullptr, port, 0, TcpConnection::kClient, 0);
  EXPECT_EQ(elsewhere.Error(), TcpConnection::kConnect);
  // The server sends through its own buffer to the accepted client.
  server.SendBuffer()[0] = 0x11;
  ASSERT_EQ(server.SendBuffered(1), 0);
  Bytes got(1);
  ASSERT_EQ(client.ReceiveExact(got), 0);
  EXPECT_EQ(got[0], 0x11);

  // A wait for the next client ends on Close.
  TcpConnection idle("127.0.0.1", nullptr, 0, 0, TcpConnection::kServer, 1);
  auto waiting = std::async(std::launch::async, [&] { return idle.ListenAccept(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  idle.Close();
  ASSERT_EQ(waiting.wait_for(kArrives), std::future_status::ready);
  // A ListenAccept ended by Close returns false.
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace zenlo
