// The C test hooks of the simulated RF trays, acting on the HID side of the
// backend that the C entry made last.

#include <string_view>

#include "corvel/sim/control.h"
#include "corvel/sim/devices.h"

namespace {

template <typename F>
int onTray(int tray, F f) {
  try {
    auto sim = corvel::sim::latestSimulatedDevices();
    auto trays = sim ? sim->trays() : nullptr;
    if (!trays || tray < 0 || static_cast<std::size_t>(tray) >= trays->count()) return -1;
    return f(*trays, static_cast<std::size_t>(tray));
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" int CorvelSimTrayCount() {
  try {
    auto sim = corvel::sim::latestSimulatedDevices();
    auto trays = sim ? sim->trays() : nullptr;
    return trays ? static_cast<int>(trays->count()) : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" int CorvelSimTrayArrive(int tray) {
  return onTray(tray,
                [](corvel::sim::SimRfTrays& t, std::size_t i) { return t.arrive(i) ? 0 : 1; });
}

extern "C" int CorvelSimTrayLeave(int tray) {
  return onTray(tray, [](corvel::sim::SimRfTrays& t, std::size_t i) { return t.leave(i) ? 0 : 1; });
}

extern "C" int CorvelSimTrayFault(int tray, const char* fault) {
  if (fault == nullptr) return -1;
  return onTray(tray, [fault](corvel::sim::SimRfTrays& t, std::size_t i) {
    return t.fault(i, fault) ? 0 : -1;
  });
}
