// Starting and stopping the outside library and finding the phone's
// interface through it.

#include <string>
#include <type_traits>

#include "adapter/adapter.h"
#include "corvel/outside/kjw.h"

namespace kjw {

std::string_view Adapter::interfaceName() const noexcept {
  switch (state_.interfaceMode) {
    case 1:
      return kTestCommandInterface;
    case 2:
      return kCommunicationInterface;
    default:
      return {};
  }
}

int32_t Adapter::initialize(int32_t mode) {
  // Loaded at every call; a library that was loaded before stays loaded.
  state_.kjwLibrary = loader_();
  if (state_.kjwLibrary == nullptr) return code::NotLoaded;
  auto start = state_.kjwLibrary->lookup<decltype(&KJWInitializeEx)>("KJWInitializeEx");
  if (start == nullptr) return code::InitializeExMissing;
  int32_t r = 0;
  switch (mode) {
    case 1:
      r = start(1, 0, 1);
      break;
    case 2:
      r = start(1, 0, 0);
      break;
    case 3:
      r = start(9, 0, 1);
      break;
    default:
      return code::OtherMode;
  }
  if (r != 0) return failureOf(r);
  state_.initialisedFlag = 1;
  state_.owedReply = {};  // the library starts with its lines empty
  state_.interfaceMode = mode == 2 ? 2 : 1;
  // The modem has no test-command endpoints: a count left from an earlier
  // phone would cut the first 8 bytes off every write to it.
  if (state_.interfaceMode == 2) state_.endpointCount = 0;
  return code::SetupOk;
}

int32_t Adapter::shutdown() {
  if (state_.kjwLibrary == nullptr) return code::NotLoaded;
  auto stop = state_.kjwLibrary->lookup<decltype(&KJWUninitialize)>("KJWUninitialize");
  if (stop == nullptr) return code::UninitializeMissing;
  if (int32_t r = stop(); r != 0) return failureOf(r);
  state_.initialisedFlag = 0;
  return code::SetupOk;
}

int32_t Adapter::getInterfaceHandle() { return fullAcquisition(); }

int32_t Adapter::fullAcquisition() {
  const OutsideLibrary* lib = state_.kjwLibrary;
  if (lib == nullptr) return code::NotLoaded;
  auto refresh = lib->lookup<decltype(&KJWRefreshConnections)>("KJWRefreshConnections");
  if (refresh == nullptr) return code::RefreshMissing;
  if (int32_t r = refresh(); r != 0) return failureOf(r);

  auto list = lib->lookup<decltype(&KJWGetDeviceList)>("KJWGetDeviceList");
  if (list == nullptr) return code::DeviceListMissing;
  if (int32_t r = list(&state_.deviceIdList); r != 0) return failureOf(r);
  // A library that reports success with no device has found no phone.
  if (state_.deviceIdList.count <= 0 || state_.deviceIdList.ids == nullptr) {
    return code::OtherMode;
  }
  state_.currentDevice = state_.deviceIdList.ids[0];

  const std::string name(interfaceName());
  // KJWGetInterfaceHandle and KJWFindInterfaceHandle take the same arguments.
  static_assert(
      std::is_same_v<decltype(&KJWGetInterfaceHandle), decltype(&KJWFindInterfaceHandle)>);
  auto find = lib->lookup<decltype(&KJWGetInterfaceHandle)>(
      state_.interfaceMode == 2 ? "KJWFindInterfaceHandle" : "KJWGetInterfaceHandle");
  if (find == nullptr) return code::HandleEntryMissing;
  if (int32_t r = find(state_.currentDevice, name.c_str(), &state_.interfaceHandle); r != 0) {
    return failureOf(r);
  }

  if (state_.interfaceMode == 1) {
    auto endpoints = lib->lookup<decltype(&KJWGetNumberofEndpoints)>("KJWGetNumberofEndpoints");
    if (endpoints == nullptr) return code::HandleEntryMissing;
    if (int32_t r = endpoints(state_.currentDevice, name.c_str(), &state_.endpointCount); r != 0) {
      return failureOf(r);
    }
  }
  return code::SetupOk;
}

int32_t Adapter::reacquire() {
  const OutsideLibrary* lib = state_.kjwLibrary;
  if (lib == nullptr) return code::NotLoaded;
  auto find = lib->lookup<decltype(&KJWFindInterfaceHandle)>("KJWFindInterfaceHandle");
  if (find == nullptr) return code::HandleEntryMissing;
  const std::string name(interfaceName());
  int32_t r = find(state_.currentDevice, name.c_str(), &state_.interfaceHandle);
  if (r == 0 && state_.interfaceMode == 1) {
    auto endpoints = lib->lookup<decltype(&KJWGetNumberofEndpoints)>("KJWGetNumberofEndpoints");
    if (endpoints == nullptr) return code::HandleEntryMissing;
    r = endpoints(state_.currentDevice, name.c_str(), &state_.endpointCount);
  }
  if (r != 0) {
    // The next data export then starts again from the device list.
    state_.interfaceHandle = 0;
    return code::OtherMode;
  }
  return code::SetupOk;
}

int32_t Adapter::acquireFor(const AcquisitionCodes& codes) {
  // A failed load leaves no library to talk to, whatever an earlier start
  // did.
  if (state_.initialisedFlag == 0 || state_.kjwLibrary == nullptr) return code::NotLoaded;
  if (state_.interfaceHandle == 0) {
    int32_t r = fullAcquisition();
    if (state_.interfaceHandle == 0) return codes.a1;
    if (r != code::SetupOk) return codes.a2;
  } else {
    int32_t r = reacquire();
    if (state_.interfaceHandle == 0) return codes.b1;
    if (r != code::SetupOk) return codes.b2;
  }
  return code::SetupOk;
}

}  // namespace kjw
