// Helpers of the simulated phone's tests: hex vectors, scratch folders and
// a phone built on the project's ".tci" files.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvel/sim/hex.h"
#include "corvel/sim/phone.h"
#include "corvel/testing/scoped.h"

namespace simtest {

using corvel::sim::Bytes;

// "AA B0 30" or "AAB030" -> bytes; spaces are ignored. A test's own text
// that is no hex fails loudly.
inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = corvel::sim::fromHex(digits);
  if (!bytes) throw std::invalid_argument("not hex: " + std::string(text));
  return *bytes;
}

using corvel::sim::toHex;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fresh folder of the test's own, removed at the end.
using corvel::testing::TempFolder;

inline corvel::sim::PhoneConfig config(const std::filesystem::path& stateDir = {}) {
  corvel::sim::PhoneConfig c;
  c.tciDir = SIM_TCI_DIR;
  c.stateDir = stateDir;
  c.restartTime = std::chrono::milliseconds(0);
  return c;
}

// Opcodes of the project's tables.
inline constexpr std::uint16_t kRdelem = 0x0020;
inline constexpr std::uint16_t kStelem = 0x0021;
inline constexpr std::uint16_t kVersion = 0x0001;
inline constexpr std::uint16_t kSuspend = 0x0036;
inline constexpr std::uint16_t kPwrOff = 0x0004;
inline constexpr std::uint16_t kRestart = 0x0007;
inline constexpr std::uint16_t kFsac = 0x0040;

// Element address: id, record, offset, length, 16-bit big-endian each.
inline Bytes address(std::uint16_t id, std::uint16_t record, std::uint16_t offset,
                     std::uint16_t length) {
  return Bytes{static_cast<std::uint8_t>(id >> 8),     static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(record >> 8), static_cast<std::uint8_t>(record),
               static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Request frames built by hand from the byte tables, never with the command
// library's builders: the "Z3R" and "Z3R05" frame bodies (what follows the
// USB set-up packet) and the serial "Z3R" frame with its checksum.

// The "Z3R" frame body: its 8-byte header (opcode on 12 bits, the data
// length) and the data.
inline corvel::sim::Bytes z3rBody(std::uint16_t op, const corvel::sim::Bytes& data) {
  const auto n = data.size();
  corvel::sim::Bytes f{0x00,
                       0x00,
                       static_cast<std::uint8_t>((op >> 8) & 0x0F),
                       static_cast<std::uint8_t>(op),
                       static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n),
                       0x00,
                       0x00};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

inline corvel::sim::Bytes serialFrame(std::uint16_t op, const corvel::sim::Bytes& data) {
  const auto n = data.size();
  corvel::sim::Bytes f{0xAA, 0xB0, 0x30, 0x00, static_cast<std::uint8_t>((n + 8) >> 8),
                       static_cast<std::uint8_t>(n + 8)};
  const auto body = z3rBody(op, data);
  f.insert(f.end(), body.begin(), body.end());
  std::uint32_t s = 0;
  for (std::size_t i = 2; i < f.size(); ++i) s += f[i];
  f.push_back(static_cast<std::uint8_t>(s >> 8));
  f.push_back(static_cast<std::uint8_t>(s));
  return f;
}

inline corvel::sim::Bytes z3r05Body(std::uint8_t seq, std::uint16_t op,
                                    const corvel::sim::Bytes& data) {
  const auto n = data.size();
  corvel::sim::Bytes f{0x00,
                       seq,
                       static_cast<std::uint8_t>(op >> 8),
                       static_cast<std::uint8_t>(op),
                       0,
                       0,
                       0,
                       0,
                       static_cast<std::uint8_t>(n >> 24),
                       static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace simtest
