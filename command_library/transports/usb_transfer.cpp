#include "transports/usb_transfer.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "corvel/automation/conversions.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "state/routines.h"
#include "state/text.h"
#include "transports/driver_libraries.h"

namespace talvix {

namespace {

namespace automation = corvel::automation;

// Entry points of the driver libraries, as this library calls them. Values
// the drivers take as 16-bit integers travel in 32-bit slots.
namespace zenlo {
using Start = int32_t (*)(int32_t, int32_t, int32_t, const char*, int32_t, const char*, int32_t);
using Stop = int32_t (*)();
using AddBlanIntfc = int32_t (*)(const char*, const char*, int32_t);
using GetUsbTransport = int32_t (*)(int32_t*, int32_t*, int32_t, int32_t, int32_t*);
using SendTestCmd = int32_t (*)(const char*, int32_t, int32_t);
using RecvTestCmd = int32_t (*)(char*, int32_t*, int32_t, int32_t*, int32_t, int32_t);
using GetCurrentBlanInfo = int32_t (*)(char*, char*, int32_t);
using GetDevStringDescr = int32_t (*)(int32_t, char*, int32_t);
}  // namespace zenlo

namespace kjw {
using Initialize = int32_t (*)(int32_t);
using GetInterfaceHandle = int32_t (*)();
using WriteData = int32_t (*)(const char*, int32_t);
using ReadData = int32_t (*)(char*, int32_t, int32_t, int32_t);
using GetIpAndPort = int32_t (*)(char*, char*);
using GetDeviceDescriptor = int32_t (*)(char*);
using Shutdown = int32_t (*)();
}  // namespace kjw

namespace sequencer {
using Initialize = int32_t (*)(int32_t, int32_t);
using InitializeSockets = int32_t (*)(char*, int32_t, int32_t, int32_t);
using GetInterfaceHandle = int32_t (*)();
using WriteData = int32_t (*)(const char*);
using ReadData = int32_t (*)(char*, int32_t, int32_t, const char*);
using ClearInputBuffer = int32_t (*)();
using GetIpAndPort = int32_t (*)(char*, char*);
using Shutdown = int32_t (*)();
}  // namespace sequencer

constexpr std::size_t kReceiveBuffer = 30000;
constexpr double kInterfaceWaitSeconds = 15.0;

// A buffer of `capacity` NUL characters handed to a driver, with one more
// NUL behind it that the driver is never told about, so that a driver that
// fills the whole buffer still leaves a terminated text.
class DriverBuffer {
 public:
  explicit DriverBuffer(std::size_t capacity) : bytes_(capacity + 1, '\0'), capacity_(capacity) {}
  char* data() { return bytes_.data(); }
  std::size_t capacity() const { return capacity_; }
  std::string text() const { return textFromBuffer(bytes_.data(), capacity_); }

