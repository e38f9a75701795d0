// The serial control over the scripted far end: property rules, opening and
// its faults, modem lines, buffered input and bounded waits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/serial/fake_line.h"
#include "corvel/serial/serial_control.h"
#include "corvel/testing/automation_error.h"

using corvel::testing::automationErrorOf;

using namespace std::chrono_literals;
namespace serial = corvel::serial;
using corvel::automation::AutomationError;

namespace {

// Each test gets a fresh manual clock, a fake backend whose peer records every call, and a control
// bound to that backend.
class ControlTest : public ::testing::Test {
 protected:
  // Installing the manual clock makes the control's waits advance manual time instead of sleeping.
  // TearDown removes it before the fixture and its clock are destroyed.
  void SetUp() override { corvel::clock::install(&clock); }
  void TearDown() override { corvel::clock::install(nullptr); }

  // The peer is the scripted far end. Tests arm faults and read the recorded calls through it.
  serial::FakePeer& peer() { return backend->peer(); }

  corvel::clock::ManualClock clock;
  std::shared_ptr<serial::FakeBackend> backend = std::make_shared<serial::FakeBackend>();
  // Declared after backend, so members are initialised in that order and the control receives a
  // backend that already exists.
  serial::SerialControl control{backend};
};

}  // namespace

// Lower-case letters and spaces around a field are accepted. Wrong field counts, a zero, negative,
// non-numeric or overflowing rate, data bits outside 5 to 8, and stop bits other than 1, 1.5 or 2
// are refused. The rate 300 with 1.5 stop bits parses here, even though a termios line refuses
// that value when configured.
TEST(SerialSettings, ParsesTheSettingsText) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t baud;
    serial::Parity parity;
    int dataBits;
    serial::StopBits stop;
  } cases[] = {
      {"9600,N,8,1", true, 9600, serial::Parity::None, 8, serial::StopBits::One},
      {"115200,e,7,2", true, 115200, serial::Parity::Even, 7, serial::StopBits::Two},
      {"300,O,5,1.5", true, 300, serial::Parity::Odd, 5, serial::StopBits::OneAndHalf},
      {"1200, M ,6,1", true, 1200, serial::Parity::Mark, 6, serial::StopBits::One},
      {"2400,S,8,1", true, 2400, serial::Parity::Space, 8, serial::StopBits::One},
      {"", false, 0, {}, 0, {}},
      {"9600,N,8", false, 0, {}, 0, {}},
      {"9600,N,8,1,1", false, 0, {}, 0, {}},
      {"0,N,8,1", false, 0, {}, 0, {}},
      {"-9600,N,8,1", false, 0, {}, 0, {}},
      {"96x0,N,8,1", false, 0, {}, 0, {}},
      {"99999999999,N,8,1", false, 0, {}, 0, {}},
      {"9600,X,8,1", false, 0, {}, 0, {}},
      {"9600,N,9,1", false, 0, {}, 0, {}},
      {"9600,N,4,1", false, 0, {}, 0, {}},
      {"9600,N,8,3", false, 0, {}, 0, {}},
  };
  for (const auto& c : cases) {
    const auto s = serial::parseSettings(c.text);
    // ASSERT stops the case before a missing value is dereferenced below.
    ASSERT_EQ(s.has_value(), c.valid) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->baud, c.baud) << c.text;
    EXPECT_EQ(s->parity, c.parity) << c.text;
    EXPECT_EQ(s->dataBits, c.dataBits) << c.text;
    EXPECT_EQ(s->stopBits, c.stop) << c.text;
  }
}

// Bad property values are refused whether or not the port is open. Every I/O member, including
// setting InBufferCount, needs an open port.
TEST_F(ControlTest, PropertiesRefuseBadValuesAndIOWantsAnOpenPort) {
  EXPECT_EQ(automationErrorOf([&] { control.CommPort(0); }), serial::error::InvalidPortNumber);
  EXPECT_EQ(automationErrorOf([&] { control.CommPort(256); }), serial::error::InvalidPortNumber);
  EXPECT_EQ(automationErrorOf([&] { control.Settings("fast"); }), serial::error::InvalidPropertyValue);
  // The default text is 9600,N,8,1, and it survives the refused value.
  EXPECT_EQ(control.Settings(), "9600,N,8,1");  // a refused text changes nothing
  EXPECT_EQ(automationErrorOf([&] { control.Handshaking(4); }), serial::error::InvalidPropertyValue);
  EXPECT_EQ(automationErrorOf([&] { control.InputLen(-1); }), serial::error::InvalidPropertyValue);
  EXPECT_EQ(automationErrorOf([&] { control.InputMode(2); }), serial::error::InvalidPropertyValue);

  const int32_t notOpen = serial::error::PortNotOpen;
  EXPECT_EQ(automationErrorOf([&] { control.Input(); }), notOpen);
  EXPECT_EQ(automationErrorOf([&] { control.Output("x"); }), notOpen);
  EXPECT_EQ(automationErrorOf([&] { control.InBufferCount(); }), notOpen);
  EXPECT_EQ(automationErrorOf([&] { control.InBufferCount(0); }), notOpen);
  EXPECT_EQ(automationErrorOf([&] { control.DSRHolding(); }), notOpen);
  EXPECT_EQ(automationErrorOf([&] { control.WaitForInput(1ms); }), notOpen);

  control.CommPort(7);
  control.PortOpen(true);
  // The port number is fixed while the port is open, and opening twice is an error.
  EXPECT_EQ(automationErrorOf([&] { control.CommPort(3); }), serial::error::PortAlreadyOpen);
  EXPECT_EQ(automationErrorOf([&] { control.PortOpen(true); }), serial::error::PortAlreadyOpen);
  EXPECT_EQ(control.CommPort(), 7);
  // The backend was asked to open port 7 exactly once.
  EXPECT_EQ(peer().opens, std::vector<int>{7});
}

