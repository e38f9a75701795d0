/* The transport adapter's exports (libKJWInterface.so). Set-up calls answer
 * 1 for success, transfers and queries 0; failures are negative codes. Text
 * comes back appended behind the NUL-terminated text already in the
 * caller's buffer. */
#ifndef CORVEL_KJW_INTERFACE_H
#define CORVEL_KJW_INTERFACE_H

#include <stdint.h>

#ifndef KJW_EXPORT
#define KJW_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* mode 1 test-command interface, 2 modem (communication interface), 3 network
 * over USB. */
KJW_EXPORT int32_t KJWInitialize(int32_t mode);
KJW_EXPORT int32_t KJWShutdown(void);
KJW_EXPORT int32_t KJWGetInterfaceHandle(void);
/* hex: two characters per byte; the low 16 bits of count give the bytes. */
KJW_EXPORT int32_t KJWWriteData(const char* hex, int32_t count);
/* capacity: characters the buffer holds, its terminating NUL included.
 * readType 1 takes a reply to a test command, 2 anything else (and the
 * reply to an AT command, gathered until "OK"). */
KJW_EXPORT int32_t KJWReadData(char* out, int32_t capacity, int32_t seconds, int32_t readType);
KJW_EXPORT int32_t KJWSetupModem(void);
/* At most 15 characters go to ip and 11 to port ("N/A" on failure). */
KJW_EXPORT int32_t KJWGetIPandPort(char* ip, char* port);
/* At most 99 characters. */
KJW_EXPORT int32_t KJWGetDeviceDescriptor(char* out);

#ifdef __cplusplus
}
#endif

#endif
