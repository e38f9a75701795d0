// Diagnostic frames: an opcode and its data, the FCS-16 over both (least
// significant byte first), 7D and 7E escaped as 7D 5D and 7D 5E, and a
// closing 7E with no opening one. Frames travel as hex text, two digits a
// byte.
//
// Texts are read as pairs of characters; a final single character is a pair
// of its own (its one digit for the FCS, copied through by the escape
// converters). Every search for a byte sequence in a reply looks at byte
// boundaries only, so a match never starts in the middle of a byte.
//
// All routines run on the client's thread and use only the state record
// they are given. ValidateCmdQC raises the invalid-argument error (5) for a
// "NORMAL" reply too short to hold an FCS and its flag; everything else is a
// result code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/global_module_vars.h"

namespace talvix::qc {

// The FCS-16 of the bytes of `hexIn` as four upper-case hex digits, least
// significant byte first. With `errorCheck` an odd-length text shows the
// "Not a Valid Frame" message box and leaves `hexOut` as it was. A pair that
// is not two hex digits counts as its leading hex digits (0 without any).
void CalculateCRC(GlobalModuleVars& state, std::string_view hexIn, std::string& hexOut,
                  bool errorCheck);

// 7D -> 7D5D and 7E -> 7D5E, pair by pair (upper-case pairs only).
void Convert_To_Escape(std::string_view hexIn, std::string& hexOut);
// 7D5D -> 7D and 7D5E -> 7E; a 7D before anything else stays as it is.
void Convert_From_Escape(std::string_view hexIn, std::string& hexOut);

// The reply check of the command types "DIAGMODE", "RAW" and "NORMAL" (any
// other type is checked as "NORMAL"). 8 passed, -4 failed; `hexOut` gets the
// reply data. `cmdData` is the text that was sent.
int16_t ValidateCmdQC(GlobalModuleVars& state, std::string_view cmdType, std::string_view cmdCode,
                      std::string_view cmdData, std::string_view hexIn, std::string& hexOut);

// The first position, at a byte boundary (even) and not before `from`, where
// `needle` stands in `text`; npos when there is none. An empty needle is
// found at `from` of any non-empty text; nothing is found in an empty text.
std::size_t findByte(std::string_view text, std::string_view needle, std::size_t from = 0);

// Whether the first byte of a reply is one of the phone's error answers
// (13 bad command, 14 bad parameter, 15 bad length, 18 bad mode).
bool isErrorReply(std::string_view reply);

}  // namespace talvix::qc