TEST_F(ControlTest, OpeningAppliesWhatWasSetAndLaterChangesApplyAtOnce) {
  control.Settings("57600,E,7,2");
  control.Handshaking(2);
  control.DTREnable(true);
  control.RTSEnable(false);
  // While the port is closed, settings and modem-line states are only stored.
  EXPECT_TRUE(peer().configured.empty());
  EXPECT_TRUE(peer().modemLineStates.empty());

  control.PortOpen(true);
  // Opening configures the line once and sets the modem lines once. Handshaking 2 becomes RtsCts.
  ASSERT_EQ(peer().configured.size(), 1u);
  const serial::LineSettings expected{57600, serial::Parity::Even, 7, serial::StopBits::Two,
                                      serial::FlowControl::RtsCts};
  EXPECT_EQ(peer().configured[0], expected);
  EXPECT_EQ(peer().modemLineStates, (std::vector<std::pair<bool, bool>>{{true, false}}));
  EXPECT_TRUE(control.ModemLinesApplied());

  control.Settings("115200,N,8,1");
  control.Handshaking(0);
  control.RTSEnable(true);
  // Once open, each change applies at once: one configure at open, plus one each for Settings and
  // Handshaking, makes three. RTSEnable sends the pair again, with DTR kept.
  ASSERT_EQ(peer().configured.size(), 3u);
  EXPECT_EQ(peer().configured[2].baud, 115200u);
  EXPECT_EQ(peer().configured[2].flow, serial::FlowControl::None);
  EXPECT_EQ(peer().modemLineStates.back(), std::make_pair(true, true));

  peer().dsr = true;
  EXPECT_TRUE(control.DSRHolding());

  control.PortOpen(false);
  EXPECT_FALSE(control.PortOpen());
  EXPECT_EQ(peer().closes, 1);
}

// The peer has no modem lines, so applying them reports false. The control still keeps the
// requested DTR and RTS values, and DSRHolding reads false.
TEST_F(ControlTest, ALineWithoutModemLinesKeepsTheStatesAndCarriesOn) {
  peer().modemLines = false;
  control.DTREnable(true);
  control.PortOpen(true);
  EXPECT_FALSE(control.ModemLinesApplied());
  control.DTREnable(false);
  control.RTSEnable(true);
  EXPECT_FALSE(control.DTREnable());
  EXPECT_TRUE(control.RTSEnable());
  EXPECT_FALSE(control.DSRHolding());
}

// Maps each fault to its error number. A fault during configure also closes the line that was
// already opened, so the peer ends closed in every case.
TEST_F(ControlTest, FailuresToOpenLeaveThePortClosedWithTheirNumbers) {
  struct Case {
    bool atOpen;
    serial::LineFault fault;
    int32_t number;
  } cases[] = {
      {true, serial::LineFault::NoDevice, serial::error::InvalidPortNumber},
      {true, serial::LineFault::Busy, serial::error::PortAlreadyOpen},
      {true, serial::LineFault::Denied, serial::error::HardwareNotAvailable},
      {true, serial::LineFault::Io, serial::error::HardwareNotAvailable},
      {false, serial::LineFault::Unsupported, serial::error::SetCommStateFailed},
      {false, serial::LineFault::Io, serial::error::SetCommStateFailed},
  };
  for (const auto& c : cases) {
    // Both faults are reset first, so each case arms exactly one.
    peer().openFault.reset();
    peer().configureFault.reset();
    (c.atOpen ? peer().openFault : peer().configureFault) = c.fault;
    EXPECT_EQ(automationErrorOf([&] { control.PortOpen(true); }), c.number);
    EXPECT_FALSE(control.PortOpen());
    EXPECT_FALSE(peer().isOpen);
  }
  peer().configureFault.reset();
  // One failing modem-line call during open undoes the open and gives SetCommStateFailed.
  peer().modemLineFaults = 1;
  EXPECT_EQ(automationErrorOf([&] { control.PortOpen(true); }), serial::error::SetCommStateFailed);
  EXPECT_FALSE(control.PortOpen());
}

