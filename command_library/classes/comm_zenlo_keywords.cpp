#include "classes/comm_zenlo_keywords.h"

#include <map>

#include "classes/comm_zenlo.h"
#include "corvel/text/ascii.h"
#include "function_interface/arguments.h"
#include "function_interface/dispatcher.h"
#include "state/command_log.h"

namespace talvix::function_interface {

namespace {

// A keyword reads its keys, all of them before it calls its member, writes
// its answer into `out` and gives the call's result.
using ZenloKeyword = int32_t (*)(CommZenlo&, const Arguments&, std::string& out);

std::string decimal(int32_t v) { return std::to_string(v); }

const std::map<std::string, ZenloKeyword, std::less<>>& zenloKeywords() {
  static const std::map<std::string, ZenloKeyword, std::less<>> table{
      {"ZENLOSTART",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t modemSwitch = args.number("ums");
         const int32_t loggerState = args.number("Lg");
         const int32_t circBufSize = args.number("lgBufSz");
         std::string logFile = args.text("logFilPth");
         const int32_t historySize = args.number("logFilSz");
         std::string trigger = args.text("trigDat");
         const int32_t triggerSize = args.number("pTDatSz");
         out.clear();
         const int32_t result =
             comm.TVX_ZenloStart(modemSwitch, loggerState, circBufSize, std::move(logFile),
                                 historySize, std::move(trigger), triggerSize);
         // Started as far as the keywords go even when the start failed:
         // the client learns why from the result and may stop again.
         comm.state().bZenloActive = true;
         return result;
       }},
      {"ZENLOSTOP",
       [](CommZenlo& comm, const Arguments&, std::string& out) {
         out.clear();
         const int32_t result = comm.TVX_ZenloStop();
         comm.state().bZenloActive = false;
         return result;
       }},
      {"ZENLOGETVERSPARM",
       [](CommZenlo& comm, const Arguments&, std::string& out) {
         std::string version;
         const int32_t result = comm.TVX_ZenloGetVersParm(version);
         out = "pVers=" + version;
         return result;
       }},
      {"ZENLOGETDEVICELIST",
       [](CommZenlo& comm, const Arguments&, std::string& out) {
         std::string list;
         const int32_t result = comm.TVX_ZenloGetDeviceList(list);
         out = "pDevLst=" + list;
         return result;
       }},
      {"ZENLOGETLOGGERCONFIG",
       [](CommZenlo& comm, const Arguments&, std::string& out) {
         out.clear();
         return comm.TVX_ZenloGetLoggerConfig();
       }},
      {"ZENLOSIGEXCEPSETFILE",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         std::string file = args.text("pFileName");
         out.clear();
         return comm.TVX_ZenloSigExcepSetFile(std::move(file));
       }},
      {"ZENLOSIGEXCEP",
       [](CommZenlo& comm, const Arguments&, std::string& out) {
         // The member's text is the datalog path, no number: the state the
         // export set is the keyword's result.
         int32_t errorState = 0;
         comm.TVX_ZenloSigExcep(errorState);
         out = "pErrCode=" + decimal(errorState);
         return errorState;
       }},
      {"ZENLOGETDEVSTRINGDESCR",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t devId = args.number("devId");
         const int32_t descType = args.number("descType");
         std::string descriptor;
         const int32_t result = comm.TVX_ZenloGetDevStringDescr(devId, descriptor, descType);
         out = "pStrBuf=" + descriptor;
         return result;
       }},
      {"ZENLOPOLLSTATE",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t timeOut = args.number("timeout");
         const int32_t state = args.number("iState");
         out.clear();
         return comm.TVX_ZenloPollState(timeOut, state);
       }},
      {"ZENLORESETTCLOGTIMER",
       [](CommZenlo& comm, const Arguments&, std::string& out) {
         out.clear();
         return comm.TVX_ZenloResetTCLogTimer();
       }},
      {"ZENLOGETERRORSTR",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t code = args.number("errCode");
         std::string text;
         const int32_t result = comm.TVX_ZenloGetErrorStr(code, text);
         out = "pStrErr=" + text;
         return result;
       }},
      {"ZENLOGETCURRENTBLANINFO",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t seqId = args.number("seqId");
         std::string ip;
         std::string port;
         const int32_t result = comm.TVX_ZenloGetCurrentBLANInfo(ip, port, seqId);
         out = "pIp=" + ip + "|pPort=" + port;
         return result;
       }},
      {"ZENLOADDBLANINTFC",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         std::string ip = args.text("pIp");
         const int32_t port = args.strictNumber("pPort");
         const int32_t mode = args.number("mode");
         out.clear();
         return comm.TVX_ZenloAddBLANIntfc(std::move(ip), port, mode);
       }},
      {"ZENLOSETTCLOGGER",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         std::string path = args.text("pPath");
         const int32_t logState = args.number("logState");
         out.clear();
         return comm.TVX_ZenloSetTCLogger(std::move(path), logState);
       }},
      {"ZENLOGETUSBTRANSPORT",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t devType = args.number("reqDevType");
         const int32_t devCount = args.number("devCnt");
         int32_t transport = 0;
         int32_t seqId = 0;
         int32_t protocol = 0;
         const int32_t result =
             comm.TVX_ZenloGetUSBTransport(transport, seqId, devType, devCount, protocol);
         out = "pDevTransp=" + decimal(transport) + "|pSeqID=" + decimal(seqId) +
               "|pTcProt=" + decimal(protocol);
         return result;
       }},
      {"ZENLOSENDTESTCMD",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         // The hex text to send has its own key: the command type is a
         // number, never the data.
         std::string data = args.text("pDat");
         const int32_t devIndex = args.number("DevIndex");
         const int32_t cmdType = args.number("cmdType");
         out.clear();
         return comm.TVX_ZenloSendTestCmd(std::move(data), devIndex, cmdType);
       }},
      {"ZENLORECVTESTCMD",
       [](CommZenlo& comm, const Arguments& args, std::string& out) {
         const int32_t timeOut = args.number("tmo");
         const int32_t devIndex = args.number("DevIndex");
         const int32_t cmdType = args.number("cmdType");
         std::string data;
         int32_t length = 0;
         int32_t messages = 0;
         const int32_t result =
             comm.TVX_ZenloRecvTestCmd(data, length, timeOut, messages, devIndex, cmdType);
         out = "pDatRet=" + data + "|pLenOut=" + decimal(length) + "|pMsgCnt=" + decimal(messages);
         return result;
       }},
  };
  return table;
}

