// The link library's result codes and their texts. Every export and every
// device-layer routine returns 0 for success or one of these codes; a failed
// wait would travel as (system error << 16) | 33, which has no record.
#pragma once

#include <cstdint>
#include <span>

namespace zenlo {

struct LinkErrorRecord {
  int32_t code;
  const char* text;
};

// The 104 records in code order: 0-53 at index c, 257-306 at index c - 203.
// The texts of 17 and 306 carry settings (the vendor id, the support
// contact) and are composed once, on first use.
std::span<const LinkErrorRecord> LinkErrorTable();

// The text for any code: an unlisted device-layer code (below 0, 53-256)
// gives the text of 53, a code from 306 on the text of 306. `known` tells
// whether the code has a record of its own (0-52, 257-305).
const char* LinkErrorText(int32_t code, bool* known = nullptr);

// Result codes used by name in the library.
namespace rc {
inline constexpr int32_t Ok = 0;
inline constexpr int32_t CtlResultFailed = 1;
inline constexpr int32_t BulkReadFailed = 2;
inline constexpr int32_t CtlSendFailed = 3;
inline constexpr int32_t BulkSendFailed = 4;
inline constexpr int32_t EventMissing = 5;
inline constexpr int32_t BulkStartFailed = 8;
inline constexpr int32_t InvalidHandle = 9;
inline constexpr int32_t CtlSendStartFailed = 10;
inline constexpr int32_t CtlStartFailed = 11;
inline constexpr int32_t BulkSendTimeout = 12;
inline constexpr int32_t CtlTimeout = 13;
inline constexpr int32_t BulkReadTimeout = 14;
inline constexpr int32_t NoVendorId = 17;
inline constexpr int32_t DetailUnreadable = 18;
inline constexpr int32_t OpenFailed = 20;
inline constexpr int32_t MissingArgument = 24;
inline constexpr int32_t NoMoreDevices = 26;
inline constexpr int32_t NoRecord = 28;
inline constexpr int32_t TypeOutOfRange = 29;
inline constexpr int32_t IrrelevantEvent = 32;
inline constexpr int32_t NoSocket = 34;
inline constexpr int32_t BadStreamKind = 35;
inline constexpr int32_t SocketReceiveFailed = 36;
inline constexpr int32_t SocketSendFailed = 37;
inline constexpr int32_t BadDeviceIndex = 39;
inline constexpr int32_t ModemHandleInvalid = 40;
inline constexpr int32_t ModemReadFailed = 41;
inline constexpr int32_t ModemWriteFailed = 42;
inline constexpr int32_t ModemReplyIncomplete = 47;
inline constexpr int32_t TrayPollTimeout = 48;
inline constexpr int32_t TrayNotFound = 50;
inline constexpr int32_t SocketReplyTooLong = 52;
inline constexpr int32_t NotStarted = 257;
inline constexpr int32_t NoDeviceLayer = 258;
inline constexpr int32_t NoMemory = 259;
inline constexpr int32_t NullPointer = 260;
inline constexpr int32_t DataLoggerThreadFailed = 261;
inline constexpr int32_t BadModemSlot = 263;
inline constexpr int32_t NullSendData = 264;
inline constexpr int32_t BadSendSize = 265;
inline constexpr int32_t NullReceiveBuffer = 266;
inline constexpr int32_t NoTestInterface = 267;
inline constexpr int32_t ConversionFailed = 268;
inline constexpr int32_t DatalogModeInvalid = 269;
inline constexpr int32_t DatalogDisabled = 270;
inline constexpr int32_t NoDevices = 271;
inline constexpr int32_t MainThreadFailed = 272;
inline constexpr int32_t BadDatalogFile = 275;
inline constexpr int32_t PollTimeout = 277;
inline constexpr int32_t NullMessageCount = 282;
inline constexpr int32_t IncompleteBulkReply = 283;
inline constexpr int32_t ReplyTooLarge = 288;
inline constexpr int32_t BadDataProtocol = 289;
inline constexpr int32_t LanThreadFailed = 290;
inline constexpr int32_t RelayThreadFailed = 292;
inline constexpr int32_t BadFlashProgram = 294;
inline constexpr int32_t BadFlashFile = 295;
inline constexpr int32_t FlashRegistryFailed = 296;
inline constexpr int32_t FlashStartFailed = 297;
inline constexpr int32_t DeviceThreadFailed = 298;
inline constexpr int32_t NoBinTransport = 305;
}  // namespace rc

}  // namespace zenlo
