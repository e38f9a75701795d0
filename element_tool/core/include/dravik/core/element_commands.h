// The main window's phone commands as rules: which address a table and a
// flex-bit number give, what a read's reply shows, how a flex byte decodes,
// what a write must pass before it is sent, and how the information and
// mode commands are judged and decoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dravik/core/address.h"
#include "dravik/core/ports.h"
#include "dravik/core/state.h"

namespace dravik::core {

// The box of any failure a handler did not foresee.
inline constexpr const char* kUnforeseenError =
    "An unforeseen error has occurred. This program may stop responding.";
Message UnforeseenErrorMessage();

// In CDMA 1x the phone keeps its elements 10000 further on.
inline constexpr int32_t kCdmaElementOffset = 10000;

enum class AddressKind { FlexBit, FeatureState, FeatureValue };

struct SeemTable {
  std::string_view name;
  int32_t elementId;
  AddressKind kind;
};

// The ten SEEM tables in list order.
const std::array<SeemTable, 10>& SeemTables();
const SeemTable* FindSeemTable(std::string_view name);
bool IsFlexTable(std::string_view name);

// A send, or why nothing is sent.
struct SendPlan {
  std::string hexIn;                // what goes to TESTCMD when nothing is refused
  std::optional<Message> refusal;   // shown instead of sending
};

// The element read: the flex-bit number is trimmed in place; with a number
// the table's address kind fills the panel and the element ID is the
// table's (plus 10000 in CDMA 1x); without one (empty or zero) the panel's
// own address is read. The panel holds what the boxes then show.
SendPlan PrepareElementRead(ToolState& state, AddressPanel& panel, std::string_view table,
                            std::string& flexBitNo, bool cdma);

// The data part of an element reply: everything after the phone status byte.
std::string ReplyDataPart(std::string_view hexOut);

// A CDMA phone keeps its data bytes in the opposite order: the bytes
// reversed (an odd last digit counts as a byte of its own).
std::string ReverseBytes(std::string_view hex);

// What the read shows for its data part.
std::string ShownReadData(std::string_view dataPart, bool cdma);

// The flex byte of a read: the selected bit's state and the byte that flips it.
struct FlexDecode {
  enum class Outcome { Decoded, Refused };
  Outcome outcome = Outcome::Refused;
  std::optional<Message> message;  // shown when refused (a bare beep when it has no text)
  bool enabled = false;            // the selected bit is set
  std::string label;               // "Disabling Data:" or "Enabling Data:"
  std::string flipByte;            // two upper-case hex digits
};
FlexDecode DecodeFlexByte(ToolState& state, std::string_view readData);

// The element write's checks in order, the data in the phone's byte order
// and the address before it. `dataBox` is the text of the data box.
SendPlan PrepareElementWrite(ToolState& state, AddressPanel& panel, std::string_view dataBox,
                             bool cdma);

// Enable and Disable: the address rebuilt from the boxes and the prepared byte.
SendPlan PrepareFlexWrite(ToolState& state, AddressPanel& panel, std::string_view flipByte,
                          bool cdma);

// The fixed commands of the information and mode buttons.
struct FixedCommand {
  std::string_view button;
  std::string_view command;
  std::string_view hexIn;
  std::string_view cdmaHexIn;
  std::string_view announce;  // empty: the box only turns yellow
};
const std::array<FixedCommand, 7>& FixedCommands();
const FixedCommand& FixedCommandOf(std::string_view button);

// Hex digits to characters, one byte each, as the phone's Latin-1 text;
// NUL bytes stay. nullopt when a pair is not hex.
std::optional<std::string> HexToCharacters(std::string_view hex);

// The IMEI box: the digits of each byte swapped, characters 4 to 17, "*".
std::string ImeiText(std::string_view dataPart);

// A mode command succeeded only with result 6.
std::string ModeStatusCode(int32_t result);

// The version command judges its result itself (6 to 100 is success) and
// writes the four status lines; the colour of the status box.
Rgb ReportVersionResult(ToolState& state, int16_t result);

}  // namespace dravik::core
