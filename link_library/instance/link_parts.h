// Entry points of the parts of a running link that the start, the stop and
// the exports call: the hidden windows with the tray icon and device
// notifications, the datalogger with its relay server, the USB LAN
// connections, the RF phone tray and the TI ETM wrapper.
#pragma once

#include <cstdint>
#include <memory>

namespace zenlo {

class LinkInstance;
struct DatalogState;

// What the exports and the USB LAN thread tell the main window: test-command
// activity, RF tray activity, a USB LAN phone connected, the test-command
// log failing or written again.
enum class Notice { Activity, TrayActivity, LanConnected, TcLogChanged };

// Hidden windows (windows/hidden_windows.cpp): start both window threads (0, 272 main, 298
// device), end them, post a notice to the main window (nothing when its
// window does not run).
int32_t StartWindowThreads(LinkInstance& link);
void StopWindowThreads(LinkInstance& link);
void PostToMainWindow(LinkInstance& link, Notice notice);

// Datalogger and relay server (datalog/datalogger.cpp, datalog/relay_server.cpp).
int32_t StartDataLoggerThread(LinkInstance& link);   // 0 or 261
int32_t StartRelayServerThread(LinkInstance& link);  // 0 or 292
void ReleaseRelayServer(LinkInstance& link);         // ends a wait for a client
void SetDataLogInterfaces(LinkInstance& link, int present);
void NewDatalogFileName(LinkInstance& link, int rotate);
// Holds the datalog reads while a datalog interface leaves.
void PauseDatalogger(LinkInstance& link);
// The datalog state a link instance is made with.
std::shared_ptr<DatalogState> MakeDatalogState();

// USB LAN connections (usb_lan/usb_lan.cpp): 0, 260 or 290; the end of
// the connection thread, waited for (harmless when none runs).
int32_t ConnectBlan(LinkInstance& link, int plainTcp);
void StopLanThread(LinkInstance& link);

// RF phone tray (rf_tray/rf_tray.cpp): the poll and one command through the device layer.
int32_t SendRfTrayCmd(LinkInstance& link, const uint8_t* bytes, int32_t count, int32_t seqId);
int32_t PollForRfTray(LinkInstance& link, char* data, int32_t budgetMs);
// The 16-byte tray reply area.
void CopyTrayReply(LinkInstance& link, uint8_t* into16);

// TI ETM wrapper (ti_etm/ti_etm.cpp): closes the port and unloads the wrapper.
void UnloadTiWrapper(LinkInstance& link);

}  // namespace zenlo
