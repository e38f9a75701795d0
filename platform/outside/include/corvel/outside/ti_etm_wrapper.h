/* The outside TI ETM wrapper "TiEtmWrapper.dll" (the file
 * libTiEtmWrapper.so in the program folder, unless the link library's
 * setting names another), as the link library loads it at run time and
 * binds its five entries by name. All entries use the C calling convention.
 *
 * Call order: initForTPA, openPort, then any number of execEtmCmd, then
 * closePort and closeForTPA. The wrapper is single-threaded: its caller
 * runs one call at a time. */
#ifndef CORVEL_OUTSIDE_TI_ETM_WRAPPER_H
#define CORVEL_OUTSIDE_TI_ETM_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The block handed to execEtmCmd, in this order. `readData` points to an
 * area of `readSize` bytes that the wrapper fills with its answer (NUL
 * terminated when it fits). `reserved` is always 0. */
typedef struct TiEtmParams {
  int32_t portHandle; /* the result of openPort */
  int32_t parameter1;
  int32_t parameter2;
  int32_t constant199; /* always 199 */
  int32_t reserved;    /* always 0 */
  int32_t zero;        /* always 0 */
  int32_t readSize;    /* 1024 */
  char* readData;
} TiEtmParams;

/* name is always "TI_ETM"; 0 or more: success. */
int32_t initForTPA(const char* name);
/* 0 or more: the port handle; below 0: the port cannot be opened. */
int32_t openPort(int32_t port, int32_t baudRate, int32_t timeOut);
void closePort(int32_t portHandle);
/* 0: the command ran and its answer is in params->readData. */
int32_t execEtmCmd(const char* command, TiEtmParams* params);
void closeForTPA(void);

typedef int32_t (*TiInitForTpaFn)(const char*);
typedef int32_t (*TiOpenPortFn)(int32_t, int32_t, int32_t);
typedef void (*TiClosePortFn)(int32_t);
typedef int32_t (*TiExecEtmCmdFn)(const char*, TiEtmParams*);
typedef void (*TiCloseForTpaFn)(void);

#ifdef __cplusplus
}
#endif

#endif
