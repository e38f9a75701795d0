// Questions about the device: the address and port of a network-over-USB
// phone, and the product string.

#include <cstring>
#include <string>

#include "adapter/adapter.h"
#include "corvel/outside/kjw.h"

namespace kjw {

namespace {

// The texts the library gives back are at most this long; anything beyond
// is cut, since the caller's buffers were sized for them.
constexpr std::size_t kIpChars = 15;
constexpr std::size_t kProductChars = 99;

std::string_view cut(const char* text, std::size_t most) {
  if (text == nullptr) return {};
  return std::string_view(text, ::strnlen(text, most));
}

bool isAcquisitionCode(int32_t r, const AcquisitionCodes& codes) {
  return r == codes.a1 || r == codes.a2 || r == codes.b1 || r == codes.b2;
}

}  // namespace

int32_t Adapter::getIPandPort(char* ip, char* port) {
  if (ip == nullptr || port == nullptr) return code::DoesNotFit;
  OutputText ipOut = OutputText::unbounded(ip);
  OutputText portOut = OutputText::unbounded(port);
  if (int32_t r = acquireFor(kTransferCodes); r != code::SetupOk) {
    if (r == code::NotLoaded || isAcquisitionCode(r, kTransferCodes)) {
      ipOut.append("N/A");
      portOut.append("N/A");
    }
    return r;
  }

  static constexpr char kPresetIp[] = "145.145.145.145";
  const char* ipText = kPresetIp;
  auto address =
      state_.kjwLibrary->lookup<decltype(&KJWGetBLANDeviceIPAddress)>("KJWGetBLANDeviceIPAddress");
  if (address == nullptr) return code::EntryMissing;
  (void)address(state_.currentDevice, &ipText);
  // Copied at once: the library's text lives only until its next call.
  const std::string ipCopy(cut(ipText, kIpChars));

  int32_t portNumber = 999;
  auto portEntry = state_.kjwLibrary->lookup<decltype(&KJWGetBLANDevicePortNumber)>(
      "KJWGetBLANDevicePortNumber");
  if (portEntry == nullptr) return code::EntryMissing;
  const std::string name(kTestCommandInterface);
  if (int32_t r = portEntry(state_.currentDevice, name.c_str(), &portNumber); r != 0) {
    return failureOf(r);
  }
  ipOut.append(ipCopy);
  portOut.append(std::to_string(portNumber));
  return code::TransferOk;
}

int32_t Adapter::getDeviceDescriptor(char* out) {
  if (out == nullptr) return code::DoesNotFit;
  if (int32_t r = acquireFor(kTransferCodes); r != code::SetupOk) return r;
  const std::string preset(100, ' ');
  const char* product = preset.c_str();
  auto entry = state_.kjwLibrary->lookup<decltype(&KJWGetProductStringDescriptor)>(
      "KJWGetProductStringDescriptor");
  if (entry == nullptr) return code::EntryMissing;
  if (int32_t r = entry(state_.currentDevice, &product); r != 0) return failureOf(r);
  OutputText::unbounded(out).append(cut(product, kProductChars));
  return code::TransferOk;
}

}  // namespace kjw
