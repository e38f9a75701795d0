// The stand-in for the outside support-tool transport library ("Kjw.dll",
// here libKjw.so): the entry points the transport adapter calls, answered by
// the simulated phone in this process.
//
// Devices and interfaces
//   KJWInitializeEx(1,0,1) and (1,0,0) start the library for USB phones,
//   (9,0,1) for network-over-USB phones; other arguments fail with 87. One
//   phone is present, device id 1 (the switch "devices N" shows N ids, the
//   same phone behind each; 0 shows an empty list).
//   Interfaces by name:
//   - "Quorvane Test Command" on a USB phone: the test-command interface.
//     Its endpoint count is 0 (a control interface) unless "endpoints N"
//     says otherwise. Writes of kind 4 carry whole frames (set-up packet
//     first) as control transfers; reads of kind 4 carry a set-up packet in
//     the first 8 bytes of the buffer:
//       C1 00 (status): byte 0 of the answer is 0, byte 1 the replies
//         waiting (at most 255), bytes 2-3 the data length of the next
//         reply, big-endian. A request that finds nothing waits up to 1 ms
//         for a reply, as a request on the bus takes its time.
//       C1 01 (fetch): the next reply message (01 00 00 00 00 00, its
//         header and data) from byte 0, cut to the capacity; empty when none
//         waits.
//     Writes and reads of kind 2 use the bulk endpoints (frames without
//     their set-up packet); a read that gets nothing within its time-out
//     fails with 121.
//   - "Quorvane Communication Interface" on a USB phone: the modem, a
//     pseudo-terminal whose far end is the phone's serial line (AT commands
//     and frames). The handle is the terminal's descriptor. Reads return
//     what has come within the time-out, possibly nothing.
//   - "Quorvane Test Command" on a network phone: a TCP connection to the
//     phone's test-command port on 127.0.0.1. A read returns what comes
//     until the line has been quiet for 20 ms; nothing within the time-out
//     fails with 121, a closed connection with 64.
//   An unknown device fails with 2, an unknown interface with 3, an unknown
//   handle with 6, a call before KJWInitializeEx with 21.
//   KJWGetBLANDeviceIPAddress and KJWGetBLANDevicePortNumber answer the
//   network phone's address and port, and fail with 50 on a USB phone.
//   KJWGetProductStringDescriptor answers "Quorvane Simulated Phone".
//
// Records and switches (test-only entry points KjwSimControl and
// KjwSimCalls; the environment variable KJW_SIM_CONTROL holds switches,
// separated by ";", applied when the library is first used; KJW_SIM_LOG
// names a file that each recorded call is appended to):
//   reset                      all switches off, record emptied
//   fail ENTRY CODE [TIMES]    ENTRY answers CODE (every time, or TIMES
//                              times) without doing anything
//   nohandle ENTRY             a handle entry succeeds but gives handle 0
//   endpoints N                endpoint count of the USB test-command
//                              interface
//   devices N                  ids in the device list
//   status_zero                status requests always answer 0 waiting,
//                              at once
//   ip TEXT | ip -             the address text given (- leaves the text
//                              alone)
//   product TEXT               the product text given
//   phone FAULT                a fault switch of the simulated phone
//                              ("no_answer", "delay=MS", "split=N", ...)
//   phone clear                the phone's fault switches off
#pragma once

#include <cstdint>
#include <string>

#include "corvel/outside/kjw.h"

namespace kjw_sim {

// Every entry point forwards to the function of its own type here (the
// two handle entries to interfaceHandle, told which one was called). One
// stand-in per loaded copy of the library; calls are serialised.
decltype(::KJWInitializeEx) initializeEx;
decltype(::KJWUninitialize) uninitialize;
decltype(::KJWRefreshConnections) refreshConnections;
decltype(::KJWGetDeviceList) getDeviceList;
int32_t interfaceHandle(const char* entry, int32_t device, const char* name, intptr_t* handle);
decltype(::KJWGetNumberofEndpoints) numberOfEndpoints;
decltype(::KJWWriteData) writeData;
decltype(::KJWReadData) readData;
decltype(::KJWGetBLANDeviceIPAddress) ipAddress;
decltype(::KJWGetBLANDevicePortNumber) portNumber;
decltype(::KJWGetProductStringDescriptor) productString;

// Test-only: 0 when the switch was understood, -1 otherwise.
int32_t control(const char* command);
// Test-only: the recorded calls, one line each.
std::string calls();

}  // namespace kjw_sim
