// Small routines shared by the command engines: the message-pumping wait,
// the checksum sum, the FCS-16 table texts, the binary-digit conversions
// that the frame and reply code use for bit fields, and the key=value reader.
#include "state/routines.h"

#include "corvel/text/ascii.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "corvel/automation/conversions.h"
#include "corvel/automation/error.h"
#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "state/global_module_vars.h"
#include "state/text.h"

namespace talvix {

namespace automation = corvel::automation;

void Delay(double seconds) {
  auto& clk = corvel::clock::current();
  const auto start = clk.now();
  // Longest pause between two polls: short, so that the host's events stay
  // responsive and a manual clock in tests advances in small steps.
  constexpr double kMaxStepSeconds = 0.001;
  for (;;) {
    corvel::messages::pumpMessages();
    const double elapsed = corvel::clock::secondsBetween(start, clk.now());
    // Written as "not less than" so that a NaN wait ends instead of spinning.
    if (!(elapsed < seconds)) return;
    const double step = std::min(seconds - elapsed, kMaxStepSeconds);
    auto pause =
        std::chrono::duration_cast<corvel::clock::Duration>(std::chrono::duration<double>(step));
    // A step below one clock tick would not move a manual clock forward.
    pause = std::max(pause, corvel::clock::Duration(1));
    clk.sleepFor(pause);
  }
}

int32_t SumArray(const std::vector<int64_t>& values) {
  // The running sum is a signed 32-bit number, as in the routine's callers:
  // leaving that range at any step is the overflow error.
  int64_t sum = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (__builtin_add_overflow(sum, values[i], &sum) || sum < std::numeric_limits<int32_t>::min() ||
        sum > std::numeric_limits<int32_t>::max()) {
      automation::raise(automation::err::Overflow);
    }
  }
  return static_cast<int32_t>(sum);
}

const std::array<std::string, 256>& fcs16TableTexts() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> texts;
    for (unsigned b = 0; b < 256; ++b) {
      unsigned v = b;
      for (int bit = 0; bit < 8; ++bit) {
        v = (v & 1U) != 0 ? (v >> 1) ^ 0x8408U : v >> 1;
      }
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04x", v);
      texts[b] = buf;
    }
    return texts;
  }();
  return table;
}

void LoadCRCTable() {
  const FormMain& form = threadForm();
  GlobalModuleVars& state = threadState();
  for (std::size_t i = 0; i < form.listCRCArray.size(); ++i) {
    state.strCRCTable[i] = form.listCRCArray[i];
  }
}

std::string ToBinaryString(double value) {
  if (std::isnan(value)) automation::raise(automation::err::Overflow);
  int width = 64;
  if (value >= -32768.0 && value <= 32767.0) {
    width = 16;
  } else if (value >= -2147483648.0 && value <= 2147483647.0) {
    width = 32;
  }
  // Fractions are rounded as the language rounds to whole numbers. Values
  // that no 64-digit text can hold (below -2^63 or from 2^64 on) overflow.
  const double whole = automation::roundHalfEven(value);
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  uint64_t bits = 0;
  if (whole < 0) {
    if (whole < -kTwo63) automation::raise(automation::err::Overflow);
    // Two's complement of the width: the low `width` bits of the 64-bit form.
    bits = static_cast<uint64_t>(static_cast<int64_t>(whole));
  } else {
    if (whole >= kTwo64) automation::raise(automation::err::Overflow);
    bits = static_cast<uint64_t>(whole);
  }
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = 0; i < width; ++i) {
    if (((bits >> i) & 1U) != 0) digits[static_cast<std::size_t>(width - 1 - i)] = '1';
  }
  return digits;
}

double FromBinaryString(std::string& bits) {
  std::size_t width = 32;
  if (bits.size() <= 16) {
    width = 16;
  } else if (bits.size() > 32) {
    width = std::max<std::size_t>(bits.size(), 64);
  }
  if (bits.size() < width) bits.insert(0, width - bits.size(), '0');

  // Each character counts as the number it stands for; only digits are
  // numbers, so anything else is the type-mismatch error.
  double sum = 0;
  const std::size_t length = bits.size();
  for (std::size_t pos = 0; pos < length; ++pos) {
    const char c = bits[pos];
    if (c < '0' || c > '9') automation::raise(automation::err::TypeMismatch);
    sum += std::ldexp(static_cast<double>(c - '0'), static_cast<int>(length - 1 - pos));
  }
  if ((length == 16 || length == 32) && bits[0] == '1') {
    sum -= std::ldexp(1.0, static_cast<int>(length));
  }
  return sum;
}

namespace {

using corvel::text::trimSpaces;

// Where the item that starts at `pos` ends (npos: at the end of the text).
// The one-character delimiter of every caller is looked for in a plain
// loop: items are a few characters long.
std::size_t itemEnd(std::string_view text, std::size_t pos, std::string_view delimiter) {
  if (delimiter.empty()) return std::string_view::npos;
  if (delimiter.size() > 1) return text.find(delimiter, pos);
  const auto at = std::find(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), delimiter[0]);
  return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

std::size_t equalsSign(std::string_view item) {
  const auto at = std::find(item.begin(), item.end(), '=');
  return at == item.end() ? std::string_view::npos : static_cast<std::size_t>(at - item.begin());
}

}  // namespace

std::string GetParameter(std::string_view text, std::string_view key, std::string_view delimiter) {
  // An empty delimiter splits nothing: the whole text is one item.
  if (!delimiter.empty() && text.starts_with(delimiter)) {
    text.remove_prefix(delimiter.size());
  }
  if (text.empty()) return "";

  // Keys are compared caseless in place: a command's lookup of its
  // "OPCODE" item builds no text.
  const std::string_view wanted = trimSpaces(key);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = itemEnd(text, pos, delimiter);
    const std::string_view item =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);

    // An empty item has no key part at all: the subscript error of the
    // callers' key=value reading.
    if (item.empty()) {
      automation::raise(automation::err::Subscript, "Subscript out of range");
    }
    const std::size_t eq = equalsSign(item);
    const std::string_view keyPart = item.substr(0, eq);
    if (corvel::text::equalsCaseless(trimSpaces(keyPart), wanted)) {
      if (eq == std::string_view::npos) {
        automation::raise(automation::err::Subscript, "Subscript out of range");
      }
      std::string_view value = item.substr(eq + 1);
      value = value.substr(0, value.find('='));
      return std::string(trimSpaces(value));
    }

    if (end == std::string_view::npos) return "";
    pos = end + delimiter.size();
  }
}

}  // namespace talvix
