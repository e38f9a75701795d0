// The USB link library (libZenlo.so): modes "ZENLOUSB", "ZENLOUSBMODEM" and
// the USB LAN modes "ZENLOTCPIPUSB" and "ZENLOTCPIP".
#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "corvel/automation/conversions.h"
#include "corvel/clock/clock.h"
#include "state/routines.h"
#include "state/text.h"
#include "transports/drivers/driver.h"
#include "zenlo.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;
using namespace std::string_view_literals;

// The link device type of the current mode; other modes keep the last one.
void deviceTypeFromMode(GlobalModuleVars& state, bool includeLan) {
  const std::string& mode = state.strCommMode;
  if (mode == "ZENLOUSBMODEM") {
    state.lngZenloDeviceType = ZENLO_DEVICE_MODEM;
  } else if (mode == "ZENLOUSB") {
    state.lngZenloDeviceType = ZENLO_DEVICE_TEST_CMD;
  } else if (mode == "ZENLOTCPIPUSB") {
    state.lngZenloDeviceType =
        state.lngSocketsPort == 11000 ? ZENLO_DEVICE_TEST_CMD : ZENLO_DEVICE_MODEM;
  } else if (mode == "ZENLOTCPIP" && includeLan) {
    state.lngZenloDeviceType = ZENLO_DEVICE_LAN_TEST_CMD;
  }
}

int32_t refreshSlot(GlobalModuleVars& state) {
  auto getTransport = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetUSBTransport);
  return getTransport(&state.lngZenloTransport, &state.lngZenloSeqID, state.lngZenloDeviceType,
                      state.intDeviceNumber, &state.lngZenloProtocol);
}

// Link codes of a receive that waiting cannot change: the USB LAN socket
// is closed (SocketReceiveFailed) or the phone's test-command interface is
// gone (NoTestInterface, the phone was unplugged).
constexpr int32_t kLinkSocketReceiveFailed = 36;
constexpr int32_t kLinkNoTestInterface = 267;

bool linkIsGone(int32_t result) {
  return result == kLinkSocketReceiveFailed || result == kLinkNoTestInterface;
}

// The pause before asking again when the library came back early without a
// message (it may come back at once, for instance on a slot it cannot open).
constexpr auto kPollPause = std::chrono::milliseconds(5);

bool bulkOrSocket(int32_t transport) {
  return transport == ZENLO_TRANSPORT_BULK || transport == ZENLO_TRANSPORT_SOCKET;
}

// Replies on bulk and socket slots come without the 8 bytes the control
// path carries in front of its reply message, so they get a prefix of that
// size; control replies lose the driver's 4-byte header.
bool prefixedReply(const GlobalModuleVars& state, bool anyFamily) {
  return (anyFamily || state.strCmdFamily == "Z3R"sv) && bulkOrSocket(state.lngZenloTransport);
}

// The text a receive left in `buffer`, in ASCII upper case and shaped as
// above when the receive succeeded, into `reply`: copied into the caller's
// text, whose room is reused from command to command, and upper-cased there.
void takeReply(const GlobalModuleVars& state, const DriverBuffer& buffer, bool received,
               bool anyFamily, std::string& reply) {
  std::string_view text = buffer.view();
  std::string_view prefix;
  if (received && prefixedReply(state, anyFamily)) {
    prefix = kReplyPrefix;
  } else if (received && state.lngZenloTransport == ZENLO_TRANSPORT_CONTROL) {
    text = text.size() > 8 ? text.substr(8) : std::string_view();
  }
  if (prefix.empty()) {
    reply.assign(text);
  } else {
    reply.assign(prefix);
    reply.append(text);
  }
  talvix::text::upperInPlace(reply.data() + prefix.size(), text.size());
}

// `seconds` as whole milliseconds, rounded half to even; raises the
// overflow error when they do not fit in 32 bits. A command's time-out is
// nearly always whole milliseconds already, which need no rounding.
int32_t roundedMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (ms >= -2147483648.0 && ms <= 2147483647.0) {
    const auto whole = static_cast<int32_t>(ms);
    if (static_cast<double>(whole) == ms) return whole;
  }
  return automation::toInt32(ms);
}

