// Small routines shared by the command engines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvix {

// Waits `seconds` of elapsed time, letting the thread's messages run at
// least once (also for 0).
void Delay(double seconds);

// Sum of values[1..] as a signed 32-bit number; index 0 is not added.
int32_t SumArray(const std::vector<int64_t>& values);

// Copies the hidden form's FCS-16 list into the state record.
void LoadCRCTable();

// The FCS-16 table texts of RFC 1662 ("0000", "1189", ...), index 0 to 255.
const std::array<std::string, 256>& fcs16TableTexts();

// Binary digits of `value`: 16 digits for 16-bit values, 32 for 32-bit
// values, else 64; negative values in two's complement of that width.
std::string ToBinaryString(double value);

// Reads binary digits back; the caller's text is replaced by its
// zero-padded form (16, 32 or 64 digits). Raises 13 for a non-digit.
double FromBinaryString(std::string& bits);

// The key=value reader of the function-interface strings and of the
// "OPCODE" item. Raises 9 on an empty item met before the match and on a
// matching item without "=".
std::string GetParameter(std::string_view text, std::string_view key, std::string_view delimiter);

}  // namespace talvix
