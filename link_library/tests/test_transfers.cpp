// The transfer routines of the device layer: control, bulk, socket and modem
// replies, with lengths that the phone or peer announces held to the space
// they are written into.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <numeric>
#include <thread>

#include "corvel/clock/clock.h"
#include "corvel/devices/fake_backend.h"
#include "device/sui.h"
#include "results/link_errors.h"
#include "stream_doubles.h"

namespace zenlo {
namespace {

using corvel::devices::testing::FakeBackend;
using corvel::devices::testing::FakeInterface;
using corvel::devices::testing::h12Reply;
using corvel::devices::testing::phonePath;
using corvel::devices::testing::RecordedRequest;
using testing::B;
using testing::Bytes;
using testing::ScriptedModem;
using testing::ScriptedSocket;

class ZenloTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<FakeBackend>();
    control = backend->add(std::string(kPhoneClass), phonePath(0x1, 8, "1&1"), false, 8, "x");
    bulk = backend->add(std::string(kPhoneClass), phonePath(0x1, 9, "1&2"), true, 9, "x");
    sui = std::make_unique<SUI>(backend);
    controlHandle = sui->OpenPath(control->path);
    bulkHandle = sui->OpenPath(bulk->path);
  }

  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<FakeInterface> control;
  std::shared_ptr<FakeInterface> bulk;
  std::unique_ptr<SUI> sui;
  DeviceHandlePtr controlHandle;
  DeviceHandlePtr bulkHandle;
};

TEST_F(ZenloTransfers, BulkSendFitsTheRequestBufferOrIsRefused) {
  EXPECT_EQ(sui->SUISendBulk(bulkHandle, Bytes(10, 0x11)), 0);
  EXPECT_EQ(sui->SUISendBulk(bulkHandle, Bytes(kMaxBulkData, 0x22)), 0);
  EXPECT_EQ(sui->SUISendBulk(bulkHandle, Bytes(4083, 0x33)), rc::BadSendSize);
  EXPECT_EQ(sui->SUISendBulk(bulkHandle, Bytes(5000, 0x33)), rc::BadSendSize);
  const auto sent = bulk->commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Bytes(10, 0x11));
  EXPECT_EQ(sent[1].size(), kMaxBulkData);

  DeviceHandlePtr none;
  EXPECT_EQ(sui->SUISendBulk(none, Bytes(1, 0)), rc::InvalidHandle);
  bulk->hangWrites = true;
  EXPECT_EQ(sui->SUISendBulk(bulkHandle, Bytes(4, 0)), rc::BulkSendTimeout);
}

TEST_F(ZenloTransfers, BulkReadTakesAtMost4096DataBytes) {
  std::vector<uint8_t> buffer(kBulkReadBufferSize);
  bulk->queueReply(Bytes(5000, 0x44));
  uint32_t length = 4096;
  ASSERT_EQ(sui->SUIRecvBulk(bulkHandle, buffer, &length, 1000), 0);
  EXPECT_EQ(length, 4096u);
  EXPECT_EQ(buffer[0], 0x44);
  length = 4096;
  ASSERT_EQ(sui->SUIRecvBulk(bulkHandle, buffer, &length, 1000), 0);
  EXPECT_EQ(length, 5000u - 4096u);
  bulk->queueReply(Bytes{});
  length = 4096;
  EXPECT_EQ(sui->SUIRecvBulk(bulkHandle, buffer, &length, 1000), 0);
  EXPECT_EQ(length, 0u);

  // Nothing comes: a time-out, and the handle stays usable.
  length = 4096;
  EXPECT_EQ(sui->SUIRecvBulk(bulkHandle, buffer, &length, 20), rc::BulkReadTimeout);
  EXPECT_TRUE(bulkHandle);
  std::vector<uint8_t> small(100);
  EXPECT_EQ(sui->SUIRecvBulk(bulkHandle, small, &length, 20), rc::MissingArgument);
}

TEST_F(ZenloTransfers, ControlReceiveWithAndWithoutReply) {
  std::vector<uint8_t> out(8192);
  int32_t length = -1;
  // Flag set and nothing waiting: no error, nothing fetched.
  EXPECT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, 30, 1), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(control->lastFetchCapacity, 0u);
  // Flag clear: the fetch still goes out, with wLength 8 and capacity 12.
  EXPECT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, 30, 0), 0);
  EXPECT_EQ(control->lastFetchLength, 8u);
  EXPECT_EQ(control->lastFetchCapacity, 12u);

  control->queueReply(Bytes(16, 0x55));
  ASSERT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, 1000, 1), 0);
  EXPECT_EQ(control->lastFetchLength, 0x18u);
  EXPECT_EQ(control->lastFetchCapacity, 28u);
  EXPECT_EQ(length, 28);  // the driver's header, the message header, 16 bytes
  EXPECT_EQ(out[12], 0x55);
}