double elapsedMs(corvel::clock::SteadyTime since) {
  return corvel::clock::secondsBetween(since, corvel::clock::now()) * 1000.0;
}

class LinkDriver final : public Driver {
 public:
  LinkDriver() : Driver(&GlobalModuleVars::bZenloActive) {}

  bool handlesMode(const std::string& mode) const override {
    return mode == "ZENLOUSB" || mode == "ZENLOUSBMODEM" || mode == "ZENLOTCPIPUSB" ||
           mode == "ZENLOTCPIP";
  }

  int32_t start(GlobalModuleVars& state, const std::string& mode) override {
    int32_t result = 0;
    if (mode == "ZENLOUSB" || mode == "ZENLOUSBMODEM") {
      auto start = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloStart);
      result = start(mode == "ZENLOUSB" ? 0 : 1, 0, 0, "", 0, "", 0);
    } else {
      result = startLan(state, mode == "ZENLOTCPIP" ? 1 : 0);
    }
    state.bZenloActive = true;
    return result == 0 ? 1 : result;
  }

  int16_t waitForInterface(GlobalModuleVars& state, bool /*doRetry*/, int16_t skipLoop,
                           std::string_view deviceToFind) override {
    auto& clk = corvel::clock::current();
    deviceTypeFromMode(state, false);
    const std::string wanted = corvel::text::upper(deviceToFind);
    if (wanted != "ANY") {
      if (wanted == "MODEM") state.lngZenloDeviceType = ZENLO_DEVICE_MODEM;
      if (wanted == "TEST COMMAND") state.lngZenloDeviceType = ZENLO_DEVICE_TEST_CMD;
    }
    auto getTransport = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetUSBTransport);
    const auto started = clk.now();
    for (;;) {
      // Starts as no transport, so an export that fails without writing
      // it is not taken for the control transport.
      int32_t transport = -1;
      int32_t r = getTransport(&transport, &state.lngZenloSeqID, state.lngZenloDeviceType,
                               state.intDeviceNumber, &state.lngZenloProtocol);
      if (transport == ZENLO_TRANSPORT_CONTROL || bulkOrSocket(transport) ||
          transport == ZENLO_TRANSPORT_MODEM) {
        return 1;
      }
      if (skipLoop == 1 ||
          corvel::clock::secondsBetween(started, clk.now()) > kInterfaceWaitSeconds) {
        return narrowResult(r);
      }
      Delay(0.05);
    }
  }

  int32_t send(GlobalModuleVars& state, const std::string& hex) override {
    state.bATCommand = isAtCommand(hex);
    const int32_t deviceType = linkSendDeviceType(state.strCommMode, state.strCmdFamily, hex);
    state.lngZenloDeviceType = deviceType;
    // The test-command slot this command already looked up is not asked
    // for twice; any other slot is looked up now.
    const bool fresh = std::exchange(state.bZenloTestSlotFresh, false);
    if (!fresh || deviceType != ZENLO_DEVICE_TEST_CMD) refreshSlot(state);
    // The library takes a terminated text: the caller's text is one, and so
    // is every tail of it, so the frame goes as it stands. Bulk and socket
    // slots carry the frame without its set-up packet.
    const char* data = hex.c_str();
    if (state.strCmdFamily == "Z3R"sv && bulkOrSocket(state.lngZenloTransport)) {
      data = hex.size() > 16 ? data + 16 : "";
    }
    auto send = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloSendTestCmd);
    return send(data, state.lngZenloSeqID, state.lngZenloDeviceType);
  }

  int32_t receive(GlobalModuleVars& state, double seconds, corvel::clock::SteadyTime since,
                  std::string& reply) override {
    BorrowedBuffer buffer(kReceiveBuffer);
    auto recv = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloRecvTestCmd);
    // A time-out too long for the driver's 32 bits raises the overflow
    // error rather than wrapping into a short or negative wait.
    const int32_t timeoutMs = roundedMilliseconds(seconds);
    int32_t waitMs = timeoutMs;
    int32_t result = 0;
    for (;;) {
      int32_t length = static_cast<int32_t>(kReceiveBuffer);
      int32_t messages = 0;
      // Each ask waits for all that is left of the time-out, never a slice
      // of it: the library gathers a reply that comes in pieces within one
      // ask, and has the next send await and drop a control reply it gave
      // up on for as long as the asks waited. Short asks would undo both.
      result = recv(buffer->data(), &length, waitMs, &messages, state.lngZenloSeqID,
                    state.lngZenloDeviceType);
      if (state.lngZenloDeviceType == ZENLO_DEVICE_MODEM || messages > 0 || linkIsGone(result)) {
        break;
      }
      if (elapsedMs(since) > timeoutMs) break;
      // Back before the time-out without a message: a short pause, and the
      // next ask waits for what is left.
      corvel::clock::current().sleepFor(kPollPause);
      waitMs = static_cast<int32_t>(std::max(0.0, timeoutMs - elapsedMs(since)));
    }
    takeReply(state, *buffer, result == 0, false, reply);
    return result;
  }

  void poll(GlobalModuleVars& state, std::string& reply) override {
    BorrowedBuffer buffer(kReceiveBuffer);
    auto recv = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloRecvTestCmd);
    int32_t length = static_cast<int32_t>(kReceiveBuffer);
    int32_t messages = 0;
    int32_t r = recv(buffer->data(), &length, 1000, &messages, state.lngZenloSeqID,
                     state.lngZenloDeviceType);
    takeReply(state, *buffer, r == 0, true, reply);
  }

  void clear(GlobalModuleVars& state) override {
    if (!state.bClearBufferState) keepPendingInput(*this, state);
  }

  void address(GlobalModuleVars& state, DriverBuffer& ip, DriverBuffer& port) override {
    deviceTypeFromMode(state, true);
    refreshSlot(state);
    TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetCurrentBLANInfo)(ip.data(), port.data(),
                                                                 state.lngZenloSeqID);
  }

  void descriptor(GlobalModuleVars& state, DriverBuffer& out) override {
    deviceTypeFromMode(state, true);
    refreshSlot(state);
    TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetDevStringDescr)(state.lngZenloSeqID, out.data(),
                                                                state.intDeviceNumber);
  }

  void shutdown(GlobalModuleVars& state) override {
    TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloStop)();
    state.bZenloActive = false;
  }

 private:
  static int32_t startLan(GlobalModuleVars& state, int32_t deviceType) {
    auto start = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloStart);
    start(0, 0, 0, "", 0, "", 0);
    auto add = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloAddBLANIntfc);
    const std::string port = std::to_string(state.lngSocketsPort);
    return add(state.strSocketsIP.c_str(), port.c_str(), deviceType);
  }
};

}  // namespace

