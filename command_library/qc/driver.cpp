/*
 * Drives one CommQC test command from its name to a checked reply. TESTCMD looks the name up in
 * the QC command table and lets commandKind choose the type and any unframed text. RunTestCmd then
 * frames normal and raw commands: upper-case opcode and data, FCS, escaping and a closing 7E. It
 * sends and receives over RS232 or USB, cuts the reply at its echo and hands it to ValidateCmdQC.
 * Logging, spy lines and command times run alongside, and a second command started on the same
 * thread while one runs is refused unsent.
 */
#include "qc/driver.h"

#include <algorithm>

#include "state/command_times.h"
#include "corvel/text/ascii.h"
#include "parent/spy.h"
#include "qc/frames.h"
#include "tables/command_table.h"
#include "transports/connection_turn.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"
#include "state/command_log.h"
#include "state/status.h"
#include "state/text.h"

namespace talvix::qc {

// The checks run in order, and each later match overwrites the earlier one. For example, cmd
// "RawData" with hexIn "4154..." is first typed as DIAGMODE with the AT text, then replaced by RAW
// with nothing unframed.
CommandKind commandKind(std::string_view cmd, std::string_view opcode, std::string_view hexIn) {
  const std::string name = corvel::text::upper(cmd);
  CommandKind kind{std::string(kTypeNormal), {}};
  if (hexIn.substr(0, 4) == "4154") {
    // An AT command travels as its own bytes, never as an empty text.
    kind.type = kTypeDiagMode;
    kind.unframed = std::string(hexIn);
  }
  if (name == kTypeDiagMode) {
    kind.type = kTypeDiagMode;
    kind.unframed = std::string(opcode);
  }
  if (name == "RAWDATA") {
    kind.type = kTypeRaw;
    kind.unframed.clear();
  }
  return kind;
}

// Example: reply "AA0B12347E55" with echo "0B" finds the echo at 2 and the flag at 8, giving
// "0B12347E". Matches at odd positions are skipped by findByte.
std::string cutToEcho(std::string_view reply, std::string_view echo) {
  const std::size_t start = findByte(reply, echo);
  if (start == std::string_view::npos) return std::string(reply);
  const std::size_t flag = findByte(reply, "7E", start);
  if (flag == std::string_view::npos) return std::string(reply);
  return std::string(reply.substr(start, flag + 2 - start));
}

int16_t RunTestCmd(GlobalModuleVars& state, bool spyOn, std::string_view opcode,
                   std::string_view cmdType, std::string_view hexIn, std::string& hexOut,
                   std::string& fullSendData, std::string& fullReturnData, bool writePort) {
  fullReturnData.clear();
  hexOut.clear();
  const CommandOnThread running;
  // Refused before the command's log opens; only a single note is written and nothing goes out.
  if (running.reentered()) {
    DriverLog::only(state.bLogging, kLogQC,
                    "  Another command of this thread is still running: nothing sent");
    return Fail_SendSerialQC;
  }
  DriverLog log(state.bLogging, kLogQC);
  try {
    log.requireOpen();
    log.emptyLine();
    state.lngVirtualPortQC = state.lngVirtualPort;
    state.intCmdClass = 2;

    // Normal and raw types are framed here. DIAGMODE sends the text commandKind put in
    // fullSendData unchanged, once it is shown to hold whole hex bytes.
    if (cmdType != kTypeDiagMode) {
      // A frame is built only of whole bytes: an odd digit would leave an
      // FCS over other bytes than the ones that go out.
      text::requireWholeHexBytes(opcode, "Opcode");
      text::requireWholeHexBytes(hexIn, "Command data");
      // Upper case first: the escaping compares pairs as upper-case text,
      // so a "7e" in the data must not slip through unescaped.
      std::string data;
      data.reserve(opcode.size() + hexIn.size() + 4);
      data.append(opcode).append(hexIn);
      std::transform(data.begin(), data.end(), data.begin(), corvel::text::toUpper);
      log.line("  About to call CalculateCRC with  ", data);
      std::string fcs;
      CalculateCRC(state, data, fcs, false);
      data += fcs;  // the frame with its FCS
      log.line("  About to call Convert_To_Escape with  ", data);
      Convert_To_Escape(data, fullSendData);
      // The closing flag is added after escaping, so it stays the one unescaped 7E in the frame.
      fullSendData += "7E";
    } else {
      text::requireWholeHexBytes(fullSendData, "Text to send");
    }
    // With writePort false, the built frame is left in fullSendData and success is returned
    // without touching the line.
    if (!writePort) {
      log.close();
      return GenericSuccessQC;
    }

    ConnectionTurn turn(state, "QC", fullSendData);
    // Nothing was sent, yet the receive-failure code is what comes back.
    if (!turn.taken()) {
      log.line("  The connection stayed busy until the time-out: nothing sent");
      log.close();
      return Fail_ReceiveSerialQC;
    }
    if (spyOn) sendSpyMessage(state, "Data Sent to Radio: " + fullSendData);
    state.strCmdFamily = "QC";
    CommandTimes times(state);

    // Any mode other than RS232, including an empty one, takes the USB path.
    const bool serialPath = state.strCommMode == "RS232";
    int16_t status;
    if (!serialPath) {
      log.line("  About to call SendUSB with  ", fullSendData);
      status = SendUSB(state, fullSendData);
      log.line("  Status of SendUSB is ", status);
    } else {
      log.line("  About to call SendSerial with  ", fullSendData);
      status = SendSerial(state, fullSendData);
      log.line("  Status of SendSerial is ", status);
    }
    if (status != Pass_SendSerialQC) {
      log.close();
      return status;
    }

    fullReturnData.clear();
    if (!serialPath) {
      log.line(" About to call ReceiveUSB");
      status = ReceiveUSB(state, cmdType, fullReturnData, {}, turn.waited());
      // A driver whose read ends without a byte has received nothing, as
      // the serial line reports it; the empty text is no reply to check.
      if (status == Pass_ReceiveSerialQC && fullReturnData.empty()) status = Fail_ReceiveSerialQC;
      log.line("  Status of ReceiveUSB is ", status);
    } else {
      log.line("  About to call ReceiveSerialQC");
      status = ReceiveSerialQC(state, fullReturnData);
      log.line("  Status of ReceiveSerialQC is ", status);
    }
    if (status != Pass_ReceiveSerialQC) log.line("  Data returned from radio ", fullReturnData);

    times.finish();
    if (spyOn) sendSpyMessage(state, "Data Received from Radio: " + fullReturnData);
    if (status != Pass_ReceiveSerialQC) {
      log.close();
      return status;
    }

    // With buffer clearing off, USB replies are also appended to strTempBuffer. The cut starts at
    // the opcode on the serial path and at the whole sent frame on USB.
    if (!state.bClearBufferState) {
      if (!serialPath) state.strTempBuffer += fullReturnData;
      fullReturnData = cutToEcho(fullReturnData, serialPath ? opcode : fullSendData);
    }

    log.line("  About to call ValidateCmdQC with  ", fullReturnData);
    // The check writes hexOut while it reads the reply: a caller that passed
    // one text for both gets the reply judged from a copy.
    std::string copy;
    std::string_view reply = fullReturnData;
    if (&hexOut == &fullReturnData) reply = copy = fullReturnData;
    const int16_t result = ValidateCmdQC(state, cmdType, opcode, fullSendData, reply, hexOut);
    log.line("  Status of ValidateCmdQC is ", result);
    if (spyOn) sendValidationSpy(state, result == TCSuccess_DataQC);
    log.close();
    return result;
  } catch (const std::exception& e) {
    // Any std::exception above, such as a failed whole-byte check, is logged with the opcode and
    // data and becomes UnknownErrorQC.
    log.failure(opcode, hexIn, e);
    log.close();
    return UnknownErrorQC;
  }
}

int16_t TESTCMD(GlobalModuleVars& state, bool spyOn, std::string_view cmd, std::string_view hexIn,
                std::string& hexOut, std::string& fullSendData, std::string& fullReturnData,
                bool writePort) {
  // All three outputs are emptied first, so a failure leaves no text from an earlier call.
  hexOut.clear();
  fullSendData.clear();
  fullReturnData.clear();
  try {
    const std::string opcode = opcodeOfCommand(state.CommandTableQC, cmd);
    CommandKind kind = commandKind(cmd, opcode, hexIn);
    fullSendData = std::move(kind.unframed);
    const int16_t result = RunTestCmd(state, spyOn, opcode, kind.type, hexIn, hexOut,
                                      fullSendData, fullReturnData, writePort);
    // Recorded after the run whatever its result, with the text actually built for sending.
    recordInScript(state, cmd, hexIn, fullSendData);
    return result;
  } catch (const std::exception&) {
    fullReturnData = kCommandNotFoundText;
    return CommandNotFoundZ3R;
  }
}

}  // namespace talvix::qc
