// The serial control over real pseudo-terminals, and how COM port numbers
// find their devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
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

using corvel::testing::automationErrorOf;

using namespace std::chrono_literals;
namespace serial = corvel::serial;
using corvel::automation::AutomationError;

namespace {

// A scratch folder and registry for one test; COM port variables set here
// are removed again.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("corvel-serial-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("CORVEL_REGISTRY", (dir_ / "registry.ini").c_str(), 1);
  }
  ~Scratch() {
    for (const auto& v : variables_) ::unsetenv(v.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void nameDevice(int port, const std::string& path) {
    const std::string v = "CORVEL_COM" + std::to_string(port);
    ::setenv(v.c_str(), path.c_str(), 1);
    variables_.push_back(v);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> variables_;
};

// A pseudo-terminal pair whose far (master) side the test plays.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Reads until `count` bytes came or a generous time passed.
  std::string receive(std::size_t count) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

std::string allByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Takes what the control receives until `count` bytes came or a generous
// time passed.
std::string receiveAll(serial::SerialControl& c, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (static_cast<std::size_t>(c.InBufferCount()) < count &&
         std::chrono::steady_clock::now() < until) {
    c.WaitForInput(100ms);
  }
  return c.Input();
}

}  // namespace

TEST(DevicePath, EnvironmentThenRegistryThenTheSystemName) {
  Scratch scratch;
  EXPECT_EQ(serial::devicePath(1), "/dev/ttyS0");
  EXPECT_EQ(serial::devicePath(12), "/dev/ttyS11");

  corvel::settings::registry().set("Serial", "COM12", "/dev/ttyUSB3");
  EXPECT_EQ(serial::devicePath(12), "/dev/ttyUSB3");
  EXPECT_EQ(serial::devicePath(2), "/dev/ttyS1");

  scratch.nameDevice(12, "/dev/pts/77");
  EXPECT_EQ(serial::devicePath(12), "/dev/pts/77");
}

TEST(TermiosLine, CarriesEveryByteValueBothWaysUnchanged) {
  Scratch scratch;
  Pty pty;
  scratch.nameDevice(41, pty.path());
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(41);
  c.Settings("115200,N,8,1");
  c.PortOpen(true);

  // Raw mode: no echo, no line editing, no translation of CR, LF or the
  // control characters.
  const std::string bytes = allByteValues() + allByteValues();
  pty.send(bytes);
  EXPECT_EQ(receiveAll(c, bytes.size()), bytes);

  c.Output(bytes);
  EXPECT_EQ(pty.receive(bytes.size()), bytes);
  EXPECT_EQ(c.InBufferCount(), 0) << "nothing echoed back";
}

TEST(TermiosLine, APseudoTerminalHasNoModemLinesAndThatIsNoError) {
  Scratch scratch;
  Pty pty;
  scratch.nameDevice(42, pty.path());
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(42);
  c.DTREnable(true);
  c.PortOpen(true);
  EXPECT_FALSE(c.ModemLinesApplied());
  c.DTREnable(false);
  c.RTSEnable(true);
  EXPECT_TRUE(c.RTSEnable());
  EXPECT_FALSE(c.DSRHolding());
}

TEST(TermiosLine, OpeningRefusesMissingBusyAndNonTerminalDevices) {
  Scratch scratch;
  Pty pty;
  scratch.nameDevice(43, pty.path());
  scratch.nameDevice(44, (scratch.dir() / "missing").string());
  const auto plainFile = scratch.dir() / "plain";
  std::ofstream(plainFile) << "not a terminal";
  scratch.nameDevice(45, plainFile.string());

  serial::SerialControl first(serial::termiosBackend());
  first.CommPort(43);
  first.PortOpen(true);
  serial::SerialControl second(serial::termiosBackend());
  second.CommPort(43);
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

TEST(TermiosLine, AnUnsupportedRateIsRefusedAndTheOldSettingsStay) {
  Scratch scratch;
  Pty pty;
  scratch.nameDevice(46, pty.path());
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(46);
  c.PortOpen(true);
  EXPECT_EQ(automationErrorOf([&] { c.Settings("12345,N,8,1"); }), serial::error::SetCommStateFailed);
  EXPECT_EQ(c.Settings(), "9600,N,8,1");
  EXPECT_TRUE(c.PortOpen());
}

TEST(TermiosLine, LargeTransfersArriveWholeAndInOrder) {
  Scratch scratch;
  Pty pty;
  scratch.nameDevice(47, pty.path());
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(47);
  c.PortOpen(true);

  std::string big(300000, '\0');
  std::mt19937 rng(7);
  for (char& ch : big) ch = static_cast<char>(rng());

  // Far end to control: more than the device buffers at once.
  {
    std::jthread sender([&] { pty.send(big); });
    EXPECT_EQ(receiveAll(c, big.size()), big);
  }
  // Control to far end, with the far end reading as it goes.
  {
    std::string got;
    std::jthread reader([&] { got = pty.receive(big.size()); });
    c.Output(big);
    reader.join();
    EXPECT_EQ(got, big);
  }
}

TEST(TermiosLine, AFarEndThatHangsUpEndsInputAndFailsOutput) {
  Scratch scratch;
  Pty pty;
  scratch.nameDevice(48, pty.path());
  serial::SerialControl c(serial::termiosBackend());
  c.CommPort(48);
  c.PortOpen(true);
  pty.send("last words");
  EXPECT_EQ(receiveAll(c, 10), "last words");

  pty.closeMaster();
  EXPECT_EQ(c.InBufferCount(), 0);
  EXPECT_FALSE(c.WaitForInput(50ms));
  EXPECT_EQ(c.InBufferCount(), 0);
  EXPECT_EQ(automationErrorOf([&] { c.Output("anyone?"); }), serial::error::WriteFailed);
  c.PortOpen(false);
}
