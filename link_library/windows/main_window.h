// The main hidden window: owns the tray icon and its menu, follows the
// device arrivals and removals that the backend reports, keeps the tray
// current on its timer, and broadcasts the library's registered messages.
// The slow work that an arrival or removal needs is handed to the device
// window with the event's record by value.
//
// The window's thread runs it on a message loop; a test drives it directly
// through Handle() and looks at what it posted to the device window's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "corvel/devices/backend.h"
#include "corvel/messages/message_loop.h"
#include "device/sui.h"
#include "windows/tray_icon.h"
#include "windows/window_messages.h"

namespace zenlo {

class LinkInstance;

class MainWindow {
 public:
  using Loop = MainLoop;

  MainWindow(LinkInstance& link, std::shared_ptr<SUI> sui, std::shared_ptr<Loop> self,
             std::shared_ptr<DeviceLoop> deviceWindow);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creation: tray timer, tray icon (state 0), menu.
  void OnCreate();
  // Destruction: tray icon removed, the removal broadcast, menu and timer
  // released, the loop ended.
  void OnDestroy();
  // The window procedure: 1 for a handled device change, else 0.
  intptr_t Handle(const MainMessage& message);
  // Shows a tray state (see TrayIcon::Update).
  int UpdateTrayIcon(int state, int count = 0);
  // Pauses of the window end early once this is raised.
  void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }

  // Window state.
  int ArrivalIndex() const noexcept { return arrivalIndex_; }
  bool LanAdapterSeen() const noexcept { return lanAdapterSeen_; }
  bool FirstTick() const noexcept { return firstTick_; }
  bool TrayIconShown() const noexcept { return tray_.Shown(); }
  bool CommLogEnabled() const noexcept { return commLogEnabled_; }

 private:
  void OnTimer();
  void OnCommand(int command);
  void OnNotice(Notice notice);
  intptr_t OnDeviceChange(const corvel::devices::DeviceEvent& event);
  // Fills the record of the next turn from the event and posts it.
  SUID NextRecord(const corvel::devices::DeviceEvent& event);
  void PostRecord(RecordWork work, const SUID& record, int32_t switchType);
  void PublishMenu();
  void LogEvent(const char* what, const std::string& path);
  void Pause(std::chrono::milliseconds duration);

  LinkInstance& link_;
  std::shared_ptr<SUI> sui_;
  std::shared_ptr<Loop> self_;
  std::shared_ptr<DeviceLoop> deviceWindow_;
  TrayIcon tray_;
  std::stop_token stop_;
  int arrivalIndex_ = 0;
  int lastTurn_ = 0;
  bool lanAdapterSeen_ = false;
  bool firstTick_ = true;
  bool menuLoaded_ = false;
  bool commLogEnabled_ = false;
};

}  // namespace zenlo
