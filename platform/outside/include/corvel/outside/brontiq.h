/* The outside USB sequencer "brontiq.dll" (the file libBrontiq.so in the
 * program folder), as the command library binds it by name. Texts are
 * NUL-terminated; buffers belong to the caller. Results are the sequencer's
 * own codes: 0 success for most calls, 2 for a started USBInitialize. */
#ifndef CORVEL_OUTSIDE_BRONTIQ_H
#define CORVEL_OUTSIDE_BRONTIQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* device 0 the test-command interface, 1 the modem, 5-99 a numbered
 * device; anyWindow 1 accepts a phone in any state. */
int32_t USBInitialize(int32_t device, int32_t anyWindow);
/* ip: in, the address to reach (may be rewritten with the one used; the
 * buffer holds 256 characters); lan 1 a USB LAN phone, 0 network over USB. */
int32_t USBInitializeSockets(char* ip, int32_t port, int32_t lan, int32_t anyWindow);
int32_t USBGetInterfaceHandle(void);
/* hex: two characters per byte. */
int32_t USBWriteData(const char* hex);
/* Reads until `terminator` (hex text) or the time-out; size is the buffer's
 * capacity in characters. */
int32_t USBReadData(char* buffer, int32_t size, int32_t timeoutSeconds, const char* terminator);
int32_t USBClearInputBuffer(void);
/* Buffers of at least 50 characters each. */
int32_t GetIPandPort(char* ip, char* port);
int32_t USBShutdown(void);
int32_t USBFlashFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif
