// The messages of the two hidden windows, as typed values: what each
// window's loop carries, the menu commands of the tray icon, the names of
// the library's registered (broadcast) messages, and the device-interface
// classes whose arrivals and removals the main window follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "corvel/devices/backend.h"
#include "corvel/messages/message_loop.h"
#include "device/suid.h"
#include "instance/link_parts.h"

namespace zenlo {

// The main window's messages: its tray timer's tick, a tray menu pick, a
// device arrival or removal as the backend reported it, a right click on
// the tray icon, and the notices of the exports and the USB LAN thread.
struct MenuCommand {
  int command = 0;
};
struct DeviceChanged {
  corvel::devices::DeviceEvent event;
};
struct TrayRightClick {};
using MainMessage =
    std::variant<corvel::messages::TimerTick, MenuCommand, DeviceChanged, TrayRightClick, Notice>;

// The device window's messages: its retry timer's tick, the work an
// arrival or removal calls for, and the removal of the modems. Each
// arrival and removal carries its SUID record by value and the turn (0-31)
// of the record.
enum class RecordWork { ModemArrival, DiskArrival, DeviceArrival, DeviceRemoval, MtpArrival };
struct DeviceRecord {
  RecordWork work = RecordWork::DeviceArrival;
  uint32_t turn = 0;
  // The switch a modem (1) or mass-storage (4) arrival asks for; 1 for an
  // MTP arrival, else 0.
  int32_t switchType = 0;
  // The work that needs the record is skipped when it is missing.
  std::optional<SUID> record;
};
struct ModemsRemoved {};
using DeviceMessage = std::variant<corvel::messages::TimerTick, DeviceRecord, ModemsRemoved>;

using MainLoop = corvel::messages::MessageLoop<MainMessage>;
using DeviceLoop = corvel::messages::MessageLoop<DeviceMessage>;

// Timers: the main window's tray timer and the device window's retry timer.
inline constexpr uint32_t kTrayTimer = 1;
inline constexpr uint32_t kRetryTimer = 2;

// Tray menu commands.
inline constexpr int kCmdDefault = 40003;
inline constexpr int kCmdAbout = 40004;
inline constexpr int kCmdDocumentation = 40006;
inline constexpr int kCmdCommLogEnable = 40009;
inline constexpr int kCmdCommLogDisable = 40010;
inline constexpr int kCmdDisableLogging = 40017;
inline constexpr int kCmdMcuDataOnly = 40020;
inline constexpr int kCmdMcuAndDsp = 40023;
inline constexpr int kCmdDspDataOnly = 40025;
inline constexpr int kCmdContinuousFile = 40026;
inline constexpr int kCmdSocketRelay = 40027;
inline constexpr int kCmdFileOnRequest = 40028;

// Registered messages, posted to every listener with wParam and lParam 0
// unless noted.
inline constexpr const char* WM_ZENLO_MSDDEVICE_ARRIVAL = "WM_ZENLO_MSDDEVICE_ARRIVAL";
inline constexpr const char* WM_ZENLO_MTPDEVICE_ARRIVAL = "WM_ZENLO_MTPDEVICE_ARRIVAL";
inline constexpr const char* WM_ZENLO_BLAN_DEVICE_CONNECT = "WM_ZENLO_BLAN_DEVICE_CONNECT";
inline constexpr const char* WM_ZENLO_DEVICE_REMOVAL = "WM_ZENLO_DEVICE_REMOVAL";
inline constexpr const char* WM_ZENLO_TEST_CMD_READY = "WM_ZENLO_TEST_CMD_READY";
inline constexpr const char* WM_ZENLO_FLASH_CMD_READY = "WM_ZENLO_FLASH_CMD_READY";
inline constexpr const char* WM_ZENLO_MODEM_CMD_READY = "WM_ZENLO_MODEM_CMD_READY";
// wParam the count, lParam the slot type (8 or 15), or both 0.
inline constexpr const char* WM_ZENLO_DEVICE_COUNT = "WM_ZENLO_DEVICE_COUNT";
// wParam the count of test-command interfaces, lParam 8.
inline constexpr const char* WM_ZENLO_GET_DEVICE_COUNT = "WM_ZENLO_GET_DEVICE_COUNT";

// Device-interface classes of the notifications, in registration order.
// Only the first four and the last are handled; the others are received
// and ignored.
inline constexpr std::string_view kMtpClass = "{f33fdc04-d1ac-4e8e-9a30-19bbd4b108ae}";
inline constexpr std::string_view kNotificationClasses[9] = {
    corvel::devices::classes::Phone,
    corvel::devices::classes::Modem,
    corvel::devices::classes::Network,
    corvel::devices::classes::Disk,
    "{0ac4e3e4-7555-4acd-bda0-ad5d4dbbeb88}",
    "{f0f93469-a69a-490e-a830-4abaecea1af6}",
    "{377a488a-350b-4f24-997d-a97b798f93fa}",
    "{633df81d-808e-45db-9d06-a9f4ddeb9a4e}",
    kMtpClass,
};

// Whether two class ids are the same 16 bytes: equal text apart from the
// case of the hex digits and the braces around it.
bool SameGuid(std::string_view a, std::string_view b);

// Posts a registered message by name to every listener; a listener that
// fails does not stop the caller.
void BroadcastRegistered(const char* name, uintptr_t wParam = 0, intptr_t lParam = 0);

}  // namespace zenlo