// What a keyword gave: its result, and the link code whose text follows
// "|pStrErr=" when the result is not 0. Only a link export's result is a
// link code. The keywords that answer by themselves and a keyword the class
// lacks have results of their own and get the text of "no error";
// "ZENLOGETERRORSTR" gives whether the code is known, and its answer's text
// is that of the code asked.
struct ZenloOutcome {
  int32_t result;
  int32_t textCode;
};

ZenloOutcome dispatch(CommZenlo& comm, const std::string& keyword, const Arguments& args,
                      std::string& out, CallLog& log) {
  constexpr int32_t kNoLinkError = 0;
  if (auto answer = answerOnlyKeyword(keyword, out)) return {answer->result, kNoLinkError};
  const auto& table = zenloKeywords();
  if (auto it = table.find(keyword); it != table.end()) {
    const int32_t result = it->second(comm, args, out);
    if (keyword == "ZENLOGETERRORSTR") return {result, args.number("errCode")};
    return {result, result};
  }
  out = kUnknownFunctionText;
  log.line(out);
  return {kUnknownFunction, kNoLinkError};
}

}  // namespace

int32_t zenloFunctionInterface(CommZenlo& comm, std::string_view stringIn, std::string& stringOut) {
  CallLog log(comm.state(), stringIn, kLogZenlo);
  const Arguments args(stringIn);

  // The two exits before any keyword runs: a message for an answer, also
  // as a log line, and no closing lines.
  auto refuse = [&](const char* message, int32_t code) {
    log.line(message);
    stringOut = message;
    return code;
  };
  const std::string keyword = corvel::text::upper(args.text("Function"));
  if (keyword.empty()) return refuse(kFunctionNotSpecifiedText, kFunctionNotSpecified);
  if (keyword != "ZENLOSTART" && !comm.state().bZenloActive) {
    return refuse(kZenloNotStartedText, kZenloNotStarted);
  }
  log.line("Calling Function: " + keyword);

  std::string out;
  const auto [result, textCode] = dispatch(comm, keyword, args, out, log);
  if (result != 0) {
    std::string errorText;
    comm.TVX_ZenloGetErrorStr(textCode, errorText);
    out += "|pStrErr=" + errorText;
  }
  log.line("Function return value: " + std::to_string(result));
  log.line("StringOut value: " + out);
  stringOut = std::move(out);
  return result;
}

}  // namespace talvix::function_interface
