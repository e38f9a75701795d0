// The serial control over real pseudo-terminals, and how COM port numbers
// find their devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "corvel/automation/error.h"
#include "corvel/serial/line.h"
#include "corvel/serial/serial_control.h"
#include "corvel/settings/settings.h"
#include "corvel/testing/automation_error.h"
#include "corvel/testing/pty_port.h"

using corvel::testing::automationErrorOf;
using corvel::testing::ComPorts;
using corvel::testing::PtyPort;

using namespace std::chrono_literals;
namespace serial = corvel::serial;
using corvel::automation::AutomationError;

namespace {

// Each value from 0 to 255 once, in ascending order.
std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Takes what the control receives until `count` bytes came or a generous
// time passed.
std::string receiveAll(serial::SerialControl& c, std::size_t count) {
  // Uses the real clock, with a 20 s limit, in 100 ms slices. It returns whatever is held even
  // when short, so a failing test shows the partial data instead of hanging.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (static_cast<std::size_t>(c.InBufferCount()) < count &&
         std::chrono::steady_clock::now() < until) {
    c.WaitForInput(100ms);
  }
  return c.Input();
}

}  // namespace

// With nothing configured, COM n maps to /dev/ttyS numbered n-1. A registry entry under Serial
// overrides only its own port, and a name given through scratch wins over the registry.
TEST(DevicePath, EnvironmentThenRegistryThenTheSystemName) {
  ComPorts scratch;
  EXPECT_EQ(serial::devicePath(1), "/dev/ttyS0");
  EXPECT_EQ(serial::devicePath(12), "/dev/ttyS11");

  corvel::settings::registry().set("Serial", "COM12", "/dev/ttyUSB3");
  EXPECT_EQ(serial::devicePath(12), "/dev/ttyUSB3");
  EXPECT_EQ(serial::devicePath(2), "/dev/ttyS1");

  scratch.nameDevice(12, "/dev/pts/77");
  EXPECT_EQ(serial::devicePath(12), "/dev/pts/77");
}

TEST(TermiosLine, CarriesEveryByteValueBothWaysUnchanged) {
  PtyPort port(41);
  auto& pty = port.farEnd();
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(port.number());
  c.Settings("115200,N,8,1");
  c.PortOpen(true);

  // Raw mode: no echo, no line editing, no translation of CR, LF or the
  // control characters.
  const std::string bytes = allByteValues() + allByteValues();
  pty.send(bytes);
  EXPECT_EQ(receiveAll(c, bytes.size()), bytes);

  c.Output(bytes);
  EXPECT_EQ(pty.receive(bytes.size()), bytes);
  // Raw mode turns echo off, so writing puts nothing back on the control's own input.
  EXPECT_EQ(c.InBufferCount(), 0) << "nothing echoed back";
}

// A real pseudo-terminal refuses the modem-line ioctls. The open still succeeds, and the stored
// DTR and RTS states still change.
TEST(TermiosLine, APseudoTerminalHasNoModemLinesAndThatIsNoError) {
  PtyPort port(42);
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(port.number());
  c.DTREnable(true);
  c.PortOpen(true);
  EXPECT_FALSE(c.ModemLinesApplied());
  c.DTREnable(false);
  c.RTSEnable(true);
  EXPECT_TRUE(c.RTSEnable());
  EXPECT_FALSE(c.DSRHolding());
}

// The second control fails flock while the first holds the port, which gives PortAlreadyOpen.
// Closing the first drops the lock. A missing path and a plain file both become NoDevice, which
// gives InvalidPortNumber.
TEST(TermiosLine, OpeningRefusesMissingBusyAndNonTerminalDevices) {
  PtyPort port(43);
  ComPorts& scratch = port.ports();
  scratch.nameDevice(44, (scratch.folder() / "missing").string());
  const auto plainFile = scratch.folder() / "plain";
  std::ofstream(plainFile) << "not a terminal";
  scratch.nameDevice(45, plainFile.string());

  serial::SerialControl first(serial::termiosBackend());
  first.CommPort(port.number());
  first.PortOpen(true);
  serial::SerialControl second(serial::termiosBackend());
  second.CommPort(port.number());
  EXPECT_EQ(automationErrorOf([&] { second.PortOpen(true); }), serial::error::PortAlreadyOpen);
  first.PortOpen(false);
  second.PortOpen(true);  // free again once closed
  EXPECT_TRUE(second.PortOpen());

  serial::SerialControl other(serial::termiosBackend());
  other.CommPort(44);
  EXPECT_EQ(automationErrorOf([&] { other.PortOpen(true); }), serial::error::InvalidPortNumber);
  other.CommPort(45);
  EXPECT_EQ(automationErrorOf([&] { other.PortOpen(true); }), serial::error::InvalidPortNumber);
  EXPECT_FALSE(other.PortOpen());
}