 private:
  std::vector<char> bytes_;
  std::size_t capacity_;
};

bool isAtCommand(std::string_view hex) { return hex.substr(0, 4) == "4154"; }

int32_t wholeSeconds(float seconds) {
  return automation::toInt16(automation::roundHalfEven(static_cast<double>(seconds)));
}

// The link device type of the current mode; other modes keep the last one.
void deviceTypeFromMode(GlobalModuleVars& state, bool includeLan) {
  const std::string& mode = state.strCommMode;
  if (mode == "ZENLOUSBMODEM") {
    state.lngZenloDeviceType = 255;
  } else if (mode == "ZENLOUSB") {
    state.lngZenloDeviceType = 8;
  } else if (mode == "ZENLOTCPIPUSB") {
    state.lngZenloDeviceType = state.lngSocketsPort == 11000 ? 8 : 255;
  } else if (mode == "ZENLOTCPIP" && includeLan) {
    state.lngZenloDeviceType = 48;
  }
}

int32_t refreshLinkSlot(GlobalModuleVars& state) {
  auto getTransport = zenloLibrary().entry<zenlo::GetUsbTransport>("ZenloGetUSBTransport");
  return getTransport(&state.lngZenloTransport, &state.lngZenloSeqID, state.lngZenloDeviceType,
                      state.intDeviceNumber, &state.lngZenloProtocol);
}

// Replies on bulk and socket slots come without the 8 bytes the control
// path carries in front of its reply message, so they get a prefix of that
// size; control replies lose the driver's 4-byte header.
std::string shapeLinkReply(const GlobalModuleVars& state, std::string reply, bool anyFamily) {
  const bool framedFamily = anyFamily || state.strCmdFamily == "Z3R";
  if (framedFamily && (state.lngZenloTransport == 2 || state.lngZenloTransport == 4)) {
    return std::string(kReplyPrefix) + reply;
  }
  if (state.lngZenloTransport == 0) return reply.size() > 8 ? reply.substr(8) : std::string();
  return reply;
}

std::string sequencerTerminator(const GlobalModuleVars& state) {
  return state.bATCommand ? "4F4B" : "7E";
}

int32_t startSequencerSockets(GlobalModuleVars& state, int32_t lanFlag) {
  auto init = sequencerLibrary().entry<sequencer::InitializeSockets>("USBInitializeSockets");
  const int16_t port = automation::toInt16(static_cast<int64_t>(state.lngSocketsPort));
  DriverBuffer ip(256);
  state.strSocketsIP.copy(ip.data(), std::min(state.strSocketsIP.size(), ip.capacity()));
  int32_t r = init(ip.data(), port, lanFlag, state.intUsbAnyState != 0 ? 1 : 0);
  state.strSocketsIP = ip.text();
  return r;
}

int32_t startLinkLan(GlobalModuleVars& state, int32_t deviceType) {
  auto start = zenloLibrary().entry<zenlo::Start>("ZenloStart");
  start(0, 0, 0, "", 0, "", 0);
  auto add = zenloLibrary().entry<zenlo::AddBlanIntfc>("ZenloAddBLANIntfc");
  const std::string port = std::to_string(state.lngSocketsPort);
  return add(state.strSocketsIP.c_str(), port.c_str(), deviceType);
}

// "USB5" to "USB99": the sequencer's device number, else 0.
int32_t sequencerDeviceNumber(const std::string& mode) {
  if (mode.size() < 4 || mode.size() > 5 || mode.compare(0, 3, "USB") != 0) return 0;
  if (mode[3] == '0') return 0;
  int32_t n = 0;
  auto [end, ec] = std::from_chars(mode.data() + 3, mode.data() + mode.size(), n);
  if (ec != std::errc() || end != mode.data() + mode.size()) return 0;
  return n >= 5 && n <= 99 ? n : 0;
}

}  // namespace

ActiveDriver activeDriver(const GlobalModuleVars& state) {
  if (state.bSequencerActive) return ActiveDriver::Sequencer;
  if (state.bKjwActive) return ActiveDriver::Adapter;
  if (state.bZenloActive) return ActiveDriver::Link;
  return ActiveDriver::None;
}

bool anyDriverActive(const GlobalModuleVars& state) {
  return activeDriver(state) != ActiveDriver::None;
}

int16_t SetTransportMode(GlobalModuleVars& state, const std::string& mode) {
  const int32_t any = state.intUsbAnyState != 0 ? 1 : 0;
  const int32_t deviceNumber = sequencerDeviceNumber(mode);
  int32_t result = 0;

  if (mode == "USB" || deviceNumber != 0 || mode == "USBMODEM" || mode == "TCPIPUSB" ||
      mode == "TCPIP") {
    state.lngVirtualPort = 0;
    if (mode == "TCPIPUSB" || mode == "TCPIP") {
      result = startSequencerSockets(state, mode == "TCPIP" ? 1 : 0);
    } else {
      auto init = sequencerLibrary().entry<sequencer::Initialize>("USBInitialize");
      if (mode == "USB") {
        result = init(0, any);
      } else if (mode == "USBMODEM") {
        result = init(1, 0);
      } else {
        state.lngVirtualPort = state.lngVirtualPortZ3R = state.lngVirtualPortQC = deviceNumber;
        result = init(deviceNumber, 0);
      }
    }
    state.bSequencerActive = true;
    if (result == 2) result = 1;
  } else if (mode == "KJWUSB" || mode == "KJWUSBMODEM" || mode == "KJWTCPIPUSB") {
    state.lngVirtualPort = 0;
    auto init = kjwLibrary().entry<kjw::Initialize>("KJWInitialize");
    result = init(mode == "KJWUSB" ? 1 : mode == "KJWUSBMODEM" ? 2 : 3);
    state.bKjwActive = true;
  } else if (mode == "ZENLOUSB" || mode == "ZENLOUSBMODEM") {
    state.lngVirtualPort = 0;
    auto start = zenloLibrary().entry<zenlo::Start>("ZenloStart");
    result = start(mode == "ZENLOUSB" ? 0 : 1, 0, 0, "", 0, "", 0);
    state.bZenloActive = true;
    if (result == 0) result = 1;
  } else if (mode == "ZENLOTCPIPUSB" || mode == "ZENLOTCPIP") {
    state.lngVirtualPort = 0;
    result = startLinkLan(state, mode == "ZENLOTCPIP" ? 1 : 0);
    state.bZenloActive = true;
    if (result == 0) result = 1;
  } else if (mode == "RS232") {
    state.lngVirtualPort = 0;
    state.bSequencerActive = false;
    state.bKjwActive = false;
    state.strCommandFormat = "Z3R";
    result = 1;
  } else {
    return 0;
  }
  state.strCommMode = mode;
  return narrowResult(result);
}

int16_t GetUSBInterfaceHandle(GlobalModuleVars& state, bool doRetry, int16_t skipLoop,
                              std::string_view deviceToFind) {
  auto& clk = corvel::clock::current();
  switch (activeDriver(state)) {
    case ActiveDriver::Sequencer: {
      auto get = sequencerLibrary().entry<sequencer::GetInterfaceHandle>("USBGetInterfaceHandle");
      int32_t r = get();
      if (r == 0) return 1;
      if (!doRetry) return narrowResult(r);
      Delay(10.0);
      r = get();
      return r == 0 ? int16_t{1} : narrowResult(r);
    }
    case ActiveDriver::Adapter: {
      auto get = kjwLibrary().entry<kjw::GetInterfaceHandle>("KJWGetInterfaceHandle");
      const auto started = clk.now();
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
    case ActiveDriver::Link: {
      deviceTypeFromMode(state, false);
      const std::string wanted = text::upperCase(deviceToFind);
      if (wanted != "ANY") {
        if (wanted == "MODEM") state.lngZenloDeviceType = 255;
        if (wanted == "TEST COMMAND") state.lngZenloDeviceType = 8;
      }
      auto getTransport = zenloLibrary().entry<zenlo::GetUsbTransport>("ZenloGetUSBTransport");
      const auto started = clk.now();
      for (;;) {
        // Starts as no transport, so an export that fails without writing
        // it is not taken for the control transport (0).
        int32_t transport = -1;
        int32_t r = getTransport(&transport, &state.lngZenloSeqID, state.lngZenloDeviceType,
                                 state.intDeviceNumber, &state.lngZenloProtocol);
        if (transport == 0 || transport == 2 || transport == 4 || transport == 5) return 1;
        if (skipLoop == 1 ||
            corvel::clock::secondsBetween(started, clk.now()) > kInterfaceWaitSeconds) {
          return narrowResult(r);
        }
        Delay(0.05);
      }
    }
    case ActiveDriver::None:
      break;
  }
  return 0;
}

int16_t SendUSB(GlobalModuleVars& state, std::string_view hex) {
  int32_t result = 0;
  switch (activeDriver(state)) {
    case ActiveDriver::Sequencer: {
      ClearUSBInput(state);
      auto write = sequencerLibrary().entry<sequencer::WriteData>("USBWriteData");
      result = write(std::string(hex).c_str());
      state.bATCommand = isAtCommand(hex);
      break;
    }
    case ActiveDriver::Adapter: {
      state.bATCommand = isAtCommand(hex);
      std::string data(hex);
      // The network mode takes the Z3R frame without its USB set-up packet.
      if (state.strCmdFamily == "Z3R" && state.strCommMode == "KJWTCPIPUSB") {
        data = data.size() > 16 ? data.substr(16) : std::string();
      }
      const auto count = static_cast<int32_t>(
          automation::roundHalfEven(static_cast<double>(data.size()) / 2.0));
      auto write = kjwLibrary().entry<kjw::WriteData>("KJWWriteData");
      result = write(data.c_str(), count);
      break;
    }
    case ActiveDriver::Link: {
      state.bATCommand = isAtCommand(hex);
      state.lngZenloDeviceType = state.bATCommand ? 255 : 8;
      if (state.strCmdFamily == "QC") state.lngZenloDeviceType = 255;
      if (state.strCommMode == "ZENLOTCPIP") state.lngZenloDeviceType = 48;
      refreshLinkSlot(state);
      std::string data(hex);
      // Bulk and socket slots carry the frame without its set-up packet.
      if (state.strCmdFamily == "Z3R" &&
          (state.lngZenloTransport == 2 || state.lngZenloTransport == 4)) {
        data = data.size() > 16 ? data.substr(16) : std::string();
      }
      auto send = zenloLibrary().entry<zenlo::SendTestCmd>("ZenloSendTestCmd");
      result = send(data.c_str(), state.lngZenloSeqID, state.lngZenloDeviceType);
      break;
    }
    case ActiveDriver::None:
      return 2;
  }
  return result == 0 ? int16_t{2} : narrowResult(result);
}

int16_t ReceiveUSB(GlobalModuleVars& state, std::string_view /*cmdType*/, std::string& reply) {
  reply.clear();
  DriverBuffer buffer(kReceiveBuffer);
  int32_t result = 0;
  switch (activeDriver(state)) {
    case ActiveDriver::Sequencer: {
      auto read = sequencerLibrary().entry<sequencer::ReadData>("USBReadData");
      result = read(buffer.data(), static_cast<int32_t>(kReceiveBuffer),
                    wholeSeconds(state.sngCmdTimeout), sequencerTerminator(state).c_str());
      reply = text::upperCase(buffer.text());
      break;
    }
    case ActiveDriver::Adapter: {
      auto read = kjwLibrary().entry<kjw::ReadData>("KJWReadData");
      const int32_t seconds = wholeSeconds(state.sngCmdTimeout);
      if (state.strCommMode != "KJWTCPIPUSB" && !state.bATCommand && state.intCmdClass != 2) {
        result = read(buffer.data(), static_cast<int32_t>(kReceiveBuffer), seconds, 1);
        reply = text::upperCase(buffer.text());
        if (reply.substr(0, 2) != "01") reply = std::string(kReplyPrefix) + reply;
      } else {
        result = read(buffer.data(), static_cast<int32_t>(kReceiveBuffer), seconds, 2);
        reply = text::upperCase(buffer.text());
        if (state.strCmdFamily == "Z3R" && state.intCmdClass == 1 && !state.bATCommand) {
          reply = std::string(kReplyPrefix) + reply;
        }
      }
      break;
    }
    case ActiveDriver::Link: {
      auto recv = zenloLibrary().entry<zenlo::RecvTestCmd>("ZenloRecvTestCmd");
      // A time-out too long for the driver's 32 bits raises the overflow
      // error rather than wrapping into a short or negative wait.
      const int32_t timeoutMs =
          automation::toInt32(static_cast<double>(state.sngCmdTimeout) * 1000.0);
      auto& clk = corvel::clock::current();
      const auto started = clk.now();
      for (;;) {
        int32_t length = static_cast<int32_t>(kReceiveBuffer);
        int32_t messages = 0;
        result = recv(buffer.data(), &length, timeoutMs, &messages, state.lngZenloSeqID,
                      state.lngZenloDeviceType);
        if (state.lngZenloDeviceType == 255 || messages > 0 ||
            corvel::clock::secondsBetween(started, clk.now()) * 1000.0 > timeoutMs) {
          break;
        }
        corvel::messages::pumpMessages();
      }
      reply = text::upperCase(buffer.text());
      if (result == 0) reply = shapeLinkReply(state, std::move(reply), false);
      break;
    }
    case ActiveDriver::None:
      return 3;
  }
  return result == 0 ? int16_t{3} : narrowResult(result);
}

int16_t PollUSB(GlobalModuleVars& state, std::string& reply) {
  reply.clear();
  DriverBuffer buffer(kReceiveBuffer);
  switch (activeDriver(state)) {
    case ActiveDriver::Sequencer: {
      auto read = sequencerLibrary().entry<sequencer::ReadData>("USBReadData");
      read(buffer.data(), static_cast<int32_t>(kReceiveBuffer), 1,
           sequencerTerminator(state).c_str());
      reply = text::upperCase(buffer.text());
      break;
    }
    case ActiveDriver::Link: {
      auto recv = zenloLibrary().entry<zenlo::RecvTestCmd>("ZenloRecvTestCmd");
      int32_t length = static_cast<int32_t>(kReceiveBuffer);
      int32_t messages = 0;
      int32_t r = recv(buffer.data(), &length, 1000, &messages, state.lngZenloSeqID,
                       state.lngZenloDeviceType);
      reply = text::upperCase(buffer.text());
      if (r == 0) reply = shapeLinkReply(state, std::move(reply), true);
      break;
    }
    case ActiveDriver::Adapter:
    case ActiveDriver::None:
      break;
  }
  return 1;
}

void ClearUSBInput(GlobalModuleVars& state) {
  const ActiveDriver driver = activeDriver(state);
  if (driver == ActiveDriver::Sequencer && state.bClearBufferState) {
    sequencerLibrary().entry<sequencer::ClearInputBuffer>("USBClearInputBuffer")();
  } else if ((driver == ActiveDriver::Sequencer || driver == ActiveDriver::Link) &&
             !state.bClearBufferState) {
    std::string pending;
    PollUSB(state, pending);
    state.strTempBuffer += pending;
  }
}

std::string GetIPAndPort(GlobalModuleVars& state) {
  DriverBuffer ip(50);
  DriverBuffer port(50);
  switch (activeDriver(state)) {
    case ActiveDriver::Sequencer:
      sequencerLibrary().entry<sequencer::GetIpAndPort>("GetIPandPort")(ip.data(), port.data());
      break;
    case ActiveDriver::Adapter:
      kjwLibrary().entry<kjw::GetIpAndPort>("KJWGetIPandPort")(ip.data(), port.data());
      break;
    case ActiveDriver::Link:
      deviceTypeFromMode(state, true);
      refreshLinkSlot(state);
      zenloLibrary().entry<zenlo::GetCurrentBlanInfo>("ZenloGetCurrentBLANInfo")(
          ip.data(), port.data(), state.lngZenloSeqID);
      break;
    case ActiveDriver::None:
      return "";
  }
  return std::string(text::trimSpaces(ip.text())) + "|" + std::string(text::trimSpaces(port.text()));
}

std::string GetUSBDeviceDescriptor(GlobalModuleVars& state) {
  DriverBuffer descriptor(1000);
  switch (activeDriver(state)) {
    case ActiveDriver::Adapter:
      kjwLibrary().entry<kjw::GetDeviceDescriptor>("KJWGetDeviceDescriptor")(descriptor.data());
      break;
    case ActiveDriver::Link:
      deviceTypeFromMode(state, true);
      refreshLinkSlot(state);
      zenloLibrary().entry<zenlo::GetDevStringDescr>("ZenloGetDevStringDescr")(
          state.lngZenloSeqID, descriptor.data(), state.intDeviceNumber);
      break;
    case ActiveDriver::Sequencer:
    case ActiveDriver::None:
      return "";
  }
  return std::string(text::trimSpaces(descriptor.text()));
}

int16_t ShutdownTransport(GlobalModuleVars& state) {
  switch (activeDriver(state)) {
    case ActiveDriver::Sequencer:
      sequencerLibrary().entry<sequencer::Shutdown>("USBShutdown")();
      state.bSequencerActive = false;
      break;
    case ActiveDriver::Adapter:
      kjwLibrary().entry<kjw::Shutdown>("KJWShutdown")();
      state.bKjwActive = false;
      break;
    case ActiveDriver::Link:
      zenloLibrary().entry<zenlo::Stop>("ZenloStop")();
      state.bZenloActive = false;
      break;
    case ActiveDriver::None:
      break;
  }
  return 1;
}

void TakeFormatFromLink(GlobalModuleVars& state) {
  auto getTransport = zenloLibrary().entry<zenlo::GetUsbTransport>("ZenloGetUSBTransport");
  int32_t r = getTransport(&state.lngZenloTransport, &state.lngZenloSeqID, 8,
                           state.intDeviceNumber, &state.lngZenloProtocol);
  if (r != 0) return;
  if (state.lngZenloProtocol == 0) state.strCommandFormat = "Z3R";
  if (state.lngZenloProtocol == 1) state.strCommandFormat = "Z3R05";
}

}  // namespace talvix
