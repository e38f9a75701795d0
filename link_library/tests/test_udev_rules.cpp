// The device access rules shipped in packaging/udev: they must name the
// devices the link library looks for (the default phone vendor id, the RF
// trays' vendor and product) and never open a node to every user.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corvel/devices/wire.h"
#include "rf_tray/rf_tray.h"

namespace zenlo {
namespace {

std::vector<std::string> RuleLines() {
  std::ifstream in(CORVEL_UDEV_RULES);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// Formats the low 16 bits as four lowercase hex digits, e.g. 0x12345 gives "2345"; the rule text
// is then matched literally, so case matters.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
  return text;
}

TEST(UdevRules, NameTheDevicesTheLinkLooksFor) {
  const auto lines = RuleLines();
  ASSERT_FALSE(lines.empty());
  const std::string phone =
      "ATTR{idVendor}==\"" + Hex4(corvel::devices::kDefaultPhoneVendorId) + "\"";
  // The tray ids are matched with ATTRS because a hidraw node's USB vendor and product attributes
  // sit on a parent device, while the phone rule matches the usb device itself with ATTR.
  const std::string trayVendor = "ATTRS{idVendor}==\"" + Hex4(kTrayVendorId) + "\"";
  const std::string trayProduct = "ATTRS{idProduct}==\"" + Hex4(kTrayProductId) + "\"";
  bool phoneRule = false;
  bool trayRule = false;
  for (const std::string& line : lines) {
    // A rule counts only if one line holds the subsystem, the id and the uaccess tag together.
    if (line.find("SUBSYSTEM==\"usb\"") != std::string::npos &&
        line.find(phone) != std::string::npos &&
        line.find("TAG+=\"uaccess\"") != std::string::npos) {
      phoneRule = true;
    }
    if (line.find("SUBSYSTEM==\"hidraw\"") != std::string::npos &&
        line.find(trayVendor) != std::string::npos && line.find(trayProduct) != std::string::npos &&
        line.find("TAG+=\"uaccess\"") != std::string::npos) {
      trayRule = true;
    }
  }
  EXPECT_TRUE(phoneRule) << "the phones of the default vendor id";
  EXPECT_TRUE(trayRule) << "the RF trays' hidraw nodes";
}

// The octal values of every MODE assignment of a line.
std::vector<unsigned> Modes(const std::string& line) {
  std::vector<unsigned> modes;
  // Each search resumes four characters past the last match. MODE= and MODE:= are read, with an
  // optional quote before the octal digits, e.g. MODE="0664" gives 0664.
  for (size_t at = line.find("MODE"); at != std::string::npos; at = line.find("MODE", at + 4)) {
    size_t i = at + 4;
    if (i < line.size() && line[i] == ':') ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    // A comparison such as MODE=="0666" reaches a second '=' here, reads no digits and is skipped.
    if (i < line.size() && line[i] == '"') ++i;
    unsigned value = 0;
    bool digits = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '7'; ++i, digits = true) {
      value = value * 8 + static_cast<unsigned>(line[i] - '0');
    }
    if (digits) modes.push_back(value);
  }
  return modes;
}

TEST(UdevRules, OpenNoNodeToEveryUser) {
  // Checks the parser on a known line before it is trusted on the real rules.
  EXPECT_EQ(Modes(R"(KERNEL=="x", MODE="0666")"), std::vector<unsigned>{0666});
  for (const std::string& line : RuleLines()) {
    SCOPED_TRACE(line);
    // Bit 02 is write permission for others: 0664 passes, 0666 fails.
    for (const unsigned mode : Modes(line)) EXPECT_EQ(mode & 02, 0u) << "world-writable";
  }
}

}  // namespace
}  // namespace zenlo