// The fetch of a reply that the first status request already found is
// still bounded: it gets the whole time-out (at least the least wait a
// request gets), never an endless one or none.
TEST_F(ZenloTransfers, ControlFetchOfAReplyFoundAtOnceKeepsATimeOut) {
  struct Case {
    const char* name;
    uint32_t timeoutMs;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"a time-out shorter than the least wait", 30, milliseconds(250), milliseconds(250)},
      {"a time-out of none", 0, milliseconds(250), milliseconds(250)},
      {"a longer time-out", 1500, milliseconds(250), milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->queueReply(Bytes(4, 0x5A));
    const size_t before = control->requests().size();
    std::vector<uint8_t> out(8192);
    int32_t length = 0;
    ASSERT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, c.timeoutMs, 1), 0);
    EXPECT_EQ(length, 16);
    const auto requests = control->requests();
    ASSERT_EQ(requests.size(), before + 2) << "one status request, one fetch";
    const RecordedRequest& fetch = requests.back();
    ASSERT_GE(fetch.in.size(), 2u);
    EXPECT_EQ(fetch.in[1], 0x01);
    EXPECT_GE(fetch.timeout, c.least);
    EXPECT_LE(fetch.timeout, c.most);
  }
}

// A silent phone is polled soon after the command, then less and less
// often: the pauses between status requests begin at a tenth of a
// millisecond and grow to at most 10 ms. A manual clock times them, so only
// the pauses the receive takes count.
TEST_F(ZenloTransfers, ControlPollsOfASilentPhoneBackOff) {
  control->responder = [](const Bytes&) { return std::optional<Bytes>(); };
  corvel::clock::ManualClock clock;
  corvel::clock::install(&clock);
  struct Restore {
    ~Restore() { corvel::clock::install(nullptr); }
  } restore;
  struct Case {
    const char* name;
    uint32_t timeoutMs;
    size_t least;
    size_t most;
  };
  const Case cases[] = {
      // Pauses of 10 ms from the start would poll once.
      {"the first polls follow each other closely", 1, 5, 20},
      // Pauses of 0.1 ms throughout would poll 10,000 times; pauses longer
      // than 10 ms fewer than 100 times.
      {"then they thin out to one each 10 ms", 1000, 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = control->requests().size();
    std::vector<uint8_t> out(64);
    int32_t length = -1;
    ReplyTrack track;
    EXPECT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, c.timeoutMs, 1, &track), 0);
    EXPECT_EQ(length, 0);
    const size_t polls = control->requests().size() - before;
    EXPECT_GE(polls, c.least);
    EXPECT_LE(polls, c.most);
  }
}

TEST_F(ZenloTransfers, ControlReplyLongerThanTheBufferIsCutAndDrained) {
  control->forcedLength = 0xFFFF;
  control->queueReply(Bytes(4, 0x01));
  std::vector<uint8_t> out(8192, 0);
  int32_t length = 0;
  ASSERT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, 1000, 1), 0);
  EXPECT_EQ(length, 8192);
  EXPECT_EQ(control->lastFetchCapacity, 0xFFFFu + 12);
  EXPECT_EQ(control->repliesWaiting(), 0u);
}

TEST_F(ZenloTransfers, ControlSendDrainsOldRepliesAndTreatsATimeOutAsFailure) {
  control->queueReply(B("old one"));
  control->queueReply(B("old two"));
  Bytes frame = {0x41, 0x02, 0x00, 0x00, 0x08, 0x00, 0x0A, 0x00, 0xAB, 0xCD};
  ASSERT_EQ(sui->SUISendCtrl(controlHandle, frame), 0);
  EXPECT_EQ(control->commands().back(), Bytes({0xAB, 0xCD}));
  EXPECT_EQ(control->repliesWaiting(), 1u) << "only the new command's reply is left";

  EXPECT_EQ(sui->SUISendCtrl(controlHandle, Bytes{0x41, 0x02}), rc::MissingArgument);
  control->hangWrites = true;
  EXPECT_EQ(sui->SUISendCtrl(controlHandle, frame), rc::CtlSendFailed);
  control->remove();
  EXPECT_NE(sui->SUISendCtrl(controlHandle, frame), 0);
}

