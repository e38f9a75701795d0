// The tool's shared variables: how the windows and the shared procedures pass
// command inputs, outputs and status lines to each other. At start every text
// is empty and every number 0. The command object lives with the windows.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace dravik::core {

struct ToolState {
  std::string strHexIn;            // HexIn of every command other than an element read/write
  std::string strRawData;          // HexIn of element reads and writes
  std::string strHexOut;           // HexOut of the last TESTCMD
  std::string strFullSendData;     // the whole frame last sent
  std::string strFullReturnData;   // the whole reply last received
  std::string strStatusCode;       // PhoneStatusCode, two hex digits
  std::string strResult;           // result of the last mode command, decimal
  int32_t lngFsacResult = 0;       // result of the last "FSAC"
  int32_t lngLastResult = 0;       // result of the last command the status box reports
  std::string strSentRawLine;      // the four lines of the command status box
  std::string strSentFrameLine;
  std::string strReturnedLine;
  std::string strResultLine;
  std::string strElementID;        // the parts of the address last built
  std::string strRecordNo;
  std::string strOffset;
  std::string strLength;
  std::string strWriteData;        // data bytes of a "STELEM"
  std::string strReadData;         // data part of the last "RDELEM" reply
  std::array<int16_t, 9> intFlexBits{};  // bit i of the flex byte last read (0-7)
  int16_t intBitIndex = 0;         // position 0-7 of the selected flex bit
  int16_t intDataLength = 0;       // length of the text being tested or decoded
  int16_t intFileCount = 0;        // phone file entries of the last listing
  std::string strSearchText;       // upper-cased search text of the element list
  int16_t intFindNextIndex = 0;    // where the element list's next search resumes
};

}  // namespace dravik::core
