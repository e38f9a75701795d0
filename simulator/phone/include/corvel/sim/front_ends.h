// Front ends that put a PhoneModel on a real transport, each served by its
// own std::jthread with poll(2). Usable in-process by tests; `phone-sim`
// wires the same classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corvel/sim/codecs.h"
#include "corvel/sim/phone_model.h"

namespace corvel::sim {

// A serial phone on a pseudo-terminal (raw mode). The computer side opens
// `devicePath()`. The phone keeps its own handle on the terminal so that a
// client may close and reopen it.
class PtyPhone {
 public:
  // Opens the pseudo-terminal and starts serving; throws std::system_error
  // when it cannot be opened.
  explicit PtyPhone(PhoneModel& phone);
  ~PtyPhone();  // stops and closes
  PtyPhone(const PtyPhone&) = delete;
  PtyPhone& operator=(const PtyPhone&) = delete;

  const std::string& devicePath() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes to a connection of a front end what it takes now, as write(2)
// does. On a socket whose peer has gone it fails with EPIPE instead of
// raising SIGPIPE, which would end the whole process the phone runs in
// (a test, or a program using the simulated backend).
long writeSome(int fd, bool socket, const std::uint8_t* data, std::size_t n);

// TCP ports of a USB LAN phone. 0 binds an ephemeral port (see boundPorts()).
struct LanPorts {
  std::uint16_t testCommand = 11000;
  std::uint16_t modem = 11008;
  std::uint16_t mcuLog = 11006;
  std::uint16_t dspLog = 11007;
  std::uint16_t apFlash = 11002;
  std::uint16_t bpFlash = 11003;
};

// A USB LAN phone listening on one IPv4 address (tests use addresses of
// 127.0.0.0/8 so that several phones keep the standard ports):
//   test commands: frames without set-up packet, replies H8/H12 + data;
//   modem: AT commands and diagnostic frames as on the serial line;
//   MCU / DSP datalog: the datalog stream, sent as it is produced;
//   AP / BP flash: accepted; input is read and dropped.
// Any number of clients per port.
class LanPhone {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    LanPorts ports;
    SocketFraming framing = SocketFraming::Auto;
    std::size_t datalogBytesPerSecond = 64 * 1024;
  };
  // Binds and starts serving; throws std::system_error when a port cannot
  // be bound.
  LanPhone(PhoneModel& phone, Options options);
  ~LanPhone();
  LanPhone(const LanPhone&) = delete;
  LanPhone& operator=(const LanPhone&) = delete;

  LanPorts boundPorts() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::sim