// A send asks the phone's status before every command, however the last
// exchange ended; whatever it left behind, or the phone queued unasked, the
// second command's receive gets its own reply.
TEST_F(ZenloTransfers, ControlSendLooksForLeftoversBeforeEverySend) {
  const Bytes first = {0xA1, 0xA1};
  const Bytes second = {0xB2, 0xB2};
  auto frame = [](const Bytes& payload) {
    Bytes f = {0x41, 0x02, 0x00, 0x00, 0x08, 0x00, static_cast<uint8_t>(payload.size()), 0x00};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  };
  auto statusPolls = [&] {
    int n = 0;
    for (const auto& r : control->requests()) {
      n += r.in.size() >= 2 && r.in[0] == 0xC1 && r.in[1] == 0x00;
    }
    return n;
  };
  struct Case {
    const char* name;
    // Runs the first exchange on the fixture's interface and track.
    std::function<void(ReplyTrack&)> firstExchange;
  };
  auto sendFirst = [&](ReplyTrack& track) {
    ASSERT_EQ(sui->SUISendCtrl(controlHandle, frame(first), &track), 0);
  };
  auto receive = [&](ReplyTrack& track, int32_t timeoutMs) {
    std::vector<uint8_t> out(8192);
    int32_t length = 0;
    EXPECT_EQ(sui->SUICtlRecv(controlHandle, out, 8, &length, timeoutMs, 1, &track), 0);
    out.resize(static_cast<size_t>(length));
    return out;
  };
  const Case cases[] = {
      {"the reply was taken whole",
       [&](ReplyTrack& track) {
         sendFirst(track);
         receive(track, 1000);
       }},
      {"the phone queued an answer nobody asked for after the reply was taken whole",
       [&](ReplyTrack& track) {
         sendFirst(track);
         receive(track, 1000);
         control->queueReply(B("stale"));
       }},
      {"the reply came after its receive gave up",
       [&](ReplyTrack& track) {
         control->responder = [](const Bytes&) { return std::optional<Bytes>(); };
         sendFirst(track);
         EXPECT_TRUE(receive(track, 30).empty());
         control->queueReply(B("stale"));
         control->responder = [](const Bytes& c) { return std::optional<Bytes>(h12Reply(c)); };
       }},
      {"another reply waited beside it",
       [&](ReplyTrack& track) {
         sendFirst(track);
         control->queueReply(B("stale"));
         receive(track, 1000);
       }},
      {"a later send failed, yet the phone may answer it",
       [&](ReplyTrack& track) {
         sendFirst(track);
         receive(track, 1000);
         control->answer = corvel::devices::IoStatus::Failed;
         // The status asked first fails already, and the send with it.
         EXPECT_NE(sui->SUISendCtrl(controlHandle, frame(first), &track), 0);
         control->answer.reset();
         controlHandle = sui->OpenPath(control->path);
         control->queueReply(B("stale"));
       }},
      {"nothing was sent on this interface yet",
       [&](ReplyTrack&) { control->queueReply(B("stale")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controlHandle.reset();
    bulkHandle.reset();
    sui.reset();
    SetUp();
    ReplyTrack track;
    c.firstExchange(track);
    const int pollsBefore = statusPolls();
    ASSERT_EQ(sui->SUISendCtrl(controlHandle, frame(second), &track), 0);
    EXPECT_GT(statusPolls(), pollsBefore);
    const auto reply = receive(track, 1000);
    const Bytes stale = B("stale");
    EXPECT_NE(std::search(reply.begin(), reply.end(), second.begin(), second.end()), reply.end());
    EXPECT_EQ(std::search(reply.begin(), reply.end(), stale.begin(), stale.end()), reply.end());
    EXPECT_EQ(control->repliesWaiting(), 0u);
  }
}

TEST_F(ZenloTransfers, SocketRepliesByFraming) {
  std::vector<uint8_t> out(8192);
  int32_t length = 0;
  {
    // An 8-byte header announcing 0x2000 bytes is taken as 4088.
    ScriptedSocket socket;
    Bytes header = {0, 0, 0x81, 0x23, 0x20, 0x00, 0, 0};
    socket.feed(header);
    socket.feed(Bytes(0x2000, 0x66));
    ASSERT_EQ(sui->SUIRecvSock(&socket, out, &length, 100, SUID_FRAME_HDR8), 0);
    EXPECT_EQ(length, 8 + 4088);
    EXPECT_EQ(socket.left(), 0x2000u - 4088);
    EXPECT_EQ(socket.timeout, std::chrono::milliseconds(100));
  }
  {
    ScriptedSocket socket;
    socket.feed(h12Reply({}));
    ASSERT_EQ(sui->SUIRecvSock(&socket, out, &length, 100, SUID_FRAME_HDR12), 0);
    EXPECT_EQ(length, 12);
  }
  {
    // 20000 data bytes into 8192 bytes of room: cut, and the rest read.
    ScriptedSocket socket;
    socket.feed(h12Reply(Bytes(20000, 0x77)));
    ASSERT_EQ(sui->SUIRecvSock(&socket, out, &length, 100, SUID_FRAME_HDR12), 0);
    EXPECT_EQ(length, 8192);
    EXPECT_EQ(socket.left(), 0u);
  }
  {
    // More than 1 MiB announced: 1 MiB is taken, then the receive stops.
    ScriptedSocket socket;
    Bytes header(12, 0);
    header[9] = 0x20;  // 2 MiB
    socket.feed(header);
    socket.feed(Bytes(2 * 1048576, 0x01));
    EXPECT_EQ(sui->SUIRecvSock(&socket, out, &length, 100, SUID_FRAME_HDR12),
              rc::SocketReplyTooLong);
    EXPECT_EQ(socket.received(), 12u + 1048576u);
  }
  {
    ScriptedSocket socket;
    socket.feed(Bytes(5, 0));
    EXPECT_EQ(sui->SUIRecvSock(&socket, out, &length, 100, SUID_FRAME_HDR12),
              rc::SocketReceiveFailed);
    EXPECT_EQ(sui->SUIRecvSock(nullptr, out, &length, 100, SUID_FRAME_HDR12), rc::NoSocket);
    EXPECT_EQ(sui->SUIRecvSock(&socket, out, &length, 100, SUID_FRAME_FLASH), rc::BadStreamKind);
  }
}

TEST_F(ZenloTransfers, SocketSendReconnectsOnceAndSplitsLongCommands) {
  ScriptedSocket socket;
  socket.failSends = 1;
  EXPECT_EQ(sui->SUISendSock(&socket, B("\x10\x01~")), 0);
  EXPECT_EQ(socket.reopens, 1);
  EXPECT_EQ(sui->ReplyMode(), 1);
  EXPECT_EQ(sui->LastCommandByte(), 0x10);
  socket.failSends = 2;
  EXPECT_EQ(sui->SUISendSock(&socket, B("AT\r")), rc::SocketSendFailed);
  EXPECT_EQ(sui->ReplyMode(), 0);

  socket.sent.clear();
  socket.heldBack.clear();
  EXPECT_EQ(sui->SUISendSock(&socket, Bytes(10000, 1)), 0);
  ASSERT_EQ(socket.sent.size(), 3u);
  EXPECT_EQ(socket.sent[2].size(), 10000u - 8192u);
  // Every piece but the last may wait for the rest; the last must not, or
  // the command would sit in the link.
  EXPECT_EQ(socket.heldBack, (std::vector<bool>{true, true, false}));
}

TEST_F(ZenloTransfers, ModemRepliesInTextAndFrameMode) {
  std::vector<uint8_t> out(8192);
  int32_t length = 0;
  {
    ScriptedModem modem;
    modem.chunks.push_back(B("stale"));
    ASSERT_EQ(sui->SUISendModem(&modem, B("at+cgmr\r")), 0);
    EXPECT_TRUE(modem.chunks.empty()) << "what was waiting is drained before the write";
    modem.chunks.push_back(B("AT\r\r"));
    modem.chunks.push_back(B("\nOK\r\n"));
    ASSERT_EQ(sui->SUIRecvModem(&modem, out, &length, 1000), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + length), "AT\r\r\nOK\r\n");
  }
  {
    ScriptedModem modem;
    ASSERT_EQ(sui->SUISendModem(&modem, Bytes{0x4B, 0x01, 0x7E}), 0);
    modem.chunks.push_back(Bytes{0x99, 0x7E});        // not this command's: dropped
    modem.chunks.push_back(Bytes{0x4B, 0x02, 0x7E});  // complete at '~'
    ASSERT_EQ(sui->SUIRecvModem(&modem, out, &length, 1000), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Bytes({0x4B, 0x02, 0x7E}));
  }
  {
    ScriptedModem modem;
    ASSERT_EQ(sui->SUISendModem(&modem, B("AT\r")), 0);
    modem.chunks.push_back(B("AT\r\r\nbusy"));
    EXPECT_EQ(sui->SUIRecvModem(&modem, out, &length, 30), rc::ModemReplyIncomplete);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(sui->SUIRecvModem(&modem, out, &length, 0), 0);
    EXPECT_EQ(length, 0);
  }
  ScriptedModem failing;
  failing.failWrite = true;
  EXPECT_EQ(sui->SUISendModem(&failing, B("AT\r")), rc::ModemWriteFailed);
  EXPECT_EQ(sui->SUISendModem(nullptr, B("AT\r")), rc::ModemHandleInvalid);
}

// A stop ends a request that is still waiting on the phone.
TEST_F(ZenloTransfers, ShutdownEndsWaitingRequests) {
  std::vector<uint8_t> buffer(kBulkReadBufferSize);
  uint32_t length = 4096;
  int32_t result = 0;
  std::jthread reader([&] { result = sui->SUIRecvBulk(bulkHandle, buffer, &length, 60000); });
  // The stop comes once the read waits in the device.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bulk->requestsOf(IOCTL_PHONE_BULK_READ) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GT(bulk->requestsOf(IOCTL_PHONE_BULK_READ), 0);
  sui->Shutdown();
  reader.join();
  EXPECT_NE(result, 0);
  EXPECT_EQ(sui->SUISendBulk(bulkHandle, Bytes(1, 0)), rc::InvalidHandle);
}

}  // namespace
}  // namespace zenlo

