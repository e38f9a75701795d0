#include "qc/frames.h"

#include <functional>

#include "corvel/automation/error.h"
#include "corvel/notify/notify.h"
#include "state/routines.h"
#include "state/status.h"
#include "state/text.h"

namespace talvix::qc {

namespace {

constexpr std::string_view kFlag = "7E";
constexpr std::string_view kEscape = "7D";

// Pair k of the text (two characters, one for a final odd character).
std::string_view pairAt(std::string_view text, std::size_t first) {
  return text.substr(first, 2);
}

// The leading hex digits of a text as a number, 0 without any. A pair read
// as a byte, a table entry ("1189" ...) as its 16-bit value.
unsigned leadingHex(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    const int digit = text::hexDigitValue(c);
    if (digit < 0) break;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

void ensureTable(GlobalModuleVars& state) {
  if (state.bCRCTableLoaded) return;
  if (isCallingThreadsState(state)) {
    LoadCRCTable();
  } else {
    // The record of an object used from another thread than its creator's
    // takes the table every thread's hidden list holds. Asking for the
    // calling thread's record instead would run that thread's start-up in
    // the middle of the command, and the start-up clears logs.
    state.strCRCTable = fcs16TableTexts();
  }
  state.bCRCTableLoaded = true;
}

[[noreturn]] void tooShort() {
  corvel::automation::raise(corvel::automation::err::InvalidCall,
                            "Invalid procedure call or argument");
}

}  // namespace

std::size_t findByte(std::string_view text, std::string_view needle, std::size_t from) {
  if (text.empty()) return std::string_view::npos;
  if (from % 2 != 0) ++from;
  for (std::size_t at = text.find(needle, from); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    if (at % 2 == 0) return at;
  }
  return std::string_view::npos;
}

bool isErrorReply(std::string_view reply) {
  const std::string_view first = reply.substr(0, 2);
  return first == "13" || first == "14" || first == "15" || first == "18";
}

void CalculateCRC(GlobalModuleVars& state, std::string_view hexIn, std::string& hexOut,
                  bool errorCheck) {
  if (errorCheck && hexIn.size() % 2 != 0) {
    corvel::notify::showMessage({"Not a Valid Frame - Incorrect Number of Bytes", "Error",
                                 corvel::notify::Icon::Error});
    return;
  }
  ensureTable(state);
  unsigned fcs = 0xFFFFU;
  for (std::size_t i = 0; i < hexIn.size(); i += 2) {
    const unsigned b = leadingHex(pairAt(hexIn, i)) & 0xFFU;
    fcs = (fcs >> 8) ^ (leadingHex(state.strCRCTable[(fcs ^ b) & 0xFFU]) & 0xFFFFU);
  }
  fcs ^= 0xFFFFU;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  hexOut = {kDigits[(fcs >> 4) & 0xFU], kDigits[fcs & 0xFU], kDigits[(fcs >> 12) & 0xFU],
            kDigits[(fcs >> 8) & 0xFU]};
}

void Convert_To_Escape(std::string_view hexIn, std::string& hexOut) {
  auto escapeInto = [hexIn](std::string& out) {
    out.clear();
    out.reserve(hexIn.size() + hexIn.size() / 4);
    for (std::size_t i = 0; i < hexIn.size(); i += 2) {
      const std::string_view pair = pairAt(hexIn, i);
      if (pair == kEscape) {
        out += "7D5D";
      } else if (pair == kFlag) {
        out += "7D5E";
      } else {
        out += pair;
      }
    }
  };
  // Written straight into hexOut, whose room a caller reuses from frame to
  // frame, unless the text read lies inside it.
  const std::less<const char*> before;
  const bool inside = !before(hexIn.data(), hexOut.data()) &&
                      before(hexIn.data(), hexOut.data() + hexOut.size() + 1);
  if (!inside) {
    escapeInto(hexOut);
    return;
  }
  std::string out;
  escapeInto(out);
  hexOut = std::move(out);
}

void Convert_From_Escape(std::string_view hexIn, std::string& hexOut) {
  std::string out;
  out.reserve(hexIn.size());
  for (std::size_t i = 0; i < hexIn.size(); i += 2) {
    const std::string_view pair = pairAt(hexIn, i);
    if (pair == kEscape) {
      const std::string_view next = hexIn.substr(std::min(i + 2, hexIn.size()), 2);
      if (next == "5D" || next == "5E") {
        out += next == "5D" ? kEscape : kFlag;
        i += 2;
        continue;
      }
    }
    out += pair;
  }
  hexOut = std::move(out);
}

int16_t ValidateCmdQC(GlobalModuleVars& state, std::string_view cmdType, std::string_view cmdCode,
                      std::string_view cmdData, std::string_view hexIn, std::string& hexOut) {
  hexOut.clear();
  if (cmdType == "DIAGMODE") {
    return findByte(hexIn, cmdData.substr(0, 8)) != std::string_view::npos ? TCSuccess_DataQC
                                                                            : Fail_ValidateCmdQC;
  }
  if (cmdType == "RAW") {
    if (isErrorReply(hexIn)) return Fail_ValidateCmdQC;
    if (findByte(hexIn, cmdData.substr(0, 2)) == std::string_view::npos) {
      return Fail_ValidateCmdQC;
    }
    Convert_From_Escape(hexIn, hexOut);
    return TCSuccess_DataQC;
  }

  // A reply must hold at least its closing flag before anything is read.
  if (hexIn.size() < 2) tooShort();
  if (hexIn.substr(hexIn.size() - 2) != kFlag || isErrorReply(hexIn)) return Fail_ValidateCmdQC;
  std::string unescaped;
  Convert_From_Escape(hexIn, unescaped);
  if (unescaped.size() < 6) tooShort();
  const std::string_view u(unescaped);
  const std::string_view received = u.substr(u.size() - 6, 4);
  const std::string_view body = u.substr(0, u.size() - 6);
  hexOut = std::string(body);
  std::string fcs;
  CalculateCRC(state, body, fcs, false);
  if (fcs != received) return Fail_ValidateCmdQC;
  if (const std::size_t at = findByte(body, cmdCode); at != std::string_view::npos) {
    hexOut = std::string(body.substr(at + cmdCode.size()));
  }
  return TCSuccess_DataQC;
}

}  // namespace talvix::qc
