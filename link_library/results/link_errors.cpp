/*
 * Maps result codes to texts. gTable holds 104 records: codes 0-53 sit at their own index and
 * codes 257-306 at code minus 203. Two texts, 17 and 306, depend on settings. Compose builds them
 * once, under call_once, into file-level strings and points their records at those strings.
 * LinkErrorTable runs Compose before handing out the table. LinkErrorText goes through
 * LinkErrorTable, so every lookup sees the composed texts, never the null placeholders.
 */
#include "results/link_errors.h"

#include <array>
#include <mutex>
#include <string>

#include "config/link_settings.h"

namespace zenlo {

namespace {

// clang-format off
std::array<LinkErrorRecord, 104> gTable = {{
    {0, "No error. USB Communication/Enumeration successful."},
    {1, "Timeout occurred while waiting for USB Rx control response: SUI::ReadCtlData()->GetOverlappedResult() = 0"},
    {2, "Timeout occurred while waiting for USB Rx bulk response: SUI::SUIReadBulk()->GetOverlappedResult() = 0"},
    {3, "Timeout occurred while waiting for USB Tx control response: SUI::SUISendCtrl()->GetOverlappedResult() = 0"},
    {4, "Timeout occurred while waiting for USB Tx bulk response: SUI::SUISendBulk()->GetOverlappedResult() = 0"},
    {5, "CreateEvent() for USB device overlapped I/O handle."},
    {6, "CreateFile() call failed to return a valid USB device handle."},
    {7, "Timeout occurred waiting for response from USB device during USB config change."},
    {8, "DeviceIoControl() result falied during USB device I/O."},
    {9, "Invalid handle value passed to USB communication function."},
    {10, "Attempt to send USB Tx control packet failed: SUI::SUISendCtrl()->DeviceIoControl() != ERROR_IO_PENDING"},
    {11, "Attempt to read USB Rx packet control failed: SUI::SUICtlRecv()->DeviceIoControl() != ERROR_IO_PENDING"},
    {12, "Event timeout occurred while waiting for USB Tx response: SUI::SUISendBulk()->WaitForSingleObject() = WAIT_TIMEOUT"},
    {13, "Event timeout occurred while waiting for USB Rx response: SUI::ReadCtlData()->WaitForSingleObject() = WAIT_TIMEOUT"},
    {14, "Event timeout occurred while waiting for USB Rx response: SUI::SUIRecvBulk()->WaitForSingleObject() = WAIT_TIMEOUT"},
    {15, "SUI USB Device IDs empty."},
    {16, "USB Modem installed, no test command interface or datalog interface provided."},
    {17, nullptr},  // composed with a setting
    {18, "USB device enumeration failed: SUI::GetSuids()->SetupDiGetDeviceInterfaceDetail() = 0"},
    {19, "Write USB device interface to switch USB configuration failed: SUI::SwitchDevCfg()->WriteFile() = 0"},
    {20, "Attempt to create USB device file handle failed: SUI::SwitchDevCfg()->CreateFile() = INVALID_HANDLE_VALUE"},
    {21, "Attempt to reset USB bulk transfer overlapped I/O event failed: SUI::GetSuids()->ResetEvent() = 0"},
    {22, "USB enumeration failed, no Z3R class devices available: SUI::GetSuids()->SetupDiGetClassDevs() = INVALID_HANDLE_VALUE"},
    {23, "USB enumeration failed, could not allocate memory for dev information: SUI::GetSuids()->pTmpPtr new BYTE[] returned NULL"},
    {24, "USB Rx control packet failed, Rx buffer is NULL: SUI::ReadCtlData()->pBufIn | pBufOut = NULL"},
    {25, "Invalid configuration requested for USB device (use device configs 0 - 15): SUI::SwitchDevCfg()"},
    {26, "No more USB devices could be enumerated."},
    {27, "Could not create USB device handle: SUI::SwitchDevCfg()->CreateFile() = ERROR_SHARING_VIOLATION"},
    {28, "Invalid pointer for internal SUID data structure: SUI::GetSuids()->PSUID = NULL"},
    {29, "Invalid DeviceID index requested for USB device."},
    {30, "Could not aqcuire USB device descriptor info: SUI::GetSuids()->DeviceIoControl(INTFC_DESCR) = 0"},
    {31, "MCCI USB Device Found. Returning without sending AT+MODE=8 command"},
    {32, "Invalid path found during compare for removal or arrival of device."},
    {33, "An undefined Windows error occured in low level during WaitForSingleObject()."},
    {34, "An invalid Socket reference ID was used to communicate with USB Networking device."},
    {35, "An invalid Socket device was requested in SUISendSock or SUIRecvSock functions."},
    {36, "The USB Networking device failed to return a response after sending the command."},
    {37, "Zenlo failed to send a command to the USB Networking device Socket timeout or WSA error occured."},
    {38, "Zenlo could not switch the Mass Storage Device to USB CFG8."},
    {39, "The device index requested to send or recv a test command is invalid."},
    {40, "An invalid handle was returned for the specified device ID for USB modem interface."},
    {41, "ReadFile failed to read the USB modem data returned."},
    {42, "WriteFile failed to write the USB modem data to the device."},
    {43, "USB Modem Interface not found."},
    {44, "Could not read device product descriptor."},
    {45, "Could not read device interface descriptor."},
    {46, "Could not read device configuration descriptor."},
    {47, "Timeout occured while attempting to read data from the USB modem device."},
    {48, "Timeout occured while polling for Quorvane USB RF Tray device."},
    {49, "WriteFile failed to write the USB Phone RF Tray device."},
    {50, "Failed to send the Quorvane USB RF Phone Tray command, Zenlo failed to locate device."},
    {51, "Failed to open a handle to the Quorvane USB RF Phone Tray, command could not be sent to the device."},
    {52, "Rx response data exceeded maximum limit of 1048576 bytes for buffer. The remaining data may exist but the test command header has been consumed."},
    {53, "An undefined SUI-class error code was requested."},
    {257, "Zenlo instance unintialized. Call ZenloStart() with desired configuration."},
    {258, "Invalid pointer to SUI object for USB device interface."},
    {259, "Internal memory allocation failed."},
    {260, "Attempt to pass NULL pointer in Zenlo.dll call."},
    {261, "USB Datalogging thread spawning failed."},
    {262, "Invalid handle passed to USB data log thread. Call ZenloStop() and ZenloStart() again."},
    {263, "Invalid handle passed to USB TCI function. Call ZenloStop() and ZenloStart() again."},
    {264, "Invalid send data pointer passed to ZenloSendRecvTestCmd()."},
    {265, "Invalid send data size passed to ZenloSendRecvTestCmd()."},
    {266, "Invalid recieve data buffer passed to ZenloSendRecvTestCmd()."},
    {267, "Failed attempt to send test command, Test Command Interface is not present."},
    {268, "Failed conversion of test command data due to memory allocation failure."},
    {269, "Current USB datalog mode invalid or disabled. Call ZenloStop and ZenloStart with desired logger configuration."},
    {270, "Attempt to singal USB datalog file write while logging is disabled."},
    {271, "Attempt to get device list failed, no devices available and connection is pending."},
    {272, "USB device / system tray icon thread spawning failed."},
    {273, "System tray icon failed to allocate memory for icon resource."},
    {274, "System tray icon failed to deallocate memory for icon resource."},
    {275, "Invalid file path string pointer passed to ZenloSigExcepSetFile()."},
    {276, "Process is running which causes enumeration or flashing conflicts with Zenlo.dll."},
    {277, "Polling timeout occurred during request for state in ZenloPollState()."},
    {278, "Client Socket creation failed for TCP/IP connection with USB device."},
    {279, "Tx write failed to send test command over TCP/IP to USB device."},
    {280, "Rx failed to receive test command response over TCP/IP from USB device."},
    {281, "Invalid USB transport (not control or bulk) detected for device."},
    {282, "Message count parameter NULL in ZenloRecvTestCmd() function."},
    {283, "Incomplete bulk test command response found."},
    {284, "Test command log file creation or modification failed. Please check folder and / or permissions."},
    {285, "Flash data retreival buffer is NULL."},
    {286, "Flash device interface is missing. Could not return flash/bootloader information."},
    {287, "The returned data length in the flash information exceeded the required buffer length."},
    {288, "Rx response was larger than 4K buffer allows."},
    {289, "Invalid SUID data protocol type was requested (not SUID_DATA_CTRL, SUID_DATA_BULK, or SUID_DATA_SOCK)."},
    {290, "USB Networking Socket connection thread failed to spawn."},
    {291, "USB Networking Socket info array memory is NULL (No Socket types have been defined)."},
    {292, "The datalogger relay server thread failed to spawn."},
    {293, "A timeout occured during switching the device from USB modem to USB CFG 8. The device did not respond to the AT+MODE=8 command."},
    {294, "An invalid Kivrum.exe file path pointer string was passed to start flashing. Flash device(s) failed."},
    {295, "An invalid flash file path pointer string was passed to start flashing. Flash device(s) failed."},
    {296, "Failed to write the Kivrum exeuction options registry entry."},
    {297, "Could not start the Kivrum.exe process, CreateProcess failed."},
    {298, "Could not spawn device management thread. Zenlo cannot handle device arrival/removal notifications."},
    {299, "Failed to load the Texas Instruments communications wrapper DLL."},
    {300, "Failed to retrieve valid function address for Text Instruments communications wrapper DLL."},
    {301, "Failed to initialize the Texas Instruments communication wrapper."},
    {302, "Failed to open the COM port requested."},
    {303, "The command to the TI device failed. Sending command did not return 0."},
    {304, "The TI DLL communication interface was not initialized. Please send INIT_ETM before sending commands."},
    {305, "The specified device ID for the Zenlo binary transfer function has an invalid transport (the device does not exist)."},
    {306, nullptr},  // composed with a setting
}};
// clang-format on

std::once_flag gComposed;
// These strings own the composed texts, and the table keeps only their c_str pointers. They must
// stay unchanged after Compose, or records 17 and 103 would point into freed buffers.
std::string gText17;
std::string gText306;

// call_once makes any concurrent first callers wait until one of them has finished composing.
// Every later call returns at once.
void Compose() {
  std::call_once(gComposed, [] {
    // Building either text allocates, so it can throw. Any throw moves both records to fixed texts
    // without the settings, so neither record is left null.
    try {
      gText17 = "Missing or invalid Quorvane (" + PhoneVendorId() +
                ") vendor ID found in device path on device arrival or removal event.";
      gText306 = "Undefined error occured. Please contact " + SupportContact() +
                 " with error number and Zenlo version.";
    } catch (...) {
      // Both strings are set here, even if gText17 was already composed before the throw, so the
      // pair always comes from the same branch.
      gText17 =
          "Missing or invalid Quorvane vendor ID found in device path on device arrival "
          "or removal event.";
      gText306 = "Undefined error occured.";
    }
    // Index 17 is code 17. Index 103 is code 306, because 306 - 203 = 103.
    gTable[17].text = gText17.c_str();
    gTable[103].text = gText306.c_str();
  });
}

}  // namespace

// The span covers the whole array, including the catch-all records 53 and 306 that LinkErrorText
// falls back on.
std::span<const LinkErrorRecord> LinkErrorTable() {
  Compose();
  return gTable;
}

// `known` may be null, in which case only the text is returned. The returned pointer stays valid
// for the life of the process, because the table and the composed strings are never freed or
// rewritten.
const char* LinkErrorText(int32_t code, bool* known) {
  const auto table = LinkErrorTable();
  size_t index;
  bool listed;
  // Codes 0-52 are their own index. Code 53 is left out of this branch: it falls to the last one
  // and reports known as false, because record 53 is itself the catch-all for undefined
  // device-layer codes.
  if (code >= 0 && code <= 52) {
    index = static_cast<size_t>(code);
    listed = true;
  } else if (code >= 257 && code <= 305) {
    // Here index = code - 203. For example, 257 maps to 54 and 305 maps to 102, the last record
    // before the catch-all.
    index = static_cast<size_t>(code - 203);
    listed = true;
  } else if (code >= 306) {
    index = 103;
    listed = false;
  } else {
    index = 53;
    listed = false;
  }
  if (known) *known = listed;
  return table[index].text;
}

}  // namespace zenlo
