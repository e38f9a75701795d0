// The keywords that the function interfaces of CommZ3R and CommQC share:
// the answer-only ones, the property reads, the set-up members and TESTCMD.
// `Comm` is the class whose members the keywords call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/automation/conversions.h"
#include "corvel/automation/variant.h"
#include "function_interface/arguments.h"
#include "function_interface/dispatcher.h"
#include "corvel/text/ascii.h"

namespace talvix::function_interface {

namespace detail {

// Gives the signed decimal text of a property value, with no padding.
inline std::string decimal(int64_t v) { return std::to_string(v); }

// This is the signature of every table entry; the lambdas capture nothing, so each one converts to
// this plain function pointer.
template <class Comm>
using SharedKeyword = KeywordOutcome (*)(Comm&, const Arguments&, std::string&);

// A property read: the answer NAME=value, result 1.
#define TALVIX_FI_PROPERTY(NAME, EXPR)                                      \
  {                                                                         \
    NAME, [](Comm& comm, const Arguments&, std::string& out) {             \
      out = std::string(NAME) + "=" + (EXPR);                               \
      return KeywordOutcome{1, true};                                       \
    }                                                                       \
  }

template <class Comm>
const std::map<std::string, SharedKeyword<Comm>, std::less<>>& sharedKeywords() {
  // The table is built once per Comm type on first use, as a function-local static. Its keys are
  // upper case because the dispatcher upper-cases the keyword before the lookup.
  static const std::map<std::string, SharedKeyword<Comm>, std::less<>> table{
      TALVIX_FI_PROPERTY("COM_DSRSTATE", decimal(comm.COM_DSRState())),
      TALVIX_FI_PROPERTY("COM_IP_PORT", comm.COM_IP_PORT()),
      TALVIX_FI_PROPERTY("COM_BAUDRATE", decimal(comm.COM_BaudRate())),
      TALVIX_FI_PROPERTY("COM_PORTNUMBER", decimal(comm.COM_PortNumber())),
      TALVIX_FI_PROPERTY("COM_CMDTIMEOUT", corvel::automation::formatSingle(comm.COM_CmdTimeout())),
      TALVIX_FI_PROPERTY("COM_MODE", comm.COM_Mode()),
      TALVIX_FI_PROPERTY("COMMAND_FORMAT", comm.Command_Format()),
      TALVIX_FI_PROPERTY("SOCKETS_IP", comm.Sockets_IP()),
      TALVIX_FI_PROPERTY("SOCKETS_PORT", decimal(comm.Sockets_Port())),
      TALVIX_FI_PROPERTY("VIRTUAL_PORT", decimal(comm.Virtual_Port())),
      TALVIX_FI_PROPERTY("COMMAND_EXECUTION_TIME", comm.Command_Execution_Time()),
      {"SETUPCOMPORT",
       [](Comm& comm, const Arguments& args, std::string& out) {
         // These are lenient numbers: an absent PortNumber passes 0 and "&H10" passes 16. Both are
         // read before the member runs, so a conversion error stops the call before any port
         // change.
         const int32_t port = args.number("PortNumber");
         const int32_t baud = args.number("BaudRate");
         out.clear();
         return KeywordOutcome{comm.SetupComPort(port, baud), true};
       }},
      {"CLOSECOMPORT",
       [](Comm& comm, const Arguments&, std::string& out) {
         out.clear();
         // Members without arguments answer an empty text along with the member's result.
         return KeywordOutcome{comm.CloseComPort(), true};
       }},
      {"SETCMDTIMEOUT",
       [](Comm& comm, const Arguments& args, std::string& out) {
         // TimeOut is read as a single, so a value beyond float range raises 6 before
         // SetCmdTimeout is called.
         const float timeOut = args.numberSingle("TimeOut");
         out.clear();
         return KeywordOutcome{comm.SetCmdTimeout(timeOut), true};
       }},
      {"TOGGLEDTRLINE",
       [](Comm& comm, const Arguments&, std::string& out) {
         out.clear();
         return KeywordOutcome{comm.ToggleDTRLine(), true};
       }},
      {"SETCOMMMODE",
       [](Comm& comm, const Arguments& args, std::string& out) {
         // Mode, Format and LogMode are passed as given, or "" when absent, with no number
         // conversion, so only a malformed item list (9) can stop them.
         std::string mode = args.text("Mode");
         out.clear();
         return KeywordOutcome{comm.SetCommMode(std::move(mode)), true};
       }},
      {"USB_GETINTERFACEHANDLE",
       [](Comm& comm, const Arguments& args, std::string& out) {
         // Without a DoRetry of TRUE or FALSE, the keyword answers 0 and never calls the member.
         // SkipLoop always holds a value, 0 when absent, and an empty DeviceToFind becomes "ANY".
         const std::optional<bool> doRetry = args.flag("DoRetry");
         std::optional<int16_t> skipLoop = args.number16("SkipLoop");
         std::string device = args.text("DeviceToFind");
         // The member may take the device by reference: it gets a copy of
         // the dispatcher's own, so nothing comes back through it.
         std::optional<std::string> deviceToFind = device.empty() ? "ANY" : device;
         out.clear();
         if (!doRetry) return KeywordOutcome{0, true};
         return KeywordOutcome{comm.USB_GetInterfaceHandle(*doRetry, skipLoop, deviceToFind), true};
       }},
      {"USB_GETDEVICEDESCRIPTOR",
       [](Comm& comm, const Arguments&, std::string& out) {
         // The answer is built whatever the result: when the member writes nothing, it is just
         // "Descriptor=".
         std::string descriptor;
         const int32_t result = comm.USB_GetDeviceDescriptor(descriptor);
         out = "Descriptor=" + descriptor;
         return KeywordOutcome{result, true};
       }},
      {"USB_SETUPMODEM",
       [](Comm& comm, const Arguments&, std::string& out) {
         out.clear();
         return KeywordOutcome{comm.USB_SetupModem(), true};
       }},
      {"USB_SHUTDOWN",
       [](Comm& comm, const Arguments&, std::string& out) {
         out.clear();
         return KeywordOutcome{comm.USB_Shutdown(), true};
       }},
      {"PORT_POLLING",
       [](Comm& comm, const Arguments&, std::string& out) {
         // As with the descriptor, "PolledData=" is answered whatever Port_Polling returns.
         std::string polled;
         const int32_t result = comm.Port_Polling(polled);
         out = "PolledData=" + polled;
         return KeywordOutcome{result, true};
       }},
      {"SETSOCKETSINFO",
       [](Comm& comm, const Arguments& args, std::string& out) {
         std::string ip = args.text("IP");
         // This read is strict, unlike SETUPCOMPORT: an absent Port raises 13 and so does "80x",
         // rather than reading as 80, so SetSocketsInfo is not called.
         const int32_t port = args.strictNumber("Port");
         out.clear();
         return KeywordOutcome{comm.SetSocketsInfo(std::move(ip), corvel::automation::Variant(port)),
                               true};
       }},
      {"SETCOMMANDFORMAT",
       [](Comm& comm, const Arguments& args, std::string& out) {
         std::string format = args.text("Format");
         out.clear();
         return KeywordOutcome{comm.SetCommandFormat(std::move(format)), true};
       }},
      {"SETTALVIXLOGGINGMODE",
       [](Comm& comm, const Arguments& args, std::string& out) {
         std::string mode = args.text("LogMode");
         out.clear();
         return KeywordOutcome{comm.SetTalvixLoggingMode(std::move(mode)), true};
       }},
      {"SETUSBANYWINDOWSTATE",
       [](Comm& comm, const Arguments& args, std::string& out) {
         // This read is also strict: a missing Mode raises 13 instead of passing 0.
         const int32_t mode = args.strictNumber("Mode");
         out.clear();
         return KeywordOutcome{comm.SetUSBANYWindowState(mode), true};
       }},
      {"TESTCMD",
       [](Comm& comm, const Arguments& args, std::string& out) {
         // All three items are read before any check, so a malformed item list raises 9 even when
         // Cmd is missing.
         const std::string cmd = args.text("Cmd");
         const std::string hexIn = args.text("HexIn");
         const std::string writePort = args.text("WritePort");
         // Cmd is checked first, so with both Cmd and WritePort absent the result is -3. Both
         // missing-argument exits skip the closing log lines.
         if (cmd.empty()) {
           out = kCmdNotSpecifiedText;
           return KeywordOutcome{kCmdNotSpecified, false};
         }
         if (writePort.empty()) {
           out = kWritePortNotSpecifiedText;
           return KeywordOutcome{kWritePortNotSpecified, false};
         }
         // Only "TRUE" sends; every other value builds the frame only.
         const bool send = corvel::text::upper(writePort) == "TRUE";
         std::string hexOut, fullSendData, fullReturnData;
         const int32_t result =
             comm.TESTCMD(cmd, hexIn, hexOut, fullSendData, fullReturnData, send);
         // The answer echoes Cmd and HexIn next to what TESTCMD filled in, and it is built
         // whatever the result.
         out = "Cmd=" + cmd + "|HexIn=" + hexIn + "|HexOut=" + hexOut +
               "|FullSendData=" + fullSendData + "|FullReturnData=" + fullReturnData;
         return KeywordOutcome{result, true};
       }},
  };
  return table;
}

#undef TALVIX_FI_PROPERTY

}  // namespace detail

// Runs one of the shared keywords on `comm`; nullopt for any other keyword.
template <class Comm>
std::optional<KeywordOutcome> sharedKeyword(Comm& comm, const std::string& keyword,
                                            const Arguments& args, std::string& out) {
  // Answer-only keywords are tried first, then the table; a keyword found in neither gives
  // nullopt, which the dispatcher turns into -1.
  if (auto answer = answerOnlyKeyword(keyword, out)) return answer;
  const auto& table = detail::sharedKeywords<Comm>();
  const auto it = table.find(keyword);
  if (it == table.end()) return std::nullopt;
  return it->second(comm, args, out);
}

}  // namespace talvix::function_interface
