/*
 * Holds the faults the simulated phone puts into its replies, behind a mutex. apply parses one
 * switch, either "name" or "name=value" with a decimal or 0x-prefixed hex value, and merges it
 * into the current settings, while set replaces them and clear resets them. takeForReply hands out
 * the settings for one reply and counts down the budget given by "times".
 */
#include "corvel/sim/fault_plan.h"

#include <charconv>

namespace corvel::sim {

namespace {

// The whole text must be consumed, so "12ms", "-5" or an overflowing value fail. A bare "0x" is
// too short for the hex branch, so it is read as decimal and fails at the 'x'.
bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
  return ec == std::errc() && ptr == end;
}

// Stores the message only when the caller passed a place for it, and always returns false so that
// callers can return its result directly.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

}  // namespace

void FaultPlan::set(const FaultSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

void FaultPlan::clear() { set(FaultSettings{}); }

FaultSettings FaultPlan::current() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// Faults accumulate: each call changes only its own field, so "delay=200" followed by "split=3"
// leaves both set. Every failure returns before any field is written, so a rejected switch leaves
// the settings as they were.
bool FaultPlan::apply(std::string_view fault, std::string* error) {
  const auto eq = fault.find('=');
  const std::string_view name = fault.substr(0, eq);
  const bool hasValue = eq != std::string_view::npos;
  const std::string_view valueText = hasValue ? fault.substr(eq + 1) : std::string_view{};
  std::uint64_t value = 0;
  if (hasValue && !parseNumber(valueText, value)) {
    return fail(error, "bad value in fault switch \"" + std::string(fault) + "\"");
  }
  // Example: "delay=600000" sets 600 seconds, while "delay=600001" or a bare "delay" fail.
  auto needValue = [&](std::uint64_t max) {
    if (!hasValue) return fail(error, "fault \"" + std::string(name) + "\" needs a value");
    if (value > max) return fail(error, "value too large in \"" + std::string(fault) + "\"");
    return true;
  };
  auto noValue = [&] {
    if (hasValue) return fail(error, "fault \"" + std::string(name) + "\" takes no value");
    return true;
  };

  std::lock_guard lock(mutex_);
  FaultSettings& s = settings_;
  if (name == "no_answer") {
    if (!noValue()) return false;
    s.noAnswer = true;
  } else if (name == "delay") {
    if (!needValue(600000)) return false;
    s.delay = std::chrono::milliseconds(value);
  } else if (name == "split") {
    if (!needValue(4096)) return false;
    s.splitPieces = static_cast<unsigned>(value);
  } else if (name == "split_gap") {
    if (!needValue(60000)) return false;
    s.splitGap = std::chrono::milliseconds(value);
  } else if (name == "bad_checksum") {
    if (!noValue()) return false;
    s.badChecksum = true;
  } else if (name == "wrong_seq") {
    if (!noValue()) return false;
    s.wrongSequence = true;
  } else if (name == "oversized_length") {
    // The value is optional here and is capped at 32 bits, the width of the stored field.
    if (hasValue && value > 0xFFFFFFFFu) return fail(error, "value too large");
    // Without a value the length field claims 4096 bytes more than there are.
    s.oversizedLength = hasValue ? static_cast<std::uint32_t>(value) : 0u;
  } else if (name == "fail_flag") {
    if (!noValue()) return false;
    s.failFlag = true;
  } else if (name == "garbage") {
    // With no value, 4 bytes of garbage are sent. At most 65536 are accepted.
    if (hasValue && value > 65536) return fail(error, "value too large");
    s.garbageBytes = hasValue ? static_cast<std::size_t>(value) : 4;
  } else if (name == "close") {
    if (!noValue()) return false;
    s.closePeer = true;
  } else if (name == "remove") {
    if (!noValue()) return false;
    s.removeDevice = true;
  } else if (name == "hostile_names") {
    if (!noValue()) return false;
    s.hostileNames = true;
  } else if (name == "many_files") {
    if (!needValue(30000)) return false;
    s.manyFiles = static_cast<std::size_t>(value);
  } else if (name == "times") {
    if (!needValue(1000000)) return false;
    s.remaining = static_cast<int>(value);
  } else {
    return fail(error, "unknown fault \"" + std::string(name) + "\"");
  }
  return true;
}

// A remaining count of 0 yields default settings without clearing the stored ones. A positive
// count drops by one for each reply, but only while any() reports a fault. Example: times=2 with
// delay set gives the delay to two replies, and the third gets none. A negative count is never
// decremented.
FaultSettings FaultPlan::takeForReply() {
  std::lock_guard lock(mutex_);
  if (settings_.remaining == 0) return FaultSettings{};
  FaultSettings now = settings_;
  if (settings_.remaining > 0 && settings_.any()) --settings_.remaining;
  return now;
}

}  // namespace corvel::sim
