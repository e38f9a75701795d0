#include "device/suid.h"

namespace zenlo {

int HexDigitOf(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SUID::Blank() noexcept { *this = SUID{}; }

void SUID::ParseDevicePath() noexcept {
  const std::string_view p = path.View();
  if (p.find(kPhoneClass) != std::string_view::npos) {
    classGuid = std::string(kPhoneClass);
  } else if (p.find(kNetworkClass) != std::string_view::npos) {
    classGuid = std::string(kNetworkClass);
  }

  // The instance id lies between the second and the third '#'.
  instanceId.Clear();
  const auto first = p.find('#');
  const auto second = first == std::string_view::npos ? first : p.find('#', first + 1);
  const auto third = second == std::string_view::npos ? second : p.find('#', second + 1);
  if (third != std::string_view::npos && third > second + 1) {
    instanceId.AssignBytes(p.substr(second + 1, third - second - 1));
    instanceDigit = instanceId.View().back() - '0';
  }

  // The product id: four digits after "pid_", most significant first; a
  // digit above '9' counts as a lower-case letter.
  if (const auto at = p.find("pid_"); at != std::string_view::npos && at + 8 <= p.size()) {
    unsigned value = 0;
    for (size_t i = at + 4; i < at + 8; ++i) {
      const char c = p[i];
      const int digit = c > '9' ? c - 0x57 : c - '0';
      value = (value << 4) + static_cast<unsigned>(digit & 0x0F);
    }
    pid = static_cast<uint16_t>(value & 0xFFFFu);
  }

  // The interface number: exactly two hex digits after "mi_". A path whose
  // "mi_" is not followed by two digits names no interface.
  bool hasInterface = false;
  if (const auto at = p.find("mi_"); at != std::string_view::npos && at + 4 < p.size()) {
    const int high = HexDigitOf(p[at + 3]);
    const int low = HexDigitOf(p[at + 4]);
    if (high >= 0 && low >= 0) {
      type = high * 16 + low;
      hasInterface = true;
    }
  }
  if (!hasInterface && classGuid == kPhoneClass) {
    // The phone in flash mode shows one interface without a number.
    type = SUID_TYPE_FLASH;
    framing = SUID_FRAME_FLASH;
    dataProtocol = SUID_DATA_BULK;
  }
  if (p.find(kNetworkClass) != std::string_view::npos) {
    framing =
        properties[kPropMfg].View().starts_with("Quorvane") ? SUID_FRAME_HDR8 : SUID_FRAME_HDR12;
    if (const auto brace = p.find("\\{"); brace != std::string_view::npos && brace > 0) {
      adapterGuid.AssignBytes(p.substr(brace + 1));
    }
    dataProtocol = SUID_DATA_SOCK;
  }
}

void SUID::SetFromDevInterface(const corvel::devices::DeviceEvent& event) noexcept {
  classGuid = event.classGuid;
  for (char& c : classGuid) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  path.AssignBytes(event.path);
  path.ToLower();
  eventKind =
      event.kind == corvel::devices::DeviceEvent::Kind::Arrival ? kEventArrival : kEventRemoval;
  ParseDevicePath();
  socket.reset();
}

}  // namespace zenlo