int32_t linkSendDeviceType(std::string_view mode, std::string_view family,
                           std::string_view frame) {
  if (mode == "ZENLOTCPIP"sv) return ZENLO_DEVICE_LAN_TEST_CMD;
  if (family == "QC"sv || isAtCommand(frame)) return ZENLO_DEVICE_MODEM;
  return ZENLO_DEVICE_TEST_CMD;
}

Driver& linkDriver() {
  static LinkDriver driver;
  return driver;
}

void TakeFormatFromLink(GlobalModuleVars& state) {
  auto getTransport = TALVIX_DRIVER_ENTRY(zenloLibrary(), ZenloGetUSBTransport);
  int32_t r = getTransport(&state.lngZenloTransport, &state.lngZenloSeqID, ZENLO_DEVICE_TEST_CMD,
                           state.intDeviceNumber, &state.lngZenloProtocol);
  state.bZenloTestSlotFresh = true;
  if (r != 0) return;
  // Written only when it changes: the format nearly always stays the same
  // from command to command. (Each compared with its own literal, which
  // takes no library call.)
  if (state.lngZenloProtocol == ZENLO_PROTOCOL_Z3R) {
    if (state.strCommandFormat != "Z3R"sv) state.strCommandFormat = "Z3R";
  } else if (state.lngZenloProtocol == ZENLO_PROTOCOL_Z3R05) {
    if (state.strCommandFormat != "Z3R05"sv) state.strCommandFormat = "Z3R05";
  }
}

}  // namespace talvix