namespace zenlo {
namespace {

// A control reply held to its 8-byte header: the driver's header, the
// reply-message marker, the header with its data length, the data.
TEST(ZenloControlReplyCheck, CutAndOversizedRepliesAreRefused) {
  auto message = [](uint16_t announced, size_t carried) {
    Bytes m = {0x13,
               0,
               0,
               0,
               0x01,
               0,
               0,
               0,
               0,
               0,
               0x00,
               0x00,
               0x80,
               0x20,
               static_cast<uint8_t>(announced >> 8),
               static_cast<uint8_t>(announced & 0xFF),
               0,
               0};
    m.resize(m.size() + carried, 0x5A);
    return m;
  };
  struct Case {
    const char* name;
    Bytes reply;
    int32_t expected;
  };
  const Bytes unmarked = {0x13, 0, 0, 0, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E};
  Bytes cutHeader = message(5, 5);
  cutHeader.resize(14);
  for (const Case& c :
       {Case{"whole", message(5, 5), rc::Ok}, Case{"with bytes after it", message(5, 9), rc::Ok},
        Case{"cut data", message(600, 10), rc::IncompleteBulkReply},
        Case{"cut header", cutHeader, rc::IncompleteBulkReply},
        Case{"beyond the limit", message(5000, 10), rc::ReplyTooLarge},
        Case{"no marker: not judged", unmarked, rc::Ok}}) {
    EXPECT_EQ(CheckControlReply(c.reply, 4096), c.expected) << c.name;
  }
}

// What is owed: a command superseded before its reply came; never the one
// last sent, and never twice.
TEST(ZenloReplyTrack, LateRepliesAndTheWaitForThem) {
  ReplyTrack track;
  EXPECT_EQ(track.LateReplyWait(), std::chrono::milliseconds(0));
  track.NoteSent(uint8_t{1});
  track.NoteUnanswered(std::chrono::milliseconds(700));
  EXPECT_EQ(track.LateReplyWait(), std::chrono::milliseconds(700));
  EXPECT_FALSE(track.TakeOwed(1));  // still the command awaited
  track.NoteSent(uint8_t{2});
  EXPECT_EQ(track.LateReplyWait(), std::chrono::milliseconds(0));
  EXPECT_TRUE(track.TakeOwed(1));
  EXPECT_FALSE(track.TakeOwed(1));
  EXPECT_FALSE(track.TakeOwed(3));  // no command had it
  track.NoteAnswered();
  track.NoteSent(uint8_t{3});
  EXPECT_FALSE(track.TakeOwed(2));  // answered
  track.NoteUnanswered(std::chrono::hours(1));
  EXPECT_EQ(track.LateReplyWait(), ReplyTrack::kMostLateWait);
  track.NoteAnswered();
  EXPECT_EQ(track.LateReplyWait(), std::chrono::milliseconds(0));
  // Asks for one reply that each waited part of its time-out.
  track.NoteSent(uint8_t{4});
  track.NoteUnanswered(std::chrono::milliseconds(600));
  track.NoteUnanswered(std::chrono::milliseconds(150));
  EXPECT_EQ(track.LateReplyWait(), std::chrono::milliseconds(750));
  track.NoteUnanswered(std::chrono::milliseconds(4900));
  EXPECT_EQ(track.LateReplyWait(), ReplyTrack::kMostLateWait);
}

}  // namespace
}  // namespace zenlo
