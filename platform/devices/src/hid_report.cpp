// The HID report descriptor, read item by item for what the HID library's
// capabilities give: the top-level usage and the longest report of each
// kind. Main, global and local items as the HID class defines them; long
// items are skipped whole.

#include <array>
#include <cstdio>
#include <vector>

#include "corvel/devices/hid.h"

namespace corvel::devices {

namespace {

enum ItemType : uint8_t { Main = 0, Global = 1, Local = 2 };

// Main item tags.
constexpr uint8_t kInput = 8;
constexpr uint8_t kOutput = 9;
constexpr uint8_t kCollection = 10;
constexpr uint8_t kFeature = 11;
constexpr uint8_t kEndCollection = 12;
// Global item tags.
constexpr uint8_t kUsagePage = 0;
constexpr uint8_t kReportSize = 7;
constexpr uint8_t kReportId = 8;
constexpr uint8_t kReportCount = 9;
constexpr uint8_t kPush = 10;
constexpr uint8_t kPop = 11;
// Local item tag.
constexpr uint8_t kUsage = 0;

constexpr uint8_t kLongItem = 0xFE;
constexpr std::size_t kMostPushes = 32;
constexpr std::size_t kMostNesting = 64;
// A report of at most 65535 bytes with its id byte.
constexpr uint64_t kMostReportBits = uint64_t{65534} * 8;

struct GlobalState {
  uint32_t usagePage = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint32_t reportId = 0;
};

}  // namespace

std::optional<HidCaps> parseReportDescriptor(std::span<const uint8_t> d) {
  HidCaps caps;
  GlobalState global;
  std::vector<GlobalState> pushed;
  // Bits per report id, for input, output and feature reports.
  std::array<std::array<uint64_t, 256>, 3> bits{};
  std::vector<uint32_t> usages;  // local usages since the last main item
  std::size_t depth = 0;
  bool topLevelSeen = false;

  std::size_t at = 0;
  while (at < d.size()) {
    const uint8_t prefix = d[at];
    if (prefix == kLongItem) {
      if (at + 3 > d.size()) return std::nullopt;
      const std::size_t size = d[at + 1];
      if (d.size() - at - 3 < size) return std::nullopt;
      at += 3 + size;
      continue;
    }
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    if (d.size() - at - 1 < size) return std::nullopt;
    uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= uint32_t{d[at + 1 + i]} << (8 * i);
    at += 1 + size;

    if (type == Global) {
      switch (tag) {
        case kUsagePage:
          global.usagePage = value;
          break;
        case kReportSize:
          global.reportSize = value;
          break;
        case kReportId:
          if (value == 0 || value > 255) return std::nullopt;
          global.reportId = value;
          caps.numberedReports = true;
          break;
        case kReportCount:
          global.reportCount = value;
          break;
        case kPush:
          if (pushed.size() >= kMostPushes) return std::nullopt;
          pushed.push_back(global);
          break;
        case kPop:
          if (pushed.empty()) return std::nullopt;
          global = pushed.back();
          pushed.pop_back();
          break;
        default:
          break;
      }
    } else if (type == Local) {
      if (tag == kUsage && usages.size() < 4096) usages.push_back(value);
    } else if (type == Main) {
      int kind = -1;
      switch (tag) {
        case kInput:
          kind = 0;
          break;
        case kOutput:
          kind = 1;
          break;
        case kFeature:
          kind = 2;
          break;
        case kCollection:
          if (depth == 0 && !topLevelSeen) {
            topLevelSeen = true;
            const uint32_t usage = usages.empty() ? 0 : usages.front();
            // A four-byte usage carries its own page in its high half.
            caps.usagePage = static_cast<uint16_t>(usage > 0xFFFF ? usage >> 16 : global.usagePage);
            caps.usage = static_cast<uint16_t>(usage & 0xFFFF);
          }
          if (++depth > kMostNesting) return std::nullopt;
          break;
        case kEndCollection:
          if (depth == 0) return std::nullopt;
          --depth;
          break;
        default:
          break;
      }
      if (kind >= 0) {
        uint64_t& total = bits[static_cast<std::size_t>(kind)][global.reportId];
        total += uint64_t{global.reportSize} * uint64_t{global.reportCount};
        if (total > kMostReportBits) return std::nullopt;
      }
      usages.clear();
    }
  }
  if (depth != 0) return std::nullopt;

  auto longest = [&](std::size_t kind) -> uint16_t {
    uint64_t most = 0;
    for (uint64_t b : bits[kind]) most = std::max(most, b);
    // The id byte is counted whether or not the device numbers its reports.
    return most == 0 ? 0 : static_cast<uint16_t>((most + 7) / 8 + 1);
  };
  caps.inputReportByteLength = longest(0);
  caps.outputReportByteLength = longest(1);
  caps.featureReportByteLength = longest(2);
  return caps;
}

std::string hidPath(uint16_t vendorId, uint16_t productId, std::string_view instance) {
  char head[48];
  std::snprintf(head, sizeof head, "\\\\?\\hid#vid_%04x&pid_%04x#", unsigned{vendorId},
                unsigned{productId});
  std::string path = head;
  for (char c : instance) path.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  path += '#';
  path += classes::Hid;
  return path;
}

}  // namespace corvel::devices
