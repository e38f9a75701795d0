// The device access rules shipped in packaging/udev: they must name the
// devices the link library looks for (the default phone vendor id, the RF
// trays' vendor and product) and never open a node to every user.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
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
  const std::string trayVendor = "ATTRS{idVendor}==\"" + Hex4(kTrayVendorId) + "\"";
  const std::string trayProduct = "ATTRS{idProduct}==\"" + Hex4(kTrayProductId) + "\"";
  bool phoneRule = false;
  bool trayRule = false;
  for (const std::string& line : lines) {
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

TEST(UdevRules, OpenNoNodeToEveryUser) {
  const std::regex mode(R"re(MODE\s*:?=\s*"([0-7]+)")re");
  for (const std::string& line : RuleLines()) {
    SCOPED_TRACE(line);
    for (std::sregex_iterator it(line.begin(), line.end(), mode), end; it != end; ++it) {
      const unsigned value = static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 8));
      EXPECT_EQ(value & 02, 0u) << "world-writable";
    }
  }
}

}  // namespace
}  // namespace zenlo
