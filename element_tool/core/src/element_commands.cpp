/*
 * Prepares element reads and writes, decodes replies, and maps fixed buttons to their commands.
 * Each Prepare function checks the panel and boxes and returns a SendPlan that holds either the
 * hex to send or a message; nothing is sent when there is a message. For a numbered flex bit or
 * feature, the read fills the address boxes from the SEEM table list and records the bit index.
 * DecodeFlexByte later uses that index to split the read byte into state.intFlexBits and build the
 * flipped byte that PrepareFlexWrite sends. In CDMA, data is byte-reversed both when shown and
 * when written.
 */
#include "dravik/core/element_commands.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "dravik/core/report.h"

namespace dravik::core {

namespace {

// A box titled "ERROR" with no icon; `beep` sounds the warning first.
Message Error(std::string text, bool beep = false) {
  Message m{"ERROR", std::move(text), MessageIcon::None};
  m.beep = beep;
  return m;
}

Message WriteRefusal(std::string text) {
  return {"ERROR!", std::move(text), MessageIcon::Exclamation};
}

// Only one to four zero characters count as zero, so "00000" does not.
bool IsZeroText(std::string_view text) {
  return text == "0" || text == "00" || text == "000" || text == "0000";
}

// Only spaces are trimmed; tabs and other white space stay.
std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The address to send, or the refusal of an address that would shift the frame.
SendPlan AddressPlan(ToolState& state, AddressPanel& panel, bool cdma, std::string_view data = {}) {
  // Data is appended after the 16 address digits, for example the address followed by "FF" for a
  // one-byte write.
  SendAddress address = PrepareElementAddress(state, panel, cdma);
  if (address.refusal) return {{}, address.refusal};
  return {address.address + std::string(data), std::nullopt};
}

}  // namespace

Message UnforeseenErrorMessage() { return {"ERROR!", kUnforeseenError, MessageIcon::Critical}; }

// Element IDs are decimal; the CDMA offset is added where they are used.
const std::array<SeemTable, 10>& SeemTables() {
  static constexpr std::array<SeemTable, 10> tables{{
      {"SEEM_GLOBAL_FLEX_TABLE", 50, AddressKind::FlexBit},
      {"SEEM_GLOBAL_FEATURE_STATE_NVM", 74, AddressKind::FeatureState},
      {"SEEM_GLOBAL_FEATURE_STATE_DEFAULT_NVM", 75, AddressKind::FeatureState},
      {"SEEM_GLOBAL_FEATURE_VALUE_NVM", 78, AddressKind::FeatureValue},
      {"SEEM_GLOBAL_FEATURE_VALUE_DEFAULT_NVM", 79, AddressKind::FeatureValue},
      {"SEEM_LOCAL_FLEX_TABLE", 294, AddressKind::FlexBit},
      {"SEEM_LOCAL_FEATURE_STATE_NVM", 76, AddressKind::FeatureState},
      {"SEEM_LOCAL_FEATURE_STATE_DEFAULT_NVM", 77, AddressKind::FeatureState},
      {"SEEM_LOCAL_FEATURE_VALUE_NVM", 80, AddressKind::FeatureValue},
      {"SEEM_LOCAL_FEATURE_VALUE_DEFAULT_NVM", 81, AddressKind::FeatureValue},
  }};
  return tables;
}

const SeemTable* FindSeemTable(std::string_view name) {
  for (const SeemTable& table : SeemTables()) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

bool IsFlexTable(std::string_view name) {
  return name == "SEEM_GLOBAL_FLEX_TABLE" || name == "SEEM_LOCAL_FLEX_TABLE";
}

SendPlan PrepareElementRead(ToolState& state, AddressPanel& panel, std::string_view table,
                            std::string& flexBitNo, bool cdma) {
  // The caller's box text is trimmed in place.
  flexBitNo = Trim(flexBitNo);
  if (table.empty()) return {{}, Error("No SEEM Element is Selected", true)};
  // With no bit number, or a zero one, the read uses the boxes as typed; it needs an element ID
  // and a non-zero record and length.
  if (flexBitNo.empty() || IsZeroText(flexBitNo)) {
    if (panel.elementId.empty() || panel.recordNo.empty() || IsZeroText(panel.recordNo) ||
        panel.length.empty() || IsZeroText(panel.length)) {
      return {{}, Error("Enter Flex Bit No.")};
    }
    return AddressPlan(state, panel, cdma);
  }
  // Signs and inner spaces are refused with a beep, and so is a number above the int32 maximum.
  const bool digitsOnly = std::all_of(flexBitNo.begin(), flexBitNo.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
  const auto number = digitsOnly ? ParseDecimal(flexBitNo) : std::nullopt;
  if (!number) return {{}, Error("Enter Valid Flex Bit Number", true)};
  const SeemTable* seem = FindSeemTable(table);
  if (!seem) return {{}, UnforeseenErrorMessage()};
  // "0" is caught by IsZeroText above, but a longer run of zeros such as "00000" only reaches this
  // check.
  if (*number == 0) return {{}, Error("Enter Flex Bit No.")};
  switch (seem->kind) {
    case AddressKind::FlexBit:
      SetFlexBitAddress(state, panel, *number);
      break;
    case AddressKind::FeatureState:
      SetFeatureStateAddress(panel, *number);
      break;
    case AddressKind::FeatureValue:
      SetFeatureValueAddress(panel, *number);
      break;
  }
  // For example, table 50 outside CDMA in Hex base gives "32", which the address build pads to
  // "0032".
  const int32_t id = seem->elementId + (cdma ? kCdmaElementOffset : 0);
  panel.elementId = panel.base == NumberBase::Hex ? ToHexText(id) : std::to_string(id);
  return AddressPlan(state, panel, cdma);
}

// Drops the first two characters of HexOut; a reply of two characters or fewer gives empty data.
std::string ReplyDataPart(std::string_view hexOut) {
  return hexOut.size() > 2 ? std::string(hexOut.substr(2)) : std::string();
}

// For example, "A1B2C" gives "C", then "B2", then "A1", so the result is "CB2A1".
std::string ReverseBytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size());
  for (size_t end = hex.size(); end > 0;) {
    // Bytes are counted from the front, so an odd last digit stands alone.
    const size_t start = (end - 1) / 2 * 2;
    out.append(hex.substr(start, end - start));
    end = start;
  }
  return out;
}

std::string ShownReadData(std::string_view dataPart, bool cdma) {
  return cdma ? ReverseBytes(dataPart) : std::string(dataPart);
}

// The bits are cleared first, so a failed decode leaves them all zero. Empty data gives a message
// that only beeps and has no text.
FlexDecode DecodeFlexByte(ToolState& state, std::string_view readData) {
  FlexDecode result;
  const std::string data = Upper(Trim(readData));
  state.intFlexBits.fill(0);
  if (data.empty()) {
    Message beepOnly;
    beepOnly.beep = true;
    result.message = beepOnly;
    return result;
  }
  if (data.size() == 1) {
    result.message = Error("Error in RDELEM. Input Data should be a Byte", true);
    return result;
  }
  const HexValue value = HexToLong(data);
  if (value.kind == HexValue::Kind::Error) {
    result.message = Error("Error in RDELEM. Not a Valid HEX entry");
    return result;
  }
  if (value.kind == HexValue::Kind::Overflow) {
    result.message = UnforeseenErrorMessage();
    return result;
  }
  // Only the low 8 bits are kept, so "1FF" decodes as FF.
  int32_t v = value.value;
  for (size_t i = 0; i < 8; ++i) {
    state.intFlexBits[i] = static_cast<int16_t>(v % 2);
    v /= 2;
  }
  result.outcome = FlexDecode::Outcome::Decoded;
  // For example, data "05" with bit index 2: bit 2 is 1, so the label reads "Disabling Data:", the
  // bit flips to 0, and the flip byte is "01".
  result.enabled = state.intFlexBits[static_cast<size_t>(state.intBitIndex & 7)] == 1;
  result.label = result.enabled ? "Disabling Data:" : "Enabling Data:";
  // This also writes the flipped bit into state.intFlexBits.
  const int16_t flip = ComposeFlexByte(state, result.enabled ? 0 : 1);
  // Two digits: the leading zero first, then the value's digits after it.
  result.flipByte.assign(flip < 16 ? 1 : 0, '0');
  result.flipByte += ToHexText(flip);
  return result;
}

SendPlan PrepareElementWrite(ToolState& state, AddressPanel& panel, std::string_view dataBox,
                             bool cdma) {
  // The limit keeps the size within the int16 intDataLength.
  if (dataBox.size() > 32767) return {{}, UnforeseenErrorMessage()};
  state.intDataLength = static_cast<int16_t>(dataBox.size());
  if (dataBox.empty()) return {{}, WriteRefusal("Enter the data to be written.")};
  // Zero is matched exactly as "0" or "0000", so "00" passes these checks.
  if (panel.elementId == "0" || panel.elementId == "0000") {
    return {{}, WriteRefusal("Invalid Element ID.")};
  }
  if (panel.recordNo == "0" || panel.recordNo == "0000") {
    return {{}, WriteRefusal("Invalid Record #.")};
  }
  if (panel.length == "0" || panel.length == "0000") return {{}, WriteRefusal("Invalid Length.")};
  if (ContainsNonHex(state.intDataLength, dataBox) == 1) {
    return {{}, Error("Enter proper hex number.")};
  }
  if (panel.base == NumberBase::Hex) {
    // A box that is not hex would reach the frame as it stands.
    for (const std::string* box : {&panel.elementId, &panel.recordNo, &panel.offset}) {
      if (ContainsNonHex(static_cast<int16_t>(box->size()), *box) == 1) {
        return {{}, Error("Enter proper hex number.")};
      }
    }
    // The length box must be hex equal to half the data's digits; for example, "0002" goes with
    // "A1B2". A non-hex length fails here as Error.
    const HexValue length = HexToLong(panel.length);
    if (length.kind != HexValue::Kind::Value ||
        2 * static_cast<int64_t>(length.value) != static_cast<int64_t>(dataBox.size())) {
      return {{}, WriteRefusal("Length of data entered is not correct.")};
    }
  } else {
    // Decimal boxes are checked later by the address build; a length of 16384 or more is an
    // unforeseen error.
    const auto length = ParseDecimal(panel.length);
    if (!length || 2 * static_cast<int64_t>(*length) > 32767) return {{}, UnforeseenErrorMessage()};
    if (2 * static_cast<int64_t>(*length) != static_cast<int64_t>(dataBox.size())) {
      return {{}, WriteRefusal("Length of data entered is not correct.")};
    }
  }
  state.strWriteData = cdma ? ReverseBytes(dataBox) : std::string(dataBox);
  return AddressPlan(state, panel, cdma, state.strWriteData);
}

// Runs no checks: the flip byte comes from DecodeFlexByte, and the address from the boxes that the
// read left filled.
SendPlan PrepareFlexWrite(ToolState& state, AddressPanel& panel, std::string_view flipByte,
                          bool cdma) {
  state.strWriteData = std::string(flipByte);
  return AddressPlan(state, panel, cdma, flipByte);
}

const std::array<FixedCommand, 7>& FixedCommands() {
  static constexpr std::array<FixedCommand, 7> commands{{
      {"cmd11FlexVersion", "RDELEM", "017F000100000028", "288F000100000050", ""},
      {"cmd11IMEI", "RDELEM", "0004000100000009", "2714000100000009",
       "Sending RDELEM with RAW data: "},
      {"cmd11Normal", "SUSPEND", "01", "01", "Sending NORMAL..."},
      {"cmd11Suspend", "SUSPEND", "00", "00", "Sending SUSPEND..."},
      {"cmd11PowerOff", "PWR_OFF", "", "", "Sending POWER OFF..."},
      {"cmd11Restart", "RESTART", "", "", "Sending RESTART..."},
      {"cmd11Version", "VERSION", "FFFF", "FFFF", "Sending VERSION..."},
  }};
  return commands;
}

const FixedCommand& FixedCommandOf(std::string_view button) {
  for (const FixedCommand& command : FixedCommands()) {
    if (command.button == button) return command;
  }
  // A button with no entry throws std::out_of_range.
  throw std::out_of_range("no fixed command for this button");
}

// Reads two digits at a time; an odd last digit is decoded alone, and any non-hex pair gives
// nullopt.
std::optional<std::string> HexToCharacters(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2 + 1);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const HexValue value = HexToLong(hex.substr(i, 2));
    if (value.kind != HexValue::Kind::Value) return std::nullopt;
    out += static_cast<char>(static_cast<unsigned char>(value.value));
  }
  return out;
}

