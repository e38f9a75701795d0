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

namespace zenlo {

class LinkInstance;

// Thread bodies: each makes its window, runs its loop until the stop and
// destroys the window; MainThreadAlive / DeviceThreadAlive are set while
// they run.
void MainWindowThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                      std::shared_ptr<corvel::messages::MessageLoop> self,
                      std::shared_ptr<corvel::messages::MessageLoop> deviceWindow);
void DeviceWindowThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                        std::shared_ptr<corvel::messages::MessageLoop> self);

// The backend's arrivals and removals become device-change messages of the
// main window's loop, each carrying its event by value. 1 when the
// notifications are registered, 0 when the backend offers none (the window
// still runs).
int RegisterDeviceNotifications(LinkInstance& link, SUI& sui,
                                std::shared_ptr<corvel::messages::MessageLoop> mainWindow);
void UnregisterDeviceNotifications(LinkInstance& link);

}  // namespace zenlo
