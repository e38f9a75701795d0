// The phone on a real pseudo-terminal and on loopback sockets, in-process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "io_support.h"
#include "sim_test_support.h"

using namespace corvel::sim;
using namespace simtest;

// Two rounds open the same device path. The second round shows the phone still answers after the
// first descriptor is closed.
TEST(PtyPhone, AnswersZ3RFramesAndAtCommandsAndSurvivesAReopen) {
  PhoneModel phone(config());
  PtyPhone pty(phone);
  for (int round = 0; round < 2; ++round) {
    const int fd = openRawTerminal(pty.devicePath());
    ASSERT_GE(fd, 0) << pty.devicePath();
    // This reads two bytes of element 294. The reply is 27 bytes: 24 bytes of framing plus one
    // status byte and two data bytes.
    ASSERT_TRUE(writeAll(fd, serialFrame(kRdelem, address(294, 1, 0, 2))));
    const Bytes reply = readFor(fd, 24 + 3, kArrive);
    ASSERT_EQ(reply.size(), 27u);
    // On success the high nibble of index 16 is 8. Under fail_flag it is 7.
    EXPECT_EQ(reply[16] >> 4, 8);
    // 0x00 at index 22 is the value the model gives as its success status.
    EXPECT_EQ(reply[22], 0x00);
    ASSERT_TRUE(writeAll(fd, text("AT\r")));
    // The nine bytes are the echoed "AT\r" followed by "\r\nOK\r\n".
    EXPECT_EQ(readFor(fd, 9, kArrive), hex("41540D0D0A4F4B0D0A"));
    ::close(fd);
  }
}

TEST(PtyPhone, ASplitReplyArrivesWhole) {
  PhoneModel phone(config());
  // split=4 with a 20 ms gap between pieces: the reader must still collect the full count within
  // kArrive.
  ASSERT_TRUE(phone.faults().apply("split=4"));
  ASSERT_TRUE(phone.faults().apply("split_gap=20"));
  PtyPhone pty(phone);
  const int fd = openRawTerminal(pty.devicePath());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, serialFrame(kVersion, hex("FFFF"))));
  // The version reply is 24 bytes of framing plus the version text.
  const Bytes reply = readFor(fd, 24 + phone.softwareVersion().size(), kArrive);
  EXPECT_EQ(reply.size(), 24 + phone.softwareVersion().size());
  ::close(fd);
}

// A peer that left while the phone still streams to it: the write fails,
// and the process the phone runs in goes on (SIGPIPE would end it here).
TEST(FrontEnds, AWriteToASocketWhosePeerHasGoneFailsAndTheProcessGoesOn) {
  // The peer end is closed before any write, so the write hits a stream with no reader.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  const std::uint8_t byte = 0x7E;
  errno = 0;
  // writeSome must return -1 with errno EPIPE rather than raise SIGPIPE. errno is cleared first so
  // a stale EPIPE cannot pass the check.
  EXPECT_EQ(writeSome(pair[0], true, &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);
}

class LanPhoneTest : public ::testing::Test {
 protected:
  // Port 0 for all six lets the system pick free ports. boundPorts() then gives the numbers
  // actually bound, which every test connects to.
  LanPhoneTest() : phone(config()) {
    LanPhone::Options options;
    options.ports = LanPorts{0, 0, 0, 0, 0, 0};  // ephemeral: tests run side by side
    lan = std::make_unique<LanPhone>(phone, options);
    ports = lan->boundPorts();
  }
  // phone is declared before lan, so it is built first and destroyed after the LanPhone that holds
  // a reference to it.
  PhoneModel phone;
  std::unique_ptr<LanPhone> lan;
  LanPorts ports;
};

// The test-command port answers a frame with no setup packet first. reply[1] echoes sequence 0x33,
// and reply[11] is the low byte of the length, 5.
TEST_F(LanPhoneTest, TestCommandPortAnswersFramesWithoutSetupPacket) {
  const int fd = connectTcp("127.0.0.1", ports.testCommand);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, z3r05Body(0x33, kRdelem, address(50, 1, 0, 4))));
  const Bytes reply = readFor(fd, 12 + 5, kArrive);
  ASSERT_EQ(reply.size(), 17u);
  EXPECT_EQ(reply[1], 0x33);
  EXPECT_EQ(reply[11], 5);
  // A "Z3R" frame without data is answered once the stream goes quiet.
  ASSERT_TRUE(writeAll(fd, hex("00 00 00 01 00 00 00 00")));
  // This reply is 8 bytes plus the version text.
  const Bytes version = readFor(fd, 8 + phone.softwareVersion().size(), kArrive);
  EXPECT_EQ(version.size(), 8 + phone.softwareVersion().size());
  ::close(fd);
}

