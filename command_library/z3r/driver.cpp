#include "z3r/driver.h"

#include <optional>

#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "parent/spy.h"
#include "state/routines.h"
#include "tables/command_table.h"
#include "corvel/text/ascii.h"
#include "transports/serial_line.h"
#include "transports/usb_transfer.h"
#include "z3r/command_log.h"
#include "z3r/frames.h"
#include "z3r/status.h"
#include "z3r/validation.h"

namespace talvix {

int16_t RunTestCmd(GlobalModuleVars& state, bool spyOn, std::string_view opcode,
                   std::string_view cmdType, std::string_view hexIn, std::string& hexOut,
                   std::string& fullSendData, std::string& fullReturnData, bool writePort) {
  fullReturnData.clear();
  hexOut.clear();
  DriverLog log(state.bLogging, kLogZ3R);
  try {
    log.emptyLine();
    state.lngVirtualPortZ3R = state.lngVirtualPort;
    state.intCmdClass = 1;

    const bool serialPath = state.strCommMode == "RS232";
    if (cmdType == "TestCommand") {
      if (!serialPath && !state.bRS232Override) {
        if (state.strCommMode != "ZENLOTCPIP" && state.bZenloActive) TakeFormatFromLink(state);
        if (state.strCommandFormat == "Z3R") {
          log.line("  About to call CreateCmdUSB with opcode " + std::string(opcode) + " and data " +
                   std::string(hexIn));
          CreateCmdUSB(state, opcode, hexIn, fullSendData);
        } else if (state.strCommandFormat == "Z3R05") {
          log.line("  About to call CreateCmdZ3R05 with opcode " + std::string(opcode) +
                   " and data " + std::string(hexIn));
          CreateCmdZ3R05(state, opcode, hexIn, fullSendData);
        }
      } else {
        log.line("  About to call CreateCmd with opcode " + std::string(opcode) + " and data " +
                 std::string(hexIn));
        CreateCmd(state, opcode, hexIn, fullSendData);
      }
    }

    int16_t result = GenericSuccessZ3R;
    if (writePort) {
      if (spyOn) sendSpyMessage(state, "Data Sent to Radio: " + fullSendData);
      state.strCmdFamily = "Z3R";
      auto& clk = corvel::clock::current();
      state.sngCmdStartTime = static_cast<float>(clk.secondsSinceMidnight());
      const auto started = clk.now();

      int16_t sent;
      if (!serialPath) {
        log.line("  About to call SendUSB with " + fullSendData);
        sent = SendUSB(state, fullSendData);
        log.line("  Status of SendUSB is " + std::to_string(sent));
      } else {
        log.line("  About to call SendSerial with " + fullSendData);
        sent = SendSerial(state, fullSendData);
        log.line("  Status of SendSerial is " + std::to_string(sent));
      }
      result = sent;

      if (sent == Pass_SendSerialZ3R) {
        fullReturnData.clear();
        // A test command's reply must echo the opcode it was sent: a late
        // reply to an earlier command is dropped, not taken as this one's.
        ReplyFilter answers;
        if (cmdType == "TestCommand") {
          answers = [&](std::string_view reply) {
            const bool ours = ReplyAnswersFrame(state.strCommandFormat, fullSendData, reply);
            if (!ours) log.line("  Dropped a reply to another command: " + std::string(reply));
            return ours;
          };
        }
        int16_t received;
        if (!serialPath) {
          log.line("  About to call ReceiveUSB");
          received = ReceiveUSB(state, cmdType, fullReturnData, answers);
          log.line("  Status of ReceiveUSB is " + std::to_string(received));
        } else {
          log.line("  About to call ReceiveSerialZ3R");
          received = ReceiveSerialZ3R(state, cmdType, fullReturnData, answers);
          log.line("  Status of ReceiveSerialZ3R is " + std::to_string(received));
        }
        if (received != Pass_ReceiveSerialz3r) {
          log.line("  Data returned from radio " + fullReturnData);
        }
        result = received;
        state.sngCmdEndTime = static_cast<float>(clk.secondsSinceMidnight());
        state.sngCmdExecTime = static_cast<float>(corvel::clock::secondsBetween(started, clk.now()));
        if (spyOn) sendSpyMessage(state, "Data Received from Radio: " + fullReturnData);

        if (received == Pass_ReceiveSerialz3r) {
          using Check = int16_t (*)(GlobalModuleVars&, std::string_view, std::string_view,
                                    std::string&);
          Check check = nullptr;
          const char* name = nullptr;
          if (serialPath || state.bRS232Override) {
            check = &ValidateCmdZ3R;
            name = "ValidateCmdZ3R";
          } else if (state.strCommandFormat == "Z3R") {
            check = &ValidateCmdZ3RUSB;
            name = "ValidateCmdZ3RUSB";
          } else if (state.strCommandFormat == "Z3R05") {
            check = &ValidateCmdZ3R05;
            name = "ValidateCmdZ3R05";
          }
          if (check != nullptr) {
            log.line(std::string("  About to call ") + name + " with command type " +
                     std::string(cmdType) + " and data of " + fullReturnData);
            const std::string reply = fullReturnData;
            result = check(state, cmdType, reply, hexOut);
            log.line(std::string("  Status of ") + name + " is " + std::to_string(result));
          }
          if (spyOn) {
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
  hexOut.clear();
  fullSendData.clear();
  fullReturnData.clear();
  try {
    const std::string opcode = opcodeOfCommand(state.CommandTableZ3R, cmd);
    const std::string name = corvel::text::upper(cmd);
    std::string cmdType = "TestCommand";
    if (name == "RAW_DATA") {
      fullSendData = std::string(hexIn);
      cmdType = hexIn.substr(0, 4) == "4154" ? "ATCMND" : "RawData";
    } else if (name == "AT_MODE" || name == "SET_BAUD") {
      fullSendData = opcode;
      cmdType = "ATCMND";
    }
    int16_t result =
        RunTestCmd(state, spyOn, opcode, cmdType, hexIn, hexOut, fullSendData, fullReturnData,
                   writePort);
    recordInScript(state, cmd, hexIn, fullSendData);
    return result;
  } catch (const std::exception&) {
    fullReturnData = kCommandNotFoundText;
    return CommandNotFoundZ3R;
  }
}

}  // namespace talvix