// Swaps the digits of each pair and keeps an odd last digit, then takes up to 14 digits from the
// fourth on and appends "*". For example, "A1B2C3" becomes "1A2B3C", then "B3C*"; fewer than four
// digits give just "*".
std::string ImeiText(std::string_view dataPart) {
  std::string swapped;
  swapped.reserve(dataPart.size());
  for (size_t i = 0; i < dataPart.size(); i += 2) {
    if (i + 1 < dataPart.size()) swapped += dataPart[i + 1];
    swapped += dataPart[i];
  }
  const std::string digits = swapped.size() > 3 ? swapped.substr(3, 14) : std::string();
  return digits + "*";
}

// Only 6 maps to the success code "00".
std::string ModeStatusCode(int32_t result) { return result == 6 ? "00" : "FF"; }

Rgb ReportVersionResult(ToolState& state, int16_t result) {
  // Any result from 6 to 100 counts as success.
  const bool ok = result >= 6 && result <= 100;
  state.strSentRawLine = "Sent RAW Data: " + state.strHexIn;
  state.strSentFrameLine = "Sent to phone: " + state.strFullSendData;
  state.strReturnedLine =
      (ok ? "Returned from phone: " : "Returned from phone:") + state.strFullReturnData;
  state.strResultLine = ok ? "VERSION SUCCESSFUL" : "VERSION FAILED";
  return ok ? kStatusSucceeded : kStatusFailed;
}

}  // namespace dravik::core