// The failed change leaves DTREnable false. The armed fault is used up, so the retry succeeds.
TEST_F(ControlTest, AFailedModemLineChangeKeepsTheOldState) {
  control.PortOpen(true);
  peer().modemLineFaults = 1;
  EXPECT_EQ(automationErrorOf([&] { control.DTREnable(true); }), serial::error::SetCommStateFailed);
  EXPECT_FALSE(control.DTREnable());
  control.DTREnable(true);
  EXPECT_TRUE(control.DTREnable());
}

TEST_F(ControlTest, InputIsBufferedAndReadInPartsOrWhole) {
  control.PortOpen(true);
  // NUL and 0xFF pass through untouched, so Input must not treat the bytes as C strings.
  peer().arrive(std::string("\x00\x01\xFF", 3) + "abc");
  EXPECT_EQ(control.InBufferCount(), 6);
  // InputLen 2 takes two bytes and leaves four. InputLen 0 takes everything, and an empty buffer
  // gives an empty string.
  control.InputLen(2);
  EXPECT_EQ(control.Input(), std::string("\x00\x01", 2));
  EXPECT_EQ(control.InBufferCount(), 4);
  control.InputLen(0);
  EXPECT_EQ(control.Input(),
            "\xFF"
            "abc");
  EXPECT_EQ(control.Input(), "");

  peer().arrive("stale");
  EXPECT_EQ(control.InBufferCount(), 5);
  // Setting the count to 0 empties the control's buffer and asks the line to discard its input.
  // Any other value is refused.
  control.InBufferCount(0);
  EXPECT_EQ(control.InBufferCount(), 0);
  EXPECT_EQ(peer().discards, 1);
  EXPECT_EQ(automationErrorOf([&] { control.InBufferCount(3); }), serial::error::InvalidPropertyValue);

  // These bytes are still at the peer when the port closes, so they survive the reopen and are
  // read before "x".
  peer().arrive("dropped");
  control.PortOpen(false);
  control.PortOpen(true);
  peer().arrive("x");
  EXPECT_EQ(control.Input(),
            "dropped"
            "x")
      << "closing drops only what the control held";

  peer().readFault = serial::LineFault::Io;
  EXPECT_EQ(automationErrorOf([&] { control.Input(); }), serial::error::ReadFailed);
}

// On the manual clock the bytes come at 50 ms. A 20 ms wait ends at 20, and the next wait ends at
// 50, not after its 1 s. A further 10 ms brings the clock to 60, and the hung-up wait takes its
// full 30, reaching 90.
TEST_F(ControlTest, WaitForInputEndsOnArrivalOrTimeOut) {
  control.PortOpen(true);
  peer().arrive("late", 50ms);
  const auto start = clock.now();
  EXPECT_FALSE(control.WaitForInput(20ms));
  EXPECT_EQ(clock.now() - start, 20ms);
  EXPECT_TRUE(control.WaitForInput(1s));
  EXPECT_EQ(clock.now() - start, 50ms) << "the wait ends when the bytes come";
  EXPECT_EQ(control.InBufferCount(), 4);

  // Bytes already held do not end a wait for new ones.
  EXPECT_FALSE(control.WaitForInput(10ms));
  EXPECT_EQ(clock.now() - start, 60ms);

  peer().hungUp = true;
  EXPECT_FALSE(control.WaitForInput(30ms));
  EXPECT_EQ(clock.now() - start, 90ms) << "a line whose far end has gone still waits";
}

TEST_F(ControlTest, OutputSendsEverythingOrGivesUpWhenTheDeviceStalls) {
  control.PortOpen(true);
  // The peer takes at most 3 bytes per write, so the 10 bytes need four writes (3+3+3+1). Output
  // loops until all of them are sent.
  peer().writeChunk = 3;
  control.Output(std::string("\x00\x7E\xAA payload", 10));
  EXPECT_EQ(peer().written, std::string("\x00\x7E\xAA payload", 10));

  // A peer that accepts nothing makes Output give up once the 200 ms stall time-out has passed on
  // the manual clock.
  peer().stallWrites = true;
  control.OutputStallTimeout(200ms);
  const auto start = clock.now();
  EXPECT_EQ(automationErrorOf([&] { control.Output("blocked"); }), serial::error::WriteFailed);
  EXPECT_GE(clock.now() - start, 200ms);

  peer().stallWrites = false;
  peer().writeFault = serial::LineFault::Io;
  EXPECT_EQ(automationErrorOf([&] { control.Output("x"); }), serial::error::WriteFailed);
}

TEST_F(ControlTest, AnswersFromTheFarEndFollowWhatWasWritten) {
  control.PortOpen(true);
  // The hook schedules an echo 5 ms after each write. Nothing is buffered right after Output, and
  // the wait advances the clock to the echo.
  peer().onWrite = [](serial::FakePeer& p, std::string_view block) {
    p.arrive("echo:" + std::string(block), 5ms);
  };
  control.Output("ping");
  EXPECT_EQ(control.InBufferCount(), 0);
  EXPECT_TRUE(control.WaitForInput(1s));
  EXPECT_EQ(control.Input(), "echo:ping");
}
