// The device hidden window: does the slow work that the main window's
// arrivals and removals call for (classification, configuration switches,
// modem registration, datalog interface changes, USB LAN connection) on a
// thread of its own, so the main window keeps answering. Each arrival and
// removal message carries its SUID record by value (window_messages.h).
//
// The window's thread runs it on a message loop; a test drives it directly
// through Handle().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "corvel/messages/message_loop.h"
#include "device/sui.h"
#include "windows/window_messages.h"

namespace zenlo {

class LinkInstance;

class DeviceWindow {
 public:
  using Loop = DeviceLoop;

  DeviceWindow(LinkInstance& link, std::shared_ptr<SUI> sui, std::shared_ptr<Loop> self);
  DeviceWindow(const DeviceWindow&) = delete;
  DeviceWindow& operator=(const DeviceWindow&) = delete;

  // Creation: the retry timer. Destruction: timer stopped, loop ended.
  void OnCreate();
  void OnDestroy();
  // The window procedure; always 0.
  intptr_t Handle(const DeviceMessage& message);
  void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }

  // Window state.
  bool SwitchRetryPending() const noexcept { return switchRetryPending_; }
  int32_t SwitchRetryType() const noexcept { return switchRetryType_; }
  int InterfaceArrivalCount() const noexcept { return interfaceArrivalCount_; }

 private:
  void OnRetryTimer();
  void OnRecord(const DeviceRecord& message);
  void OnModemOrDiskArrival(const SUID* record, int32_t switchType);
  void OnDeviceArrival(const SUID& record);
  void OnDeviceRemoval(const SUID& record);
  void OnMtpArrival(const SUID& record);
  // InterfacePresent from the table; the counters follow the table when no
  // interface is left.
  void SetPresence(bool present);
  void Pause(std::chrono::milliseconds duration);

  LinkInstance& link_;
  std::shared_ptr<SUI> sui_;
  std::shared_ptr<Loop> self_;
  std::stop_token stop_;
  bool switchRetryPending_ = false;
  int32_t switchRetryType_ = 0;
  int interfaceArrivalCount_ = 0;
};

}  // namespace zenlo
