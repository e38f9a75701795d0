#include "dravik/windows/element_window.h"

#include <QPushButton>

#include "dravik/core/element_commands.h"
#include "dravik/core/number_base.h"
#include "dravik/core/report.h"
#include "dravik/windows/tool.h"

namespace dravik::windows {

void Tell(Tool& tool, const core::Message& message) {
  if (message.beep) tool.sink().Beep();
  if (!message.text.empty()) tool.sink().Show(message);
}

int32_t SendCommand(Tool& tool, ElementWindow& window, const char* command,
                    const std::string& hexIn, const std::string* announce) {
  core::ToolState& s = tool.state;
  const std::string text = announce ? *announce : window.StatusText();
  window.SetStatus(core::kStatusSending, text);
  s.lngLastResult = tool.objComm().TESTCMD(command, hexIn, s.strHexOut, s.strFullSendData,
                                           s.strFullReturnData);
  return s.lngLastResult;
}

void ReportElementResult(Tool& tool, ElementWindow& window, const std::string& sent) {
  core::ToolState& s = tool.state;
  s.strStatusCode = s.strHexOut.substr(0, 2);
  const core::Rgb colour = core::ReportCommandResult(s, tool.sink(), s.strStatusCode, sent,
                                                     s.strFullSendData, s.strFullReturnData);
  window.SetStatus(colour, core::StatusBoxText(s));
}

void SendModeCommand(Tool& tool, ElementWindow& window, std::string_view button) {
  const auto hold = tool.EnterCommand();
  if (!hold) return;
  const core::FixedCommand& fixed = core::FixedCommandOf(button);
  core::ToolState& s = tool.state;
  try {
    s.strHexIn = std::string(fixed.hexIn);
    const std::string announce(fixed.announce);
    const std::string command(fixed.command);
    const int32_t result = SendCommand(tool, window, command.c_str(), s.strHexIn, &announce);
    s.strResult = std::to_string(result);
    s.strStatusCode = core::ModeStatusCode(result);
    const core::Rgb colour = core::ReportCommandResult(s, tool.sink(), s.strStatusCode, s.strHexIn,
                                                       s.strFullSendData, s.strFullReturnData);
    window.SetStatus(colour, core::StatusBoxText(s));
  } catch (const std::exception&) {
    tool.sink().Show(core::UnforeseenErrorMessage());
  }
}

void ChooseDecimal(ElementWindow& window) {
  core::AddressPanel panel = window.Panel();
  panel.base = core::NumberBase::Hex;
  core::SwitchToDecimal(panel);
  window.SetPanel(panel);
}

void ChooseHex(Tool& tool, ElementWindow& window, bool cdma) {
  core::AddressPanel panel = window.Panel();
  panel.base = core::NumberBase::Decimal;
  const core::AddressPanel before = panel;
  if (auto refusal = core::SwitchToHex(tool.state, panel, cdma)) {
    // The boxes and the Decimal choice stay as they were.
    window.SetPanel(before);
    tool.sink().Show(*refusal);
    return;
  }
  window.SetPanel(panel);
}

void WriteElement(Tool& tool, ElementWindow& window, bool cdma) {
  const auto hold = tool.EnterCommand();
  if (!hold) return;
  QPushButton* button = window.StelemButton();
  button->setEnabled(false);
  try {
    core::AddressPanel panel = window.Panel();
    const core::SendPlan plan =
        core::PrepareElementWrite(tool.state, panel, window.StelemData(), cdma);
    window.SetPanel(panel);
    if (plan.refusal) {
      Tell(tool, *plan.refusal);
    } else {
      tool.state.strRawData = plan.hexIn;
      const std::string announce = "Sending STELEM with RAW data: " + tool.state.strRawData;
      SendCommand(tool, window, "STELEM", tool.state.strRawData, &announce);
      ReportElementResult(tool, window, tool.state.strRawData);
    }
  } catch (const std::exception&) {
    tool.sink().Show(core::UnforeseenErrorMessage());
  }
  button->setEnabled(true);
}

}  // namespace dravik::windows
