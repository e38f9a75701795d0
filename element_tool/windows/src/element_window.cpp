#include "dravik/windows/element_window.h"

#include <QPushButton>

#include "dravik/core/element_commands.h"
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
  return tool.objComm().TESTCMD(command, hexIn, s.strHexOut, s.strFullSendData,
                                s.strFullReturnData);
}

void ReportElementResult(Tool& tool, ElementWindow& window, const std::string& sent) {
  core::ToolState& s = tool.state;
  s.strStatusCode = s.strHexOut.substr(0, 2);
  const core::Rgb colour = core::ReportCommandResult(s, tool.sink(), s.strStatusCode, sent,
                                                     s.strFullSendData, s.strFullReturnData);
  window.SetStatus(colour, core::StatusBoxText(s));
}

void WriteElement(Tool& tool, ElementWindow& window, bool cdma) {
  auto hold = tool.gate.Enter();
  if (!hold) {
    tool.sink().Beep();
    return;
  }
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
