// The two hidden windows of a started link as loop threads: the main window
// (tray icon, device notifications, broadcasts) and the device window (the
// device layer's slow work). StartWindowThreads, StopWindowThreads and
// PostToMainWindow (link_parts.h) are what the start, the stop and the
// exports use; the pieces below are theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "corvel/messages/message_loop.h"
#include "device/sui.h"
#include "windows/window_messages.h"

namespace zenlo {

class LinkInstance;

// Thread bodies: each makes its window, runs its loop until the stop and
// destroys the window. The starter sets MainThreadAlive / DeviceThreadAlive
// before it starts the thread; the thread clears its flag as its last act.
void MainWindowThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                      std::shared_ptr<MainLoop> self, std::shared_ptr<DeviceLoop> deviceWindow);
void DeviceWindowThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                        std::shared_ptr<DeviceLoop> self);

// The backend's arrivals and removals become DeviceChanged messages of the
// main window's loop, each carrying its event by value. 1 when the
// notifications are registered, 0 when the backend offers none (the window
// still runs).
int RegisterDeviceNotifications(LinkInstance& link, SUI& sui,
                                std::shared_ptr<MainLoop> mainWindow);
void UnregisterDeviceNotifications(LinkInstance& link);

}  // namespace zenlo
