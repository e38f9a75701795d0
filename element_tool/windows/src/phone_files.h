// What the file listing and the file save share: the hourglass for as long
// as a handler runs, the phone's Latin-1 names as window text and back, and
// one "FSAC" request through the tool's command object. Window thread only.
#pragma once

#include <QApplication>
#include <QString>
#include <string>

#include "dravik/core/file_listing.h"
#include "dravik/windows/tool.h"

namespace dravik::windows {

// The hourglass until Restore() or the end of the scope, on every way out.
class HourGlass {
 public:
  HourGlass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~HourGlass() { Restore(); }
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;
  void Restore() {
    if (on_) QApplication::restoreOverrideCursor();
    on_ = false;
  }

 private:
  bool on_ = true;
};

inline QString FromLatin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToLatin1(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// One request; the reply and the frames land in the tool's state.
inline int32_t SendFsac(Tool& tool, const std::string& hexIn) {
  core::ToolState& s = tool.state;
  return tool.objComm().TESTCMD(core::kFsacCommand, hexIn, s.strHexOut, s.strFullSendData,
                                s.strFullReturnData);
}

}  // namespace dravik::windows
