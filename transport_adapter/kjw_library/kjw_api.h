/* The support-tool transport library "Kjw.dll" (here the file libKjw.so in
 * the program folder) as the adapter binds it: plain C entry points, looked
 * up by name at every use. 0 is success; any other result is the library's
 * own failure code.
 *
 * Forms of the objects exchanged:
 * - An interface name goes in as a NUL-terminated text that the callee only
 *   reads during the call.
 * - A text coming back (IP address, product string) goes in as the address
 *   of a text pointer, preset by the caller to its own text. The callee may
 *   point it at text of its own, which stays valid until the next call into
 *   the library; the caller copies it at once.
 * - The device-id list is a growable array object that the library fills.
 *   Its storage comes from the C allocator (malloc/realloc), so that whoever
 *   holds the list last can release it with free().
 */
#ifndef CORVEL_KJW_API_H
#define CORVEL_KJW_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KjwIdList {
  const void* typeTable; /* reserved, 0 */
  uint16_t* ids;         /* C-allocator storage, or 0 when empty */
  int32_t count;
  int32_t capacity;
  int32_t growBy;
} KjwIdList;

/* Transfer kinds. */
enum { KJW_TRANSFER_BULK = 2, KJW_TRANSFER_CONTROL = 4 };

typedef int32_t (*KjwInitializeExFn)(int32_t, int32_t, int32_t);
typedef int32_t (*KjwUninitializeFn)(void);
typedef int32_t (*KjwRefreshConnectionsFn)(void);
typedef int32_t (*KjwGetDeviceListFn)(KjwIdList* list);
/* KJWGetInterfaceHandle and KJWFindInterfaceHandle. */
typedef int32_t (*KjwInterfaceHandleFn)(int32_t device, const char* interfaceName,
                                        intptr_t* handle);
typedef int32_t (*KjwGetNumberofEndpointsFn)(int32_t device, const char* interfaceName,
                                             int32_t* count);
/* length: bytes to write in, bytes written out. */
typedef int32_t (*KjwWriteDataFn)(int32_t device, intptr_t handle, int32_t kind,
                                  const uint8_t* bytes, int32_t* length, int32_t timeoutMs);
/* length: capacity of the buffer in, bytes received out. */
typedef int32_t (*KjwReadDataFn)(int32_t device, intptr_t handle, int32_t kind, uint8_t* buffer,
                                 int32_t* length, int32_t timeoutMs);
typedef int32_t (*KjwGetBLANDeviceIPAddressFn)(int32_t device, const char** ipText);
typedef int32_t (*KjwGetBLANDevicePortNumberFn)(int32_t device, const char* interfaceName,
                                                int32_t* port);
typedef int32_t (*KjwGetProductStringDescriptorFn)(int32_t device, const char** productText);

#ifdef __cplusplus
}
#endif

#endif
