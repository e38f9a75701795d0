/*
 * Runs one radio test command from end to end. TESTCMD turns the command name into an opcode and a
 * command type; RunTestCmd then builds the frame for the transport and format in use, takes a turn
 * on the connection, sends, receives with a filter that drops replies echoing another opcode, and
 * picks the validator for the reply. RunTestCmd turns an exception into UnknownErrorZ3R, and
 * TESTCMD turns any exception that reaches it into CommandNotFoundZ3R with the not-found text.
 */
#include "z3r/driver.h"

#include <optional>

#include "corvel/automation/error.h"
#include "parent/spy.h"
#include "state/command_times.h"
#include "state/routines.h"
#include "tables/command_table.h"
#include "corvel/text/ascii.h"
#include "transports/connection_turn.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"
#include "state/command_log.h"
#include "z3r/frames.h"
#include "state/status.h"
#include "state/text.h"
#include "z3r/validation.h"

namespace talvix {

using namespace std::string_view_literals;

int16_t RunTestCmd(GlobalModuleVars& state, bool spyOn, std::string_view opcode,
                   std::string_view cmdType, std::string_view hexIn, std::string& hexOut,
                   std::string& fullSendData, std::string& fullReturnData, bool writePort) {
  fullReturnData.clear();
  hexOut.clear();
  const CommandOnThread running;
  // A second command started on this thread while one is still running sends nothing and gets the
  // send failure code.
  if (running.reentered()) {
    DriverLog::only(state.bLogging, kLogZ3R,
                    "  Another command of this thread is still running: nothing sent");
    return Fail_SendSerialZ3R;
  }
  // The link's slot looked up for this command serves its send only: a
  // command that ends before sending leaves nothing for the next one.
  struct SlotLookupEnds {
    GlobalModuleVars& state;
    // The destructor runs on every way out of RunTestCmd, whether by return or by exception.
    ~SlotLookupEnds() { state.bZenloTestSlotFresh = false; }
  } const slotLookupEnds{state};
  DriverLog log(state.bLogging, kLogZ3R);
  try {
    log.requireOpen();
    log.emptyLine();
    state.lngVirtualPortZ3R = state.lngVirtualPort;
    state.intCmdClass = 1;

    const bool serialPath = state.strCommMode == "RS232"sv;
    const bool testCommand = cmdType == "TestCommand"sv;
    if (testCommand) {
      // bRS232Override makes even a USB transport use the serial frame builder and, later, the
      // serial validator.
      if (!serialPath && !state.bRS232Override) {
        // A link reached other than over TCP/IP supplies the command format before a frame builder
        // is chosen.
        if (state.bZenloActive && state.strCommMode != "ZENLOTCPIP"sv) TakeFormatFromLink(state);
        if (state.strCommandFormat == "Z3R"sv) {
          log.line("  About to call CreateCmdUSB with opcode ", opcode, " and data ", hexIn);
          CreateCmdUSB(state, opcode, hexIn, fullSendData);
        } else if (state.strCommandFormat == "Z3R05"sv) {
          log.line("  About to call CreateCmdZ3R05 with opcode ", opcode, " and data ", hexIn);
          CreateCmdZ3R05(state, opcode, hexIn, fullSendData);
        }
      } else {
        log.line("  About to call CreateCmd with opcode ", opcode, " and data ", hexIn);
        CreateCmd(state, opcode, hexIn, fullSendData);
      }
    } else {
      // Sent as it is, and so held to the rule of a frame's data.
      text::requireWholeHexBytes(fullSendData, "Text to send");
    }

    int16_t result = GenericSuccessZ3R;
    // With writePort false the frame is still built into fullSendData, but nothing is sent and the
    // result stays GenericSuccessZ3R.
    if (writePort) {
      ConnectionTurn turn(state, "Z3R", fullSendData);
      // A connection that stays busy ends the command with the receive failure code and nothing
      // sent.
      if (!turn.taken()) {
        log.line("  The connection stayed busy until the time-out: nothing sent");
        log.close();
        return Fail_ReceiveSerialZ3R;
      }
      if (spyOn) sendSpyMessage(state, "Data Sent to Radio: " + fullSendData);
      if (state.strCmdFamily != "Z3R"sv) state.strCmdFamily = "Z3R";
      CommandTimes times(state);

      int16_t sent;
      if (!serialPath) {
        log.line("  About to call SendUSB with ", fullSendData);
        sent = SendUSB(state, fullSendData);
        log.line("  Status of SendUSB is ", sent);
      } else {
        log.line("  About to call SendSerial with ", fullSendData);
        sent = SendSerial(state, fullSendData);
        log.line("  Status of SendSerial is ", sent);
      }
      result = sent;

      // Any other send status becomes the result, and no receive is tried.
      if (sent == Pass_SendSerialZ3R) {
        fullReturnData.clear();
        // A test command's reply must echo the opcode it was sent: a late
        // reply to an earlier command is dropped, not taken as this one's.
        // The frame is read once for every reply the receive judges.
        const SentFrameEcho echo(state.strCommandFormat, fullSendData);
        // The lambda holds echo and log by reference, and both outlive the receive call it is
        // passed to.
        const auto answersFrame = [&echo, &log](std::string_view reply) {
          const bool ours = echo.answeredBy(reply);
          if (!ours) log.line("  Dropped a reply to another command: ", reply);
          return ours;
        };
        ReplyFilter answers;
        // Raw and AT replies get an empty filter, so their first reply is taken as it comes.
        if (testCommand) answers = answersFrame;
        int16_t received;
        if (!serialPath) {
          log.line("  About to call ReceiveUSB");
          // Passing the time spent waiting for the turn makes that wait count against the command
          // time-out; the serial receive has no such parameter.
          received = ReceiveUSB(state, cmdType, fullReturnData, answers, turn.waited());
          log.line("  Status of ReceiveUSB is ", received);
        } else {
          log.line("  About to call ReceiveSerialZ3R");
          received = ReceiveSerialZ3R(state, cmdType, fullReturnData, answers);
          log.line("  Status of ReceiveSerialZ3R is ", received);
        }
        // The reply data is logged here only when the receive failed.
        if (received != Pass_ReceiveSerialz3r) {
          log.line("  Data returned from radio ", fullReturnData);
        }
        result = received;
        times.finish();
        if (spyOn) sendSpyMessage(state, "Data Received from Radio: " + fullReturnData);

        if (received == Pass_ReceiveSerialz3r) {
          using Check = int16_t (*)(GlobalModuleVars&, std::string_view, std::string_view,
                                    std::string&);
          Check check = nullptr;
          const char* name = nullptr;
          // A format other than Z3R or Z3R05 leaves check null, so the result stays the receive's
          // pass code.
          if (serialPath || state.bRS232Override) {
            check = &ValidateCmdZ3R;
            name = "ValidateCmdZ3R";
          } else if (state.strCommandFormat == "Z3R"sv) {
            check = &ValidateCmdZ3RUSB;
            name = "ValidateCmdZ3RUSB";
          } else if (state.strCommandFormat == "Z3R05"sv) {
            check = &ValidateCmdZ3R05;
            name = "ValidateCmdZ3R05";
          }
          if (check != nullptr) {
            log.line("  About to call ", name, " with command type ", cmdType, " and data of ",
                     fullReturnData);
            // The check writes hexOut while it reads the reply: a caller that
            // passed one text for both gets the reply judged from a copy.
            std::string copy;
            std::string_view reply = fullReturnData;
            // Example: a caller that passes one string for both hexOut and fullReturnData has the
            // reply read from copy, so the check's writes to hexOut cannot change the text it is
            // still reading.
            if (&hexOut == &fullReturnData) reply = copy = fullReturnData;
            result = check(state, cmdType, reply, hexOut);
            log.line("  Status of ", name, " is ", result);
          }
          if (spyOn) {
            // The spy is told the command passed only for the two success codes.
            sendValidationSpy(state, result == TCSuccess_DataZ3R || result == TCSuccess_NoDataZ3R);
          }
        }
      }
    }
    log.close();
    return result;
  } catch (const std::exception& e) {
    log.failure(opcode, hexIn, e);
    log.close();
    return UnknownErrorZ3R;
  }
}

int16_t TESTCMD(GlobalModuleVars& state, bool spyOn, std::string_view cmd, std::string_view hexIn,
                std::string& hexOut, std::string& fullSendData, std::string& fullReturnData,
                bool writePort) {
  // Clearing the outputs first means the catch path returns them empty, apart from the not-found
  // text.
  hexOut.clear();
  fullSendData.clear();
  fullReturnData.clear();
  try {
    // An exception from here on, the table lookup included, ends in CommandNotFoundZ3R.
    const std::string opcode = opcodeOfCommand(state.CommandTableZ3R, cmd);
    using corvel::text::equalsCaseless;
    std::string_view cmdType = "TestCommand";
    // RAW_DATA sends hexIn as it is; text beginning "4154" is typed ATCMND, anything else RawData.
    if (equalsCaseless(cmd, "RAW_DATA")) {
      fullSendData = hexIn;
      cmdType = hexIn.substr(0, 4) == "4154" ? "ATCMND" : "RawData";
    } else if (equalsCaseless(cmd, "AT_MODE") || equalsCaseless(cmd, "SET_BAUD")) {
      fullSendData = opcode;
      cmdType = "ATCMND";
    }
    int16_t result =
        RunTestCmd(state, spyOn, opcode, cmdType, hexIn, hexOut, fullSendData, fullReturnData,
                   writePort);
    // The command is recorded whatever result RunTestCmd gave.
    recordInScript(state, cmd, hexIn, fullSendData);
    return result;
  } catch (const std::exception&) {
    fullReturnData = kCommandNotFoundText;
    return CommandNotFoundZ3R;
  }
}

}  // namespace talvix
