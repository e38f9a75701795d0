/* The exported functions of libZenlo.so, the USB link library. Each is
 * exported under its plain name and returns a 32-bit link code: 0 for
 * success, else a code whose text ZenloGetErrorStr gives. Texts are
 * NUL-terminated 8-bit; output buffers belong to the caller and have the
 * sizes noted. */
#ifndef ZENLO_EXPORTS_H
#define ZENLO_EXPORTS_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZENLO_API __attribute__((visibility("default")))
#else
#define ZENLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* DeviceType and CommandType: which interface of the phone a call means. */
enum {
  ZENLO_DEVICE_TEST_CMD = 8,      /* the test-command interface */
  ZENLO_DEVICE_LAN_TEST_CMD = 48, /* test commands to a USB LAN phone */
  ZENLO_DEVICE_MODEM = 255        /* the modem (AT commands, QC frames) */
};

/* TransportType, as ZenloGetUSBTransport writes it. */
enum {
  ZENLO_TRANSPORT_CONTROL = 0, /* control transfers; replies carry a 4-byte header */
  ZENLO_TRANSPORT_BULK = 2,
  ZENLO_TRANSPORT_SOCKET = 4, /* a USB LAN phone's TCP connection */
  ZENLO_TRANSPORT_MODEM = 5,
  ZENLO_TRANSPORT_NONE = 255
};

/* DeviceProtocol, as ZenloGetUSBTransport writes it: the test-command
 * framing the interface speaks. */
enum {
  ZENLO_PROTOCOL_Z3R = 0,   /* 8-byte headers */
  ZENLO_PROTOCOL_Z3R05 = 1  /* 12-byte headers */
};

/* Test-command transfer. */
ZENLO_API int32_t ZenloGetUSBTransport(int32_t* TransportType, int32_t* SeqID, int32_t DeviceType,
                                       int32_t DeviceCount, int32_t* DeviceProtocol);
ZENLO_API int32_t ZenloSendTestCmd(const char* DataToSend, int32_t SeqID, int32_t CommandType);
/* DataReceived receives the reply as upper-case hex text: it holds
 * 2 x DataLength + 1 bytes, at most 16385 (8193 on the test-command path). */
ZENLO_API int32_t ZenloRecvTestCmd(char* DataReceived, int32_t* DataLength, int32_t TimeOut,
                                   int32_t* NumberMessages, int32_t SeqID, int32_t CommandType);

/* Version, start and stop. */
ZENLO_API const char* ZenloGetVers(void);
ZENLO_API int32_t ZenloGetVersNum(int32_t* first, int32_t* second);
ZENLO_API int32_t ZenloGetVersParm(char* VERSION /* 24 bytes */);
ZENLO_API int32_t ZenloStart(int32_t ModemSwitch, int32_t LoggerState, int32_t CircLogBufSize,
                             const char* LogFilename, int32_t LogHistorySize,
                             const char* MCUDSPLogBuf, int32_t MCUDSPLogBufSize);
ZENLO_API int32_t ZenloStop(void);

/* Devices, datalog and test-command log. */
ZENLO_API int32_t ZenloGetDeviceList(char* List /* 4096 bytes */);
ZENLO_API int32_t ZenloSetFlashSockEnum(int32_t unused, int32_t enable);
ZENLO_API int32_t ZenloGetLoggerConfig(void);
ZENLO_API int32_t ZenloSigExcepSetFile(const char* Filename);
ZENLO_API const char* ZenloSigExcep(int32_t* ErrorState);
ZENLO_API int32_t ZenloPollState(int32_t TimeOut, int32_t DesiredState);
ZENLO_API int32_t ZenloGetTCLogger(void);
ZENLO_API int32_t ZenloSetTCLogger(const char* Filename, int32_t LoggerState);
ZENLO_API int32_t ZenloResetTCLogTimer(void);
ZENLO_API int32_t ZenloGetErrorStr(int32_t ErrorNumber, char* ErrorString /* 257 bytes */);
ZENLO_API int32_t ZenloStartFlashProcess(const char* exePath, const char* flashFile, int32_t first,
                                         int32_t second);
ZENLO_API int32_t ZenloGetUSBSwitchState(void);
ZENLO_API int32_t ZenloGetTCExecTime(char* buffer /* 32 bytes */);
ZENLO_API int32_t ZenloPollForUSBRFTray(char* data /* 512 bytes */, int32_t budget);

/* Raw transfers and descriptors. */
ZENLO_API int32_t ZenloOpenBinHandle(uint32_t index);
ZENLO_API int32_t ZenloCloseBinHandle(uint32_t index);
ZENLO_API int32_t ZenloSendBinData(const unsigned char* data, uint32_t count, uint32_t index);
ZENLO_API int32_t ZenloRecvBinData(char* buffer /* 4096 bytes */, uint32_t* length, int32_t timeout,
                                   uint32_t index);
ZENLO_API int32_t ZenloGetConfigDescriptor(uint32_t index, int32_t* out, int32_t value,
                                           int32_t type);
ZENLO_API int32_t ZenloGetDevStringDescr(int32_t SeqID, char* Descriptor /* 256 bytes */,
                                         int32_t DescriptorType);

/* USB LAN addresses. */
ZENLO_API int32_t ZenloAddBLANIntfc(const char* IP, const char* Port, int32_t DeviceType);
ZENLO_API int32_t ZenloGetCurrentBLANInfo(char* IP /* 16 bytes */, char* Port /* 10 bytes */,
                                          int32_t SeqID);

/* The TI ETM wrapper, loaded from AppPath (the caller's program folder).
 * ReadData receives the wrapper's answer, NUL-terminated: it holds at least
 * 1024 bytes. Parameter3 is accepted and not used. */
ZENLO_API int32_t ZenloTICommInit(const char* AppPath, int32_t Port, int32_t BaudRate,
                                  int32_t TimeOut);
ZENLO_API int32_t ZenloTIExecCmd(const char* Command, int32_t Parameter1, int32_t Parameter2,
                                 int32_t Parameter3, char* ReadData);
ZENLO_API int32_t ZenloTICommClose(void);

#ifdef __cplusplus
}
#endif

#endif /* ZENLO_EXPORTS_H */
