// Configuration switches and USB modem slots: arriving later. Until then no
// modem, disk or composite phone is switched or registered, so the
// start-up enumeration finds none.
#include "device/sui.h"
#include "results/link_errors.h"

namespace zenlo {

int32_t SUI::SwitchDevCfg(uint32_t config, int32_t, int32_t) {
  return config > 15 ? 25 : rc::NoMoreDevices;
}
int32_t SUI::AddModemDevice(int32_t) { return rc::NoMoreDevices; }
int32_t SUI::RemoveModemDevices() { return rc::Ok; }

}  // namespace zenlo
