// Entry points of the parts of the link that arrive with later work: the
// hidden windows with the tray icon and device notifications, the datalogger
// with its relay server, the USB LAN connections, the RF phone tray and the
// TI ETM wrapper. The start and stop call them at the places where the
// running link needs them; until each part lands its functions do nothing
// and report success, so a start brings up the device layer and the
// test-command path alone.
#pragma once

#include <cstdint>

namespace zenlo {

class LinkInstance;

// Private messages to the main window.
inline constexpr uint32_t LINKMSG_ACTIVITY = 0x8001;
inline constexpr uint32_t LINKMSG_TRAY_ACTIVITY = 0x8002;
inline constexpr uint32_t LINKMSG_LAN_CONNECTED = 0x8004;

// Hidden windows (windows/hidden_windows.cpp): start both window threads (0, 272 main, 298
// device), end them, post to the main window.
int32_t StartWindowThreads(LinkInstance& link);
void StopWindowThreads(LinkInstance& link);
void PostToMainWindow(LinkInstance& link, uint32_t message);

// Datalogger and relay server (datalog/datalogger.cpp).
int32_t StartDataLoggerThread(LinkInstance& link);   // 0 or 261
int32_t StartRelayServerThread(LinkInstance& link);  // 0 or 292
void ReleaseRelayServer(LinkInstance& link);         // ends a wait for a client
void SetDataLogInterfaces(LinkInstance& link, int present);
void NewDatalogFileName(LinkInstance& link, int rotate);
// Holds the datalog reads while a datalog interface leaves.
void PauseDatalogger(LinkInstance& link);

// USB LAN connections (usb_lan/usb_lan.cpp): 0, 260 or 290.
int32_t ConnectBlan(LinkInstance& link, int plainTcp);

// RF phone tray (rf_tray/rf_tray.cpp).
int32_t SendRfTrayCmd(LinkInstance& link, const uint8_t* bytes, int32_t count, int32_t seqId);
int32_t PollForRfTray(LinkInstance& link, char* data, int32_t budgetMs);
// The 16-byte tray reply area.
void CopyTrayReply(LinkInstance& link, uint8_t* into16);

// TI ETM wrapper (ti_etm/ti_etm.cpp).
void UnloadTiWrapper(LinkInstance& link);

}  // namespace zenlo
