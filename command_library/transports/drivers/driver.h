// One USB driver library as the command library drives it. Each family of
// driver library (the sequencer, the transport adapter, the link library)
// is one Driver; the transport routines of usb_transfer.h take the active
// one and call it, so they hold no family's details themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvel/automation/conversions.h"
#include "corvel/clock/clock.h"
#include "corvel/text/ascii.h"
#include "state/global_module_vars.h"
#include "transports/driver_libraries.h"
#include "transports/usb_transfer.h"

namespace talvix {

// The size of the buffer a reply is read into.
inline constexpr std::size_t kReceiveBuffer = 30000;
// How long an interface wait that loops keeps trying.
inline constexpr double kInterfaceWaitSeconds = 15.0;

class Driver {
 public:
  // `activeFlag`: the state record's flag that says this driver is started.
  explicit Driver(bool GlobalModuleVars::*activeFlag) : activeFlag_(activeFlag) {}
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Whether this driver is started in the state record. Every send and
  // receive looks for the active driver, so this is a plain read.
  bool active(const GlobalModuleVars& state) const { return state.*activeFlag_; }
  // Whether `mode` (compared case-sensitively) is one of this driver's.
  virtual bool handlesMode(const std::string& mode) const = 0;
  // Starts the library for `mode` and marks the driver active; the result
  // as SetTransportMode gives it (1 started, else the library's code).
  virtual int32_t start(GlobalModuleVars& state, const std::string& mode) = 0;
  // 1 interface found, else the library's last value.
  virtual int16_t waitForInterface(GlobalModuleVars& state, bool doRetry, int16_t skipLoop,
                                   std::string_view deviceToFind) = 0;
  // The library's result of sending `hex` (0 sent). The libraries take a
  // terminated text, which the caller's text already is.
  virtual int32_t send(GlobalModuleVars& state, const std::string& hex) = 0;
  // The library's result of one receive (0 received) that waits at most
  // `seconds` from `since` (a reading of the current clock taken just
  // before, so that a driver that counts elapsed time need not read the
  // clock again); `reply` gets the text.
  virtual int32_t receive(GlobalModuleVars& state, double seconds,
                          corvel::clock::SteadyTime since, std::string& reply) = 0;
  // One short read into `reply`; a driver without one leaves it empty.
  virtual void poll(GlobalModuleVars& state, std::string& reply) = 0;
  // Clears or keeps the input waiting before a send.
  virtual void clear(GlobalModuleVars& state) = 0;
  // Writes the network address and port into buffers of 50 characters.
  virtual void address(GlobalModuleVars& state, DriverBuffer& ip, DriverBuffer& port) = 0;
  // Writes the USB device descriptor into a buffer of 1000 characters.
  virtual void descriptor(GlobalModuleVars& state, DriverBuffer& out) = 0;
  // Stops the library and marks the driver inactive.
  virtual void shutdown(GlobalModuleVars& state) = 0;

 private:
  bool GlobalModuleVars::*activeFlag_;
};

Driver& sequencerDriver();
Driver& adapterDriver();
Driver& linkDriver();

// The link device type a send in `mode` of a command of `family` ("Z3R" or
// "QC") carrying `frame` goes to: the modem for AT text and diagnostic
// frames, else the test-command interface; the network test-command
// interface for every command in "ZENLOTCPIP".
int32_t linkSendDeviceType(std::string_view mode, std::string_view family,
                           std::string_view frame);

// The first active driver in the fixed order (sequencer, adapter, link);
// nullptr when none is.
Driver* currentDriver(const GlobalModuleVars& state);

// The input a poll finds now, kept behind the state's temporary buffer.
inline void keepPendingInput(Driver& driver, GlobalModuleVars& state) {
  std::string pending;
  driver.poll(state, pending);
  state.strTempBuffer += pending;
}

// Whether a hex frame is an AT command (it starts with "AT").
inline bool isAtCommand(std::string_view hex) { return hex.substr(0, 4) == "4154"; }

// A command time-out as the whole seconds a driver takes.
inline int32_t wholeSeconds(double seconds) {
  namespace automation = corvel::automation;
  return automation::toInt16(automation::roundHalfEven(seconds));
}

// The text a driver left in a buffer, in ASCII upper case.
inline std::string upperText(const DriverBuffer& buffer) {
  return corvel::text::upper(buffer.text());
}

}  // namespace talvix
