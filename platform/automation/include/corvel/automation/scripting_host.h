/*
 * Scripting-host interface: a plain C ABI over the automation layer, so that
 * any language with a foreign-function interface (Python's ctypes, for one)
 * can create the command library's classes by ProgID and call their members
 * by name. Exported by libCorvelAutomation.so.
 *
 * Conventions
 *  - Functions that can fail return 0 or the automation error number (the
 *    same numbers a late-bound caller sees, e.g. 429 for an unregistered
 *    ProgID, 438 for an unknown member, 13 for a type mismatch, 450 for a
 *    wrong argument count). AutoLastError() then gives the description; it
 *    is kept per thread until the next failing call on that thread.
 *  - Objects and variants are opaque handles owned by the caller: release
 *    objects with AutoRelease and variants with AutoVariantFree.
 *  - Variant type codes: 0 empty, 2 16-bit integer, 3 32-bit integer,
 *    4 single, 5 double, 8 text, 9 object, 10 missing (an optional argument
 *    left out), 11 boolean (-1 True, 0 False).
 *  - Texts are NUL-terminated; the library copies what it is given.
 *  - No C++ exception crosses this interface.
 *
 * Example (error handling left out):
 *
 *   AutoObject* comm;
 *   AutoCreateObject("Talvix.CommZ3R", &comm);
 *   AutoVariant* args[6];                     // Cmd, HexIn, HexOut,
 *   for (int i = 0; i < 6; ++i) args[i] = AutoVariantNew();  // FullSendData,
 *   AutoVariantSetText(args[0], "RDELEM");    // FullReturnData, WritePort
 *   AutoVariantSetText(args[1], "0032000100000001");
 *   AutoVariantSetInt(args[5], 11, 0);        // WritePort False: build only
 *   int32_t byRef[6] = {0, 0, 1, 1, 1, 0};
 *   AutoVariant* result = AutoVariantNew();
 *   AutoInvoke(comm, "TESTCMD", 6, args, byRef, result);
 *   printf("%d %s\n", AutoVariantInt(result), AutoVariantText(args[3]));
 */
#ifndef CORVEL_AUTOMATION_SCRIPTING_HOST_H
#define CORVEL_AUTOMATION_SCRIPTING_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AutoObject AutoObject;
typedef struct AutoVariant AutoVariant;

/* Creates a new object of a registered class; *out receives it (NULL on failure). */
int32_t AutoCreateObject(const char* progId, AutoObject** out);

/*
 * Calls the member `member` (any case) with argc arguments. argv[i] may be
 * NULL for an optional argument left out. When byRef is not NULL and
 * byRef[i] is non-zero, the value the member leaves in argument i is written
 * back into argv[i]. `result` (may be NULL) receives the member's result.
 */
int32_t AutoInvoke(AutoObject* object, const char* member, int32_t argc, AutoVariant** argv,
                   const int32_t* byRef, AutoVariant* result);

/* Description of the last failure on this thread ("" when none). */
const char* AutoLastError(void);

/* Releases the caller's reference to an object (NULL is ignored). */
void AutoRelease(AutoObject* object);

/* A new empty variant, and its release (NULL is ignored). */
AutoVariant* AutoVariantNew(void);
void AutoVariantFree(AutoVariant* v);

/* Setters; they return 0, or 5 for a NULL variant or an unsupported vt. */
int32_t AutoVariantSetText(AutoVariant* v, const char* text);
int32_t AutoVariantSetInt(AutoVariant* v, int32_t vt, int32_t value);   /* vt 2, 3 or 11 */
int32_t AutoVariantSetReal(AutoVariant* v, int32_t vt, double value);   /* vt 4 or 5 */
int32_t AutoVariantSetEmpty(AutoVariant* v);

/* The type code of the value (0 for NULL). */
int32_t AutoVariantType(const AutoVariant* v);

/*
 * The value as text, converted as the automation language converts it
 * (True/False for booleans, "" for empty). The pointer stays valid until the
 * variant is changed or freed. NULL when v is NULL or the value cannot be
 * shown as text (an object); AutoLastError tells why.
 */
const char* AutoVariantText(AutoVariant* v);

/*
 * The value as a 32-bit integer, rounded half to even. 0 when the value
 * cannot be converted (AutoLastError tells why).
 */
int32_t AutoVariantInt(const AutoVariant* v);

/* The object held by an object variant, as a new reference (NULL otherwise). */
AutoObject* AutoVariantObject(const AutoVariant* v);

#ifdef __cplusplus
}
#endif

#endif
