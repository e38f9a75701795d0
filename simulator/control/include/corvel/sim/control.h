/* Test-only control entries of the simulated phones and the outside
 * stand-ins. Tests and scripting hosts bind them by name from the library
 * named beside each group, so that they reach the instance the libraries
 * under test use. */
#ifndef CORVEL_SIM_CONTROL_H
#define CORVEL_SIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libCorvelSimDevices.so: the simulated USB phones of the link library's
 * backend. phone counts from 0. Results: 0 done; 1 nothing to do (already
 * present / absent); -1 no simulated backend, no such phone or a bad fault
 * text. */
#define CORVEL_SIM_DEVICES_LIBRARY "libCorvelSimDevices.so"
int CorvelSimPhoneCount(void);
/* Handles of the phones' interfaces open now, and requests waiting inside
 * the backend now; -1 with no simulated backend. */
int CorvelSimOpenHandles(void);
int CorvelSimOutstandingRequests(void);
int CorvelSimPhoneArrive(int phone);
int CorvelSimPhoneLeave(int phone);
/* A fault switch as phone-sim takes it ("no_answer", "delay=500", "remove",
 * "times=1", ...), or "clear" to switch all faults off. */
int CorvelSimPhoneFault(int phone, const char* fault);
/* The commands the phone has taken so far (test commands, diagnostic frames
 * and AT lines), counted when they arrive, before any late answer; -1 with
 * no simulated backend or no such phone. */
int CorvelSimPhoneCommands(int phone);
/* The simulated HID devices (RF trays) of the same backend, counted from 0
 * in the order of ZENLO_SIM_TRAYS; -1 also when it has no HID side. Faults:
 * "fail_open", "fail_write", "fail_read", "no_answer", "no_descriptor",
 * "clear". */
int CorvelSimTrayCount(void);
int CorvelSimTrayArrive(int tray);
int CorvelSimTrayLeave(int tray);
int CorvelSimTrayFault(int tray, const char* fault);

/* libKjw.so, the support-tool transport's stand-in. */
#define CORVEL_SIM_KJW_LIBRARY "libKjw.so"
/* Switches ("reset", "fail ENTRY CODE [TIMES]", ...); 0 understood, -1 not. */
int32_t KjwSimControl(const char* command);
/* The recorded calls, one per line, copied into `out` as far as `capacity`
 * (terminator included) allows; the length of the whole record, or -1. */
int32_t KjwSimCalls(char* out, int32_t capacity);

/* libBrontiq.so, the USB sequencer's stand-in: a phone fault switch as
 * above, or "clear"; 0 done, -1 refused. */
#define CORVEL_SIM_BRONTIQ_LIBRARY "libBrontiq.so"
int32_t BrontiqSimFault(const char* fault);

/* libTiEtmWrapper.so, the TI ETM wrapper's stand-in. Switches: "reset",
 * "fail initForTPA", "fail openPort", "fail execEtmCmd", "answer TEXT"
 * (the canned answer's start), "fill" (answers that fill the whole read
 * area without a terminator); 0 understood, -1 not. */
#define CORVEL_SIM_TI_ETM_LIBRARY "libTiEtmWrapper.so"
int32_t TiEtmSimControl(const char* command);
/* The recorded calls, one per line, as KjwSimCalls gives them. */
int32_t TiEtmSimCalls(char* out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
