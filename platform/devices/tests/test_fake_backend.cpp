// The tests' double of a backend: what the link library's tests rely on it
// to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "corvel/devices/fake_backend.h"

using namespace corvel::devices;
using namespace corvel::devices::testing;
using namespace std::chrono_literals;

namespace {

// Sends one request with a 50 ms time-out through a buffer of outSize bytes, and copies back at
// most as many bytes as the result reports.
IoResult send(DeviceHandle& h, uint32_t code, const Bytes& in, std::size_t outSize,
              Bytes* out = nullptr) {
  Bytes buffer(outSize);
  IoResult r = h.request(code, in, buffer, 50ms);
  if (out)
    *out = Bytes(buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(std::min(r.bytesReturned, outSize)));
  return r;
}

}  // namespace

TEST(FakeBackend, PathsComeFromThePathBuilder) {
  EXPECT_EQ(phonePath(0x4d30, 8, "9&1&0&0008"),
            interfacePath(kDefaultPhoneVendorId, 0x4d30, uint8_t{8}, "9&1&0&0008"));
  EXPECT_EQ(phonePath(0x4d3f, -1, "9&1&0&0000", 0x1234),
            interfacePath(0x1234, 0x4d3f, std::nullopt, "9&1&0&0000"));
}

TEST(FakeBackend, PhoneInterfaceEchoesCommandsOverBulk) {
  FakeBackend backend;
  // One bulk phone interface numbered 3 and nothing else in the class, so index 1 must be empty.
  auto bulk = backend.add(std::string(classes::Phone), phonePath(0x1, 3, "1&1"), true, 3, "t");
  ASSERT_TRUE(backend.interfaceAt(classes::Phone, 0));
  EXPECT_FALSE(backend.interfaceAt(classes::Phone, 1));
  auto h = backend.open(bulk->path, nullptr);
  ASSERT_TRUE(h);
  Bytes info;
  ASSERT_EQ(send(*h, requests::InterfaceDescriptor, Bytes(16), kInterfaceReplySize, &info).status,
            IoStatus::Ok);
  EXPECT_EQ(info.at(8), 2);
  EXPECT_EQ(info.at(11), 3);
  // 0x02, the length, the payload.
  ASSERT_EQ(send(*h, requests::BulkWrite, Bytes{2, 2, 0, 0, 0, 'h', 'i'}, 0).status, IoStatus::Ok);
  EXPECT_EQ(bulk->commands(), (std::vector<Bytes>{Bytes{'h', 'i'}}));
  Bytes read;
  // The echo queued by the write returns as the header 14, 0, 0, 0 followed by the 14-byte
  // h12Reply of "hi". The second read finds the queue empty and times out after 50 ms.
  ASSERT_EQ(send(*h, requests::BulkRead, Bytes{2, 0, 16, 0, 0}, 4 + 4096, &read).status,
            IoStatus::Ok);
  Bytes expected = {14, 0, 0, 0};
  const Bytes reply = h12Reply(Bytes{'h', 'i'});
  expected.insert(expected.end(), reply.begin(), reply.end());
  EXPECT_EQ(read, expected);
  EXPECT_EQ(send(*h, requests::BulkRead, Bytes{2, 0, 16, 0, 0}, 4 + 4096).status,
            IoStatus::TimedOut);
  EXPECT_EQ(bulk->requestsOf(requests::BulkRead), 2);
  // Four requests were made: the interface information, the write and the two reads.
  EXPECT_EQ(bulk->requests().size(), 4u);
}

TEST(FakeBackend, FaultSwitches) {
  FakeBackend backend;
  auto recorder = backend.addRecorder(
      std::string(classes::Modem),
      interfacePath(0x2e5a, 0x4d30, uint8_t{2}, "9&1&0&0002", classes::Modem), "/dev/pts/7");
  EXPECT_EQ(backend.interfaceAt(classes::Modem, 0)->properties[1], "/dev/pts/7");
  auto h = backend.open(recorder->path, nullptr);
  ASSERT_TRUE(h);
  struct Case {
    IoStatus answer;
    uint32_t error;
  };
  // A forced answer keeps its status, but only Ok has error 0, so TimedOut here carries GenFailure
  // and not SemTimeout.
  for (const Case& c : {Case{IoStatus::Ok, 0}, Case{IoStatus::TimedOut, syserr::GenFailure},
                        Case{IoStatus::Failed, syserr::GenFailure}}) {
    recorder->answer = c.answer;
    const IoResult r = send(*h, requests::ScsiPassThrough, Bytes{1, 2, 3}, 0);
    EXPECT_EQ(r.status, c.answer);
    EXPECT_EQ(r.systemError, c.error);
  }
  ASSERT_EQ(recorder->requests().size(), 3u);
  EXPECT_EQ(recorder->requests()[0].code, requests::ScsiPassThrough);
  EXPECT_EQ(recorder->requests()[0].in, (Bytes{1, 2, 3}));
  EXPECT_EQ(recorder->requests()[0].timeout, 50ms);

  recorder->openable = false;
  uint32_t error = 0;
  EXPECT_EQ(backend.open(recorder->path, &error), nullptr);
  EXPECT_EQ(error, syserr::FileNotFound);
  // The successful open and the refused open both count.
  EXPECT_EQ(backend.opens(), 2);

  backend.unplug(recorder->path);
  EXPECT_FALSE(backend.interfaceAt(classes::Modem, 0));
  // The handle opened before the unplug still reaches the interface, and every request on it now
  // gets Gone.
  EXPECT_EQ(send(*h, requests::Control, Bytes(8), 12).status, IoStatus::Gone);
}

TEST(FakeBackend, PtyModemCarriesBothWays) {
  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(pty.path().rfind("/dev/pts/", 0), 0u);
  const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "AT\r", 3), 3);
  // The modem's slave end is raw, so the carriage return arrives unchanged and ends the read.
  EXPECT_EQ(pty.ReadUntil("\r"), "AT\r");
  pty.Write("OK\r\n");
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, 4), 4);  // written before the read: it does not wait
  EXPECT_EQ(std::string(buffer, 4), "OK\r\n");
  ::close(fd);
  pty.HangUp();
  EXPECT_FALSE(pty.ok());
}
