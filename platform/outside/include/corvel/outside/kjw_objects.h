/* The objects that the entries of the support-tool transport library
 * (corvel/outside/kjw.h) exchange, on their own: the transport adapter's
 * exports (kjw_interface.h) share three entry names with the library and
 * take other arguments, so a file that defines those exports sees these
 * objects but not the library's entries.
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
#ifndef CORVEL_OUTSIDE_KJW_OBJECTS_H
#define CORVEL_OUTSIDE_KJW_OBJECTS_H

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

#ifdef __cplusplus
}
#endif

#endif