TEST_F(LanPhoneTest, ModemPortSpeaksAtAndDiagnosticFrames) {
  const int fd = connectTcp("127.0.0.1", ports.modem);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, text("at+cgsn\r")));
  // The modem port echoes the command, then answers with the configured IMEI and OK.
  const std::string expected = "at+cgsn\r\r\n" + phone.config().imei + "\r\n\r\nOK\r\n";
  EXPECT_EQ(readFor(fd, expected.size(), kArrive), text(expected));
  const auto fcs = wire::fcs16(hex("1C"));
  ASSERT_TRUE(writeAll(
      fd, Bytes{0x1C, static_cast<std::uint8_t>(fcs), static_cast<std::uint8_t>(fcs >> 8), 0x7E}));
  // Diagnostic 0x1C answers "1C 08 00" (see test_model). Its two FCS bytes and the 0x7E flag bring
  // it to six bytes.
  const Bytes reply = readFor(fd, 6, kArrive);
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_EQ(reply.front(), 0x1C);
  EXPECT_EQ(reply.back(), 0x7E);
  ::close(fd);
}

TEST_F(LanPhoneTest, DatalogPortsStreamInOrder) {
  const int mcu = connectTcp("127.0.0.1", ports.mcuLog);
  ASSERT_GE(mcu, 0);
  // The first 5000 bytes on the MCU log port must equal the checkable stream from offset 0.
  const Bytes got = readFor(mcu, 5000, kArrive);
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got, DatalogStream::expected(DatalogChannel::Mcu, 0, got.size()));
  ::close(mcu);
  // Flash ports take a connection and what is sent to them.
  const int flash = connectTcp("127.0.0.1", ports.apFlash);
  ASSERT_GE(flash, 0);
  EXPECT_TRUE(writeAll(flash, Bytes(1000, 0x55)));
  // kSilence passes with no byte, so the flash port sends nothing back.
  EXPECT_TRUE(readFor(flash, 1, kSilence).empty());
  ::close(flash);
}

TEST_F(LanPhoneTest, TheCloseFaultDropsTheConnection) {
  ASSERT_TRUE(phone.faults().apply("close"));
  const int fd = connectTcp("127.0.0.1", ports.testCommand);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, z3r05Body(1, kRdelem, address(50, 1, 0, 1))));
  // poll must report readability within kArrive. The read then returning 0 shows an orderly end of
  // stream, not a reply.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kArrive.count())), 1);
  std::uint8_t byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // end of stream
  ::close(fd);
}

// CPU time of the whole process (every thread) so far.
std::chrono::nanoseconds processCpuTime() {
  // CLOCK_PROCESS_CPUTIME_ID counts every thread, so a phone thread that spins shows here.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Ten of the 17 bytes are sent and the rest held for 1.5 s. A busy-waiting phone would use about
// as much CPU time as wall time, so staying under half shows it blocks.
TEST_F(LanPhoneTest, HalfAFrameHeldByAClientCostsNoCpuWhileItWaits) {
  const int fd = connectTcp("127.0.0.1", ports.testCommand);
  ASSERT_GE(fd, 0);
  const Bytes frame = z3r05Body(0x21, kRdelem, address(50, 1, 0, 4));
  ASSERT_TRUE(writeAll(fd, Bytes(frame.begin(), frame.begin() + 10)));
  const auto cpuBefore = processCpuTime();
  const auto wallBefore = std::chrono::steady_clock::now();
  // Nothing answers half a frame; the phone waits for the rest meanwhile.
  EXPECT_TRUE(readFor(fd, 1, std::chrono::milliseconds(1500)).empty());
  const auto cpu = processCpuTime() - cpuBefore;
  const auto wall = std::chrono::steady_clock::now() - wallBefore;
  EXPECT_LT(cpu, wall / 2) << "the phone spun while the client held half a frame";
  // The rest of the frame is still taken and answered.
  ASSERT_TRUE(writeAll(fd, Bytes(frame.begin() + 10, frame.end())));
  const Bytes reply = readFor(fd, 12 + 5, kArrive);
  ASSERT_EQ(reply.size(), 17u);
  EXPECT_EQ(reply[1], 0x21);
  ::close(fd);
}

TEST(LanPhone, RefusesAnAddressItCannotUse) {
  PhoneModel phone(config());
  LanPhone::Options options;
  options.address = "not-an-address";
  // An address that cannot be parsed makes the constructor throw std::system_error.
  EXPECT_THROW(LanPhone(phone, options), std::system_error);
}
