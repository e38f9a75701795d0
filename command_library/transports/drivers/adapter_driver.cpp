// The transport adapter (libKJWInterface.so): modes "KJWUSB", "KJWUSBMODEM"
// and the network mode "KJWTCPIPUSB".
#include "corvel/automation/conversions.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "kjw_interface.h"
#include "transports/drivers/driver.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;

// One object serves the three adapter modes: the mode only picks the number passed to
// KJWInitialize, and later calls branch on the state's strCommMode, strCmdFamily, intCmdClass and
// bATCommand.
class AdapterDriver final : public Driver {
 public:
  // Binds the base class to bKjwActive, which start sets, shutdown clears and active() reads.
  AdapterDriver() : Driver(&GlobalModuleVars::bKjwActive) {}

  bool handlesMode(const std::string& mode) const override {
    return mode == "KJWUSB" || mode == "KJWUSBMODEM" || mode == "KJWTCPIPUSB";
  }

  int32_t start(GlobalModuleVars& state, const std::string& mode) override {
    auto init = TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWInitialize);
    // "KJWUSB" maps to 1, "KJWUSBMODEM" to 2 and any other mode to 3, which of the accepted modes
    // only "KJWTCPIPUSB" reaches. The library's result is returned as it came, and the flag is set
    // whatever it was.
    const int32_t result = init(mode == "KJWUSB" ? 1 : mode == "KJWUSBMODEM" ? 2 : 3);
    state.bKjwActive = true;
    return result;
  }

  int16_t waitForInterface(GlobalModuleVars& /*state*/, bool /*doRetry*/, int16_t skipLoop,
                           std::string_view /*deviceToFind*/) override {
    auto& clk = corvel::clock::current();
    auto get = TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWGetInterfaceHandle);
    const auto started = clk.now();
    // A handle result of 1 means found. With skipLoop 1 there is a single try; otherwise the query
    // repeats with messages pumped and no pause until more than 15 seconds have passed.
    for (;;) {
      int32_t r = get();
      if (r == 1) return 1;
      if (skipLoop == 1 ||
          corvel::clock::secondsBetween(started, clk.now()) > kInterfaceWaitSeconds) {
        return narrowResult(r);
      }
      corvel::messages::pumpMessages();
    }
  }

  int32_t send(GlobalModuleVars& state, const std::string& hex) override {
    // Set before writing because receive reads it to pick its read mode and its prefix.
    state.bATCommand = isAtCommand(hex);
    std::string data(hex);
    // The network mode takes the Z3R frame without its USB set-up packet.
    if (state.strCmdFamily == "Z3R" && state.strCommMode == "KJWTCPIPUSB") {
      // Drops the first 16 hex digits: a 40-digit frame goes as its last 24, and one of 16 digits
      // or fewer goes empty.
      data = data.size() > 16 ? data.substr(16) : std::string();
    }
    // Byte count is half the hex length, rounded half to even: 24 digits give 12, and an odd 7
    // gives 3.5, rounded to 4.
    const auto count = static_cast<int32_t>(
        automation::roundHalfEven(static_cast<double>(data.size()) / 2.0));
    auto write = TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWWriteData);
    return write(data.c_str(), count);
  }

  int32_t receive(GlobalModuleVars& state, double wait, corvel::clock::SteadyTime /*since*/,
                  std::string& reply) override {
    DriverBuffer buffer(kReceiveBuffer);
    auto read = TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWReadData);
    const int32_t seconds = wholeSeconds(wait);
    int32_t result = 0;
    // A USB-mode reply to a non-AT command outside class 2 is read with mode 1 and prefixed unless
    // it starts with "01"; every other reply uses mode 2 and is prefixed only for a class 1 non-AT
    // "Z3R" command.
    if (state.strCommMode != "KJWTCPIPUSB" && !state.bATCommand && state.intCmdClass != 2) {
      result = read(buffer.data(), static_cast<int32_t>(kReceiveBuffer), seconds, 1);
      reply = upperText(buffer);
      if (reply.substr(0, 2) != "01") reply = std::string(kReplyPrefix) + reply;
    } else {
      result = read(buffer.data(), static_cast<int32_t>(kReceiveBuffer), seconds, 2);
      reply = upperText(buffer);
      if (state.strCmdFamily == "Z3R" && state.intCmdClass == 1 && !state.bATCommand) {
        reply = std::string(kReplyPrefix) + reply;
      }
    }
    return result;
  }

  // The adapter has no short read: polling finds nothing.
  void poll(GlobalModuleVars& /*state*/, std::string& /*reply*/) override {}

  // The adapter keeps no input to clear.
  void clear(GlobalModuleVars& /*state*/) override {}

  void address(GlobalModuleVars& /*state*/, DriverBuffer& ip, DriverBuffer& port) override {
    TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWGetIPandPort)(ip.data(), port.data());
  }

  void descriptor(GlobalModuleVars& /*state*/, DriverBuffer& out) override {
    TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWGetDeviceDescriptor)(out.data());
  }

  void shutdown(GlobalModuleVars& state) override {
    TALVIX_DRIVER_ENTRY(kjwLibrary(), KJWShutdown)();
    state.bKjwActive = false;
  }
};

}  // namespace

// One instance, built on the first call and shared by every caller.
Driver& adapterDriver() {
  static AdapterDriver driver;
  return driver;
}

}  // namespace talvix
