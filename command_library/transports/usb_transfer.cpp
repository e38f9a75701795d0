/*
 * Hands transport work to whichever driver library is active: each routine asks currentDriver for
 * the first of sequencer, adapter and link whose active() check answers true, and passes the call
 * to it. SetTransportMode instead picks a driver by handlesMode, starts it and records the mode,
 * while the text "RS232" switches to the serial path with no driver at all. ReceiveUSB loops over
 * the driver's receive, so that a reply filter can drop replies to other commands while the time
 * left keeps shrinking.
 */
#include "transports/usb_transfer.h"

#include <array>

#include "corvel/clock/clock.h"
#include "corvel/text/ascii.h"
#include "state/status.h"
#include "transports/drivers/driver.h"

namespace talvix {

namespace {

// Every driver, in the fixed order the active one is looked for in. The
// drivers live as long as the process, so the list is made once.
const std::array<Driver*, 3>& drivers() {
  // A function-local static is built on the first call, and the language runs that first
  // initialisation once even when threads race to it.
  static const std::array<Driver*, 3> all = {&sequencerDriver(), &adapterDriver(),
                                             &linkDriver()};
  return all;
}

}  // namespace

// The first driver in list order whose active() answers true wins, so when several are active the
// sequencer beats the adapter and the adapter beats the link.
Driver* currentDriver(const GlobalModuleVars& state) {
  for (Driver* driver : drivers()) {
    if (driver->active(state)) return driver;
  }
  return nullptr;
}

// Compares addresses against the same accessors drivers() took them from.
ActiveDriver activeDriver(const GlobalModuleVars& state) {
  const Driver* driver = currentDriver(state);
  if (driver == &sequencerDriver()) return ActiveDriver::Sequencer;
  if (driver == &adapterDriver()) return ActiveDriver::Adapter;
  if (driver == &linkDriver()) return ActiveDriver::Link;
  return ActiveDriver::None;
}

bool anyDriverActive(const GlobalModuleVars& state) { return currentDriver(state) != nullptr; }

// A driver that claims the mode is tried before the RS232 text, so a driver handling "RS232" would
// take it.
int16_t SetTransportMode(GlobalModuleVars& state, const std::string& mode) {
  int32_t result = 0;
  Driver* chosen = nullptr;
  for (Driver* driver : drivers()) {
    if (driver->handlesMode(mode)) {
      chosen = driver;
      break;
    }
  }
  if (chosen != nullptr) {
    state.lngVirtualPort = 0;
    result = chosen->start(state, mode);
  } else if (mode == "RS232") {
    state.lngVirtualPort = 0;
    state.bSequencerActive = false;
    state.bKjwActive = false;
    state.strCommandFormat = "Z3R";
    result = 1;
  } else {
    // An unknown mode leaves every field as it was, strCommMode included.
    return 0;
  }
  state.strCommMode = mode;
  return narrowResult(result);
}

int16_t GetUSBInterfaceHandle(GlobalModuleVars& state, bool doRetry, int16_t skipLoop,
                              std::string_view deviceToFind) {
  Driver* driver = currentDriver(state);
  if (driver == nullptr) return 0;
  return driver->waitForInterface(state, doRetry, skipLoop, deviceToFind);
}

int16_t SendUSB(GlobalModuleVars& state, const std::string& hex) {
  Driver* driver = currentDriver(state);
  if (driver == nullptr) return 2;
  const int32_t result = driver->send(state, hex);
  return result == 0 ? int16_t{2} : narrowResult(result);
}

int16_t ReceiveUSB(GlobalModuleVars& state, std::string_view /*cmdType*/, std::string& reply,
                   const ReplyFilter& answers, double spent) {
  reply.clear();
  Driver* driver = currentDriver(state);
  if (driver == nullptr) return 3;
  const auto started = corvel::clock::now();
  // Example: sngCmdTimeout 10 and spent 2.5 give 7.5 seconds for the whole receive, dropped
  // replies included.
  const auto timeout = static_cast<double>(state.sngCmdTimeout) - spent;
  double left = timeout;
  auto since = started;
  for (;;) {
    // Any nonzero driver result ends the receive at once, and no filter is applied to it.
    const int32_t result = driver->receive(state, left, since, reply);
    if (result != 0) return narrowResult(result);
    // An empty filter takes the first reply the driver hands back.
    if (!answers || answers(reply)) return 3;
    // A reply to another command: dropped, and the wait goes on.
    since = corvel::clock::now();
    // Time left is measured from the first start, not from the last reply: with 7.5 seconds and a
    // dropped reply at 3 seconds, the driver is asked again for 4.5.
    left = timeout - corvel::clock::secondsBetween(started, since);
    if (left <= 0) {
      reply.clear();
      return Fail_ReceiveSerialZ3R;
    }
  }
}

int16_t PollUSB(GlobalModuleVars& state, std::string& reply) {
  reply.clear();
  if (Driver* driver = currentDriver(state)) driver->poll(state, reply);
  return 1;
}

void ClearUSBInput(GlobalModuleVars& state) {
  if (Driver* driver = currentDriver(state)) driver->clear(state);
}

std::string GetIPAndPort(GlobalModuleVars& state) {
  Driver* driver = currentDriver(state);
  if (driver == nullptr) return "";
  // The driver fills fixed-size buffers; the result joins the space-trimmed texts with "|".
  DriverBuffer ip(50);
  DriverBuffer port(50);
  driver->address(state, ip, port);
  return std::string(corvel::text::trimSpaces(ip.text())) + "|" +
         std::string(corvel::text::trimSpaces(port.text()));
}

std::string GetUSBDeviceDescriptor(GlobalModuleVars& state) {
  Driver* driver = currentDriver(state);
  if (driver == nullptr) return "";
  DriverBuffer descriptor(1000);
  driver->descriptor(state, descriptor);
  return std::string(corvel::text::trimSpaces(descriptor.text()));
}

int16_t ShutdownTransport(GlobalModuleVars& state) {
  if (Driver* driver = currentDriver(state)) driver->shutdown(state);
  return 1;
}

}  // namespace talvix
