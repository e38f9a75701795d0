/*
 * Turns the text of the start-up file into a ZenloIni. ParseZenloIni cuts the content into lines,
 * strips their line ends and hands each line to ApplyLine. ApplyLine tests the line against every
 * key by substring, so one line can set several fields, and a later line that matches a key
 * overwrites what an earlier one set.
 */
#include "instance/zenlo_ini.h"

#include <array>
#include <limits>

#include "corvel/text/ascii.h"

namespace zenlo {

namespace {

bool Holds(std::string_view line, std::string_view key) {
  return line.find(key) != std::string_view::npos;
}

std::string_view ValueOf(std::string_view line) {
  const auto eq = line.find('=');
  return eq == std::string_view::npos ? line : line.substr(eq + 1);
}

// Each test runs whatever the others found. A field with no matching line keeps its default,
// either false or an empty optional. TC_LOGGER compares its value exactly, so "TC_LOGGER =
// ENABLED" with spaces leaves tcLogger off.
void ApplyLine(std::string_view line, ZenloIni& ini) {
  if (Holds(line, "AUTO_START") && Holds(line, "ENABLED")) ini.autoStart = true;
  if (Holds(line, "USB_MODEM_SWITCH") && Holds(line, "ENABLED")) ini.modemSwitch = 0;
  if (Holds(line, "DL_LOG_STATE")) ini.loggerMode = LoggerModeFromWord(ValueOf(line));
  if (Holds(line, "DL_RBUF_SIZE")) ini.ringSize = LeadingNumber(ValueOf(line));
  if (Holds(line, "DL_LOG_FILE_SZ")) ini.datalogFileSize = LeadingNumber(ValueOf(line));
  if (Holds(line, "TC_LOGGER") && ValueOf(line) == "ENABLED") ini.tcLogger = true;
  if (Holds(line, "DEVICE_BACKEND"))
    ini.deviceBackend = std::string(corvel::text::trim(ValueOf(line), " \t"));
}

}  // namespace

// The mode is the word's place in the list plus one: "MCNT" gives 1 and "BRLY" gives 9, so 0 is
// free to mean no match.
int32_t LoggerModeFromWord(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kWords = {"MCNT", "DCNT", "BCNT", "MFL", "DFL",
                                                             "BFL",  "MRLY", "DRLY", "BRLY"};
  for (size_t i = 0; i < kWords.size(); ++i) {
    if (word == kWords[i]) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// The sum is kept in 64 bits and checked after each digit, so it never overflows before the cap
// applies. For example, "  42abc" gives 42, "-5" gives 0 because '-' ends the scan, and
// "99999999999" stops at 2147483647.
int32_t LeadingNumber(std::string_view value) {
  value = corvel::text::trim(value, " \t");
  int64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
    if (number > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(number);
}

ZenloIni ParseZenloIni(std::string_view content) {
  ZenloIni ini;
  // When no LF is left, lf is npos: the whole rest becomes the last line and the content empties,
  // which ends the loop. For example, "A\r\nB" yields "A" and then "B". Empty content gives a
  // default ZenloIni.
  while (!content.empty()) {
    const auto lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    ApplyLine(line, ini);
  }
  return ini;
}

}  // namespace zenlo
