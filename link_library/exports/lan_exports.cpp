// Exports: the addresses of USB LAN phones, given by the caller and read
// back from a connected slot. No exception leaves an export.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "exports/export_guard.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"
#include "zenlo.h"

namespace zenlo {

namespace {

int32_t AddBLANIntfc(const char* ip, const char* port, int32_t deviceType) {
  LinkInstance* link = Instance();
  if (!ip || !port || !link) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui || !sui->HasEndpointTable()) return rc::NoDeviceLayer;
  // The entry keeps its other fields; address, port and marker are new.
  const size_t entry = deviceType == 1 ? 4 : 2;
  SocketEndpoint endpoint;
  sui->GetEndpoint(entry, &endpoint);
  endpoint.ip.Assign(ip);
  // A value past the 32-bit range is kept out of range rather than wrapped
  // into a port that happens to be valid: such a port is never connected.
  const long long value = std::strtoll(port, nullptr, 10);
  endpoint.port = static_cast<int32_t>(
      std::clamp<long long>(value, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
  endpoint.externalMarker = deviceType == 1 ? 1 : 0;
  sui->SetEndpoint(entry, endpoint);
  if (deviceType == 1) return ConnectBlan(*link, 1);
  ConnectBlan(*link, 0);
  return rc::Ok;
}

int32_t GetCurrentBLANInfo(char* ip, char* port, int32_t seqId) {
  LinkInstance* link = Instance();
  if (!link || !ip || !port) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui || !sui->HasSlotTable()) return rc::NullPointer;
  std::shared_ptr<SocketLink> socket;
  sui->ScanSlots([&](size_t, const SUID& slot) {
    if (slot.dataProtocol != SUID_DATA_SOCK || slot.index != seqId || !slot.socket) return false;
    socket = slot.socket;
    return true;
  });
  if (!socket) {
    CopyText(ip, 16, "0.0.0.0");
    CopyText(port, 10, "-1");
    return rc::NoTestInterface;
  }
  CopyText(ip, 16, socket->PeerAddress());
  CopyText(port, 10, std::to_string(socket->PeerPort()));
  return rc::Ok;
}

}  // namespace

}  // namespace zenlo

using namespace zenlo;

extern "C" {

ZENLO_API int32_t ZenloAddBLANIntfc(const char* IP, const char* Port, int32_t DeviceType) {
  return Guarded([&] { return AddBLANIntfc(IP, Port, DeviceType); });
}

ZENLO_API int32_t ZenloGetCurrentBLANInfo(char* IP, char* Port, int32_t SeqID) {
  return Guarded([&] { return GetCurrentBLANInfo(IP, Port, SeqID); });
}

}  // extern "C"
