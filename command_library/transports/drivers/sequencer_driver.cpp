// The outside USB sequencer (libBrontiq.so): modes "USB", "USB5" to "USB99",
// "USBMODEM", and the socket modes "TCPIPUSB" and "TCPIP".
#include <algorithm>
#include <charconv>

#include "corvel/automation/conversions.h"
#include "corvel/outside/brontiq.h"
#include "state/routines.h"
#include "transports/drivers/driver.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;

// "USB5" to "USB99": the sequencer's device number, else 0.
int32_t deviceNumberOf(const std::string& mode) {
  // Only four or five characters starting "USB" can name a device: "USB12" gives 12, "USB4" parses
  // as 4 and then fails the range, and "USB100" is too long.
  if (mode.size() < 4 || mode.size() > 5 || mode.compare(0, 3, "USB") != 0) return 0;
  // A leading zero is refused, so "USB05" is not taken for device 5.
  if (mode[3] == '0') return 0;
  int32_t n = 0;
  auto [end, ec] = std::from_chars(mode.data() + 3, mode.data() + mode.size(), n);
  // A failed parse or trailing characters, as in "USB5X", give 0.
  if (ec != std::errc() || end != mode.data() + mode.size()) return 0;
  return n >= 5 && n <= 99 ? n : 0;
}

class SequencerDriver final : public Driver {
 public:
  SequencerDriver() : Driver(&GlobalModuleVars::bSequencerActive) {}

  bool handlesMode(const std::string& mode) const override {
    // A non-zero device number is how "USB5" to "USB99" are recognised.
    return mode == "USB" || deviceNumberOf(mode) != 0 || mode == "USBMODEM" ||
           mode == "TCPIPUSB" || mode == "TCPIP";
  }

  int32_t start(GlobalModuleVars& state, const std::string& mode) override {
    int32_t result = 0;
    if (mode == "TCPIPUSB" || mode == "TCPIP") {
      // The LAN flag is 1 for "TCPIP" and 0 for "TCPIPUSB".
      result = startSockets(state, mode == "TCPIP" ? 1 : 0);
    } else {
      auto init = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBInitialize);
      if (mode == "USB") {
        // Plain "USB" passes 0, with a second flag of 1 when intUsbAnyState is non-zero.
        result = init(0, state.intUsbAnyState != 0 ? 1 : 0);
      } else if (mode == "USBMODEM") {
        result = init(1, 0);
      } else {
        const int32_t deviceNumber = deviceNumberOf(mode);
        // All three virtual port fields take the device number before the library starts.
        state.lngVirtualPort = state.lngVirtualPortZ3R = state.lngVirtualPortQC = deviceNumber;
        result = init(deviceNumber, 0);
      }
    }
    state.bSequencerActive = true;
    // Marked active whatever the library returned; a result of 2 is reported as 1, and any other
    // code is reported unchanged.
    return result == 2 ? 1 : result;
  }

  int16_t waitForInterface(GlobalModuleVars& /*state*/, bool doRetry, int16_t /*skipLoop*/,
                           std::string_view /*deviceToFind*/) override {
    auto get = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBGetInterfaceHandle);
    int32_t r = get();
    // Here 0 means found. Only with doRetry is there a second try, after Delay(10.0); skipLoop and
    // deviceToFind are ignored.
    if (r == 0) return 1;
    if (!doRetry) return narrowResult(r);
    Delay(10.0);
    r = get();
    return r == 0 ? int16_t{1} : narrowResult(r);
  }

  int32_t send(GlobalModuleVars& state, const std::string& hex) override {
    // Waiting input is cleared, or kept in strTempBuffer, before the write so that it is not read
    // as this command's reply.
    clear(state);
    auto write = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBWriteData);
    const int32_t result = write(hex.c_str());
    // Set after the write; the terminator of the next receive or poll depends on it.
    state.bATCommand = isAtCommand(hex);
    return result;
  }

  int32_t receive(GlobalModuleVars& state, double seconds, corvel::clock::SteadyTime /*since*/,
                  std::string& reply) override {
    DriverBuffer buffer(kReceiveBuffer);
    auto read = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBReadData);
    const int32_t result = read(buffer.data(), static_cast<int32_t>(kReceiveBuffer),
                                wholeSeconds(seconds), terminator(state).c_str());
    reply = upperText(buffer);
    return result;
  }

  void poll(GlobalModuleVars& state, std::string& reply) override {
    DriverBuffer buffer(kReceiveBuffer);
    auto read = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBReadData);
    // Waits one second; the result is ignored and only the text is handed over.
    read(buffer.data(), static_cast<int32_t>(kReceiveBuffer), 1, terminator(state).c_str());
    reply = upperText(buffer);
  }

  void clear(GlobalModuleVars& state) override {
    if (state.bClearBufferState) {
      TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBClearInputBuffer)();
    } else {
      keepPendingInput(*this, state);
    }
  }

  void address(GlobalModuleVars& /*state*/, DriverBuffer& ip, DriverBuffer& port) override {
    TALVIX_DRIVER_ENTRY(sequencerLibrary(), GetIPandPort)(ip.data(), port.data());
  }

  // The sequencer has no descriptor query: the buffer stays empty.
  void descriptor(GlobalModuleVars& /*state*/, DriverBuffer& /*out*/) override {}

  void shutdown(GlobalModuleVars& state) override {
    TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBShutdown)();
    state.bSequencerActive = false;
  }

 private:
  static std::string terminator(const GlobalModuleVars& state) {
    // The hex text a read stops at: one value for AT commands, another for every other frame.
    return state.bATCommand ? "4F4B" : "7E";
  }

  static int32_t startSockets(GlobalModuleVars& state, int32_t lanFlag) {
    auto init = TALVIX_DRIVER_ENTRY(sequencerLibrary(), USBInitializeSockets);
    const int16_t port = automation::toInt16(static_cast<int64_t>(state.lngSocketsPort));
    DriverBuffer ip(256);
    state.strSocketsIP.copy(ip.data(), std::min(state.strSocketsIP.size(), ip.capacity()));
    int32_t r = init(ip.data(), port, lanFlag, state.intUsbAnyState != 0 ? 1 : 0);
    // Read back after the call, so whatever the library left in the buffer replaces the state's
    // address.
    state.strSocketsIP = ip.text();
    return r;
  }
};

}  // namespace

// One instance, built on the first call and shared by every caller.
Driver& sequencerDriver() {
  static SequencerDriver driver;
  return driver;
}

}  // namespace talvix
