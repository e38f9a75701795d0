// The RF phone trays: USB HID boxes (vendor 04d8, product 0032) found on the
// device seam's HID side, kept in the device layer's 16-slot tray table and
// sent one command at a time.
//
// Threads: the routines run on their caller's thread. The tray table is
// written under the device layer's TableLock; the tray area's lock
// (RfTrayArea) makes one poll or one command run at a time. A command works
// on a copy of its slot taken under TableLock, so a poll that rewrites the
// table meanwhile never changes the path under it.
//
// Time: the poll's budget and its pauses run on the clock in use
// (corvel/clock), never on process time.
//
// Results of PollRfTrays: 0 with the list text ("PHONE_TRAY_<n>=<slot>|"
// per tray, in the order found); 48 with "NO_DEVICES" when the budget ends
// without a tray; 20 a tray cannot be opened; 24 no list buffer, no HID
// side, or a tray without a readable report descriptor (the list is then
// not written; trays placed before stay in the table).
// Results of SendRfTray: 0 the reply is in the reply area; 1 no reply
// within 5 s or the read failed; 20 the reply handle cannot be opened; 24
// no bytes, no tray table or an empty slot; 49 a slot above 15 or the
// command not written; 51 the slot's device cannot be opened.
#pragma once

#include <chrono>
#include <cstdint>

namespace zenlo {

class SUI;

inline constexpr uint16_t kTrayVendorId = 0x04d8;
inline constexpr uint16_t kTrayProductId = 0x0032;
inline constexpr size_t kTrayListSize = 512;
inline constexpr int32_t kDefaultTrayBudgetMs = 1000;
inline constexpr std::chrono::milliseconds kTrayRescanPause{500};
inline constexpr std::chrono::milliseconds kTrayReplyWait{5000};

// `list` holds kTrayListSize bytes.
int32_t PollRfTrays(SUI& sui, char* list, int32_t budgetMs);
int32_t SendRfTray(SUI& sui, const uint8_t* bytes, int32_t count, uint32_t slot);
// The 16-byte reply area (zeros after a failed command).
void CopyRfTrayReply(SUI& sui, uint8_t* into16);

}  // namespace zenlo
