// "Zenlo.ini": the link library's start-up file, read once at load from the
// process's current folder. Each line is searched for the keys anywhere in
// it; a value is the text after the line's first "=" (the whole line when it
// has none). Line ends are LF or CR LF, and a last line without a line end
// counts like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zenlo {

inline constexpr const char* kIniFileName = "Zenlo.ini";

struct ZenloIni {
  bool autoStart = false;                    // "AUTO_START" ... "ENABLED"
  std::optional<int32_t> modemSwitch;        // "USB_MODEM_SWITCH" ... "ENABLED" gives 0
  std::optional<int32_t> loggerMode;         // "DL_LOG_STATE=" MCNT ... BRLY, else 0
  std::optional<int32_t> ringSize;           // "DL_RBUF_SIZE=" leading decimal number
  std::optional<int32_t> datalogFileSize;    // "DL_LOG_FILE_SZ=" leading decimal number
  bool tcLogger = false;                     // "TC_LOGGER=ENABLED"
  std::optional<std::string> deviceBackend;  // "DEVICE_BACKEND=" usb | simulated
};

ZenloIni ParseZenloIni(std::string_view content);

// The datalog mode of a "DL_LOG_STATE" word (exact, case-sensitive); 0 for
// any other text.
int32_t LoggerModeFromWord(std::string_view word);

// The leading decimal number of a value (leading blanks skipped), 0 when
// there is none; values past the 32-bit range stop at its top.
int32_t LeadingNumber(std::string_view value);

}  // namespace zenlo