// 12345 is not in the rate table, so configure throws before applying anything. The old text stays
// and the port remains open.
TEST(TermiosLine, AnUnsupportedRateIsRefusedAndTheOldSettingsStay) {
  PtyPort port(46);
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(port.number());
  c.PortOpen(true);
  EXPECT_EQ(automationErrorOf([&] { c.Settings("12345,N,8,1"); }),
            serial::error::SetCommStateFailed);
  EXPECT_EQ(c.Settings(), "9600,N,8,1");
  EXPECT_TRUE(c.PortOpen());
}

TEST(TermiosLine, LargeTransfersArriveWholeAndInOrder) {
  PtyPort port(47);
  auto& pty = port.farEnd();
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(port.number());
  c.PortOpen(true);

  std::string big(300000, '\0');
  // The fixed seed makes the data the same on every run.
  std::mt19937 rng(7);
  for (char& ch : big) ch = static_cast<char>(rng());

  // Far end to control: more than the device buffers at once.
  {
    // The far end sends in its own thread, since the send can block until the control drains. The
    // jthread joins at the end of the block.
    std::jthread sender([&] { pty.send(big); });
    EXPECT_EQ(receiveAll(c, big.size()), big);
  }
  // Control to far end, with the far end reading as it goes.
  {
    std::string got;
    // The far end must read while Output loops; otherwise the output queue would fill and Output
    // would stall.
    std::jthread reader([&] { got = pty.receive(big.size()); });
    c.Output(big);
    reader.join();
    EXPECT_EQ(got, big);
  }
}

// A look that found the line empty hides nothing that comes later, even
// when the caller only ever asks for the count and never waits.
TEST(TermiosLine, InputThatComesAfterAnEmptyLookIsTakenWithoutAWait) {
  PtyPort port(49);
  auto& pty = port.farEnd();
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(port.number());
  c.PortOpen(true);
  EXPECT_EQ(c.InBufferCount(), 0);
  EXPECT_EQ(c.Input(), "");

  for (const std::string& piece :
       {std::string("first"), std::string("second piece"), std::string(20000, 'z')}) {
    SCOPED_TRACE(piece.substr(0, 12));
    std::jthread sender([&] { pty.send(piece); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Only the count is asked for, never a wait, so InBufferCount itself must take in bytes that
    // arrived after an empty look.
    while (static_cast<std::size_t>(c.InBufferCount()) < piece.size() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_EQ(c.Input(), piece);
    EXPECT_EQ(c.InBufferCount(), 0);
  }
}

TEST(TermiosLine, AFarEndThatHangsUpEndsInputAndFailsOutput) {
  PtyPort port(48);
  auto& pty = port.farEnd();
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(port.number());
  c.PortOpen(true);
  pty.send("last words");
  EXPECT_EQ(receiveAll(c, 10), "last words");

  // Closing the far end hangs up the line. The count stays 0, the wait runs out and returns false,
  // and output fails with WriteFailed.
  pty.closeMaster();
  EXPECT_EQ(c.InBufferCount(), 0);
  EXPECT_FALSE(c.WaitForInput(50ms));
  EXPECT_EQ(c.InBufferCount(), 0);
  EXPECT_EQ(automationErrorOf([&] { c.Output("anyone?"); }), serial::error::WriteFailed);
  // A hung-up port can still be closed without error.
  c.PortOpen(false);
}
