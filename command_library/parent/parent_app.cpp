#include "parent/parent_app.h"

#include <array>
#include <exception>
#include <vector>

#include "corvel/automation/conversions.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "corvel/automation/server.h"
#include "corvel/notify/notify.h"
#include "function_interface/arguments.h"
#include "corvel/text/ascii.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"

namespace talvix {

namespace automation = corvel::automation;
using function_interface::lenientInt16;
using function_interface::lenientInt32;
using function_interface::lenientNumber;
using function_interface::lenientSingle;

namespace {

constexpr int32_t kNoPortError = 5000;
constexpr int32_t kNoBaudError = 5001;
constexpr const char* kNoPortText = "Cannot init the com port unless a valid port is selected";
constexpr const char* kNoBaudText = "Cannot init the com port unless a valid baud rate is selected";

// The transport settings the host gives for one Initialize.
struct HostTokens {
  std::string initPort, commPort, baudRate, timeout, mode, tcpIpUsbIp;
  int16_t tcpIpUsbPort = 0;
  std::string usbVirtualPort;
};

std::string tokenFromHost(automation::Dispatch& utilities, const std::string& input,
                          const char* name) {
  std::vector<automation::Variant> args{automation::Variant(input), automation::Variant(name)};
  return automation::toText(automation::invoke(utilities, "GetTokenValue", args));
}

HostTokens readTokens(automation::Dispatch& utilities, const std::string& input) {
  HostTokens t;
  t.initPort = tokenFromHost(utilities, input, "InitPort");
  t.commPort = tokenFromHost(utilities, input, "CommPort");
  t.baudRate = tokenFromHost(utilities, input, "BaudRate");
  t.timeout = tokenFromHost(utilities, input, "Timeout");
  t.mode = tokenFromHost(utilities, input, "Mode");
  t.tcpIpUsbIp = tokenFromHost(utilities, input, "TCPIPUSBIP");
  t.tcpIpUsbPort = lenientInt16(tokenFromHost(utilities, input, "TCPIPUSBPORT"));
  std::string virtualPort = tokenFromHost(utilities, input, "USBVIRTUALPORT");
  // Sequencer device numbers start at 5; anything lower means "no number".
  if (lenientNumber(virtualPort) >= 5.0) t.usbVirtualPort = std::move(virtualPort);
  if (t.mode.empty()) t.mode = "RS232";
  return t;
}

// The USB and network modes a host may ask for, and the driver family each
// one is reported as.
struct UsbMode {
  const char* mode;
  const char* driverTag;
  bool takesAddress;  // the host's IP and port become the socket settings
};
constexpr std::array<UsbMode, 9> kUsbModes{{
    {"USB", "COMMDRIVER=XOLP", false},
    {"USBMODEM", "COMMDRIVER=XOLP", false},
    {"TCPIPUSB", "COMMDRIVER=XOLP", true},
    {"KJWUSB", "COMMDRIVER=KJW", false},
    {"KJWUSBMODEM", "COMMDRIVER=KJW", false},
    {"KJWTCPIPUSB", "COMMDRIVER=KJW", true},
    {"ZENLOUSB", "COMMDRIVER=ZENLO", false},
    {"ZENLOUSBMODEM", "COMMDRIVER=ZENLO", false},
    {"ZENLOTCPIPUSB", "COMMDRIVER=ZENLO", true},
}};

const UsbMode* findUsbMode(const std::string& mode) {
  for (const auto& m : kUsbModes) {
    if (mode == m.mode) return &m;
  }
  return nullptr;
}

// A second Initialize that changes the transport stops the driver library
// of the first, as SetCommMode does: the driver flags are tried in a fixed
// order, so one left running would take the commands meant for the new
// one, and UnInitialize would stop only one of them.
void stopDriverInUse(GlobalModuleVars& state) {
  if (anyDriverActive(state)) ShutdownTransport(state);
}

int16_t setUpFromHost(GlobalModuleVars& state, const std::string& input, bool& classFlag,
                      const std::string& parentApp) {
  // The host's class names: the plain ones, or the "Class" ones of hosts
  // built on the managed runtime. The ProgIDs are only looked up among the
  // registered classes; nothing else reads them.
  const bool managedHost = input.find("DOTNET", 1) != std::string::npos;
  state.objParentUtilities =
      automation::CreateObject(parentApp + (managedHost ? ".ClassUtilities" : ".Utilities"));
  state.objParentStorage =
      automation::CreateObject(parentApp + (managedHost ? ".ClassGlobalStorage" : ".GlobalStorage"));

  const HostTokens t = readTokens(*state.objParentUtilities, input);
  const std::string mode = corvel::text::upper(t.mode);

  if (mode == "RS232" && corvel::text::upper(t.initPort) == "YES") {
    if (t.commPort.empty()) automation::raise(kNoPortError, kNoPortText);
    if (t.baudRate.empty()) automation::raise(kNoBaudError, kNoBaudText);
    stopDriverInUse(state);
    int16_t result = SetTransportMode(state, "RS232");
    if (result == 1) {
      int32_t port = lenientInt32(t.commPort);
      int32_t baud = lenientInt32(t.baudRate);
      result = SetupSerialPort(state, port, baud);
    }
    if (result != 1) {
      classFlag = false;
      return result;
    }
    classFlag = true;
    if (!t.timeout.empty()) state.sngCmdTimeout = lenientSingle(t.timeout);
    return 1;
  }

  const UsbMode* usb = findUsbMode(mode);
  if (usb == nullptr) {
    // The serial mode without "InitPort", the bare network modes and
    // anything unknown: nothing to set up.
    classFlag = false;
    return 1;
  }
  if (usb->takesAddress) {
    state.strSocketsIP = t.tcpIpUsbIp;
    state.lngSocketsPort = t.tcpIpUsbPort;
  }
  std::string startMode = usb->mode;
  if (startMode == "USB") startMode += t.usbVirtualPort;
  stopDriverInUse(state);
  const int16_t result = SetTransportMode(state, startMode);
  // The transport is started, whatever its start returned: UnInitialize
  // must stop it, even when the host then fails to take the notice below.
  classFlag = true;
  std::vector<automation::Variant> notice{automation::Variant("REPLACE"),
                                          automation::Variant(usb->driverTag)};
  automation::invoke(*state.objParentStorage, "SetVRNGlobalData", notice);
  return result;
}

}  // namespace

std::string FindTokenValue(std::string_view list, std::string_view key, std::string_view delimiter) {
  if (!delimiter.empty() && list.substr(0, delimiter.size()) == delimiter) {
    list.remove_prefix(delimiter.size());
  }
  const std::string wanted = corvel::text::upper(key) + "=";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = delimiter.empty() ? std::string_view::npos : list.find(delimiter, pos);
    const std::string_view item =
        list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const std::size_t at = corvel::text::upper(item).find(wanted);
    if (at != std::string::npos) {
      return std::string(corvel::text::trimSpaces(item.substr(at + wanted.size())));
    }
    if (end == std::string_view::npos) return "";
    pos = end + delimiter.size();
  }
}

int16_t InitPortFromParent(GlobalModuleVars& state, const std::string& input, std::string& output,
                           std::string_view classTag) {
  std::string parentApp = FindTokenValue(input, "ParentApp", "|");
  if (parentApp.empty()) parentApp = "VRN";
  bool& classFlag = classTag == kClassTagZ3R ? state.bPortInitZ3R : state.bPortInitQC;

  std::string message;
  try {
    return setUpFromHost(state, input, classFlag, parentApp);
  } catch (const automation::AutomationError& e) {
    if (e.number() == kNoPortError) {
      message = kNoPortText;
    } else if (e.number() == kNoBaudError) {
      message = kNoBaudText;
    } else {
      message = e.description();
    }
  } catch (const std::exception& e) {
    message = e.what();
  }
  corvel::notify::showMessage({message, "ERROR", corvel::notify::Icon::Error});
  output = message;
  return 0;
}

}  // namespace talvix
