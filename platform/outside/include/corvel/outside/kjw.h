/* The support-tool transport library "Kjw.dll" (here the file libKjw.so in
 * the program folder): plain C entry points. The transport adapter binds
 * them by name at every use, typed from these declarations
 * (decltype(&KJWInitializeEx) and so on), and never links the library; the
 * stand-in in simulator/outside/kjw defines them. 0 is success; any other
 * result is the library's own failure code. The objects the entries exchange
 * are in corvel/outside/kjw_objects.h.
 */
#ifndef CORVEL_OUTSIDE_KJW_H
#define CORVEL_OUTSIDE_KJW_H

#include <stdint.h>

#include "corvel/outside/kjw_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t KJWInitializeEx(int32_t, int32_t, int32_t);
int32_t KJWUninitialize(void);
int32_t KJWRefreshConnections(void);
int32_t KJWGetDeviceList(KjwIdList* list);
/* KJWGetInterfaceHandle and KJWFindInterfaceHandle take the same arguments. */
int32_t KJWGetInterfaceHandle(int32_t device, const char* interfaceName, intptr_t* handle);
int32_t KJWFindInterfaceHandle(int32_t device, const char* interfaceName, intptr_t* handle);
int32_t KJWGetNumberofEndpoints(int32_t device, const char* interfaceName, int32_t* count);
/* length: bytes to write in, bytes written out. */
int32_t KJWWriteData(int32_t device, intptr_t handle, int32_t kind, const uint8_t* bytes,
                     int32_t* length, int32_t timeoutMs);
/* length: capacity of the buffer in, bytes received out. */
int32_t KJWReadData(int32_t device, intptr_t handle, int32_t kind, uint8_t* buffer, int32_t* length,
                    int32_t timeoutMs);
int32_t KJWGetBLANDeviceIPAddress(int32_t device, const char** ipText);
int32_t KJWGetBLANDevicePortNumber(int32_t device, const char* interfaceName, int32_t* port);
int32_t KJWGetProductStringDescriptor(int32_t device, const char** productText);

#ifdef __cplusplus
}
#endif

#endif
