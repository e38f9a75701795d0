// CommZenlo: the link library's exports for automation clients, one member
// per export, each a thin wrapper that turns automation texts into the
// NUL-terminated texts and caller-owned buffers the export takes and back.
//
// Ownership: the object keeps no state of its own; it shares the thread's
// state record, of which only `bLogging` and `bZenloActive` are touched (by
// FunctionInterface). The exports are bound by name from the program folder
// at their first call (driver_libraries.h): a missing library raises 53, one
// that will not load 48, a missing export 453.
//
// Threading: an object is used from the thread that created it, as every
// class of the command library.
//
// Results: each wrapper returns the export's 32-bit link code unchanged
// (0 success); TVX_ZenloSigExcep returns the datalog path instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvel/automation/dispatch.h"
#include "state/global_module_vars.h"

namespace talvix {

// Buffer sizes the wrappers hand to the exports. Each counts the
// terminating NUL, so a text of that many characters or more cannot come
// back whole; a buffer the export leaves without a NUL is cut at its size.
namespace zenlo_buffers {
inline constexpr std::size_t kVersion = 100;
// The export may write a list of up to 4096 bytes.
inline constexpr std::size_t kDeviceList = 4096;
inline constexpr std::size_t kReceive = 30000;
inline constexpr std::size_t kDescriptor = 1000;
inline constexpr std::size_t kErrorText = 65535;
inline constexpr std::size_t kAddress = 50;
inline constexpr std::size_t kTiReadData = 5000;
}  // namespace zenlo_buffers

class CommZenlo final : public corvel::automation::Dispatch {
 public:
  CommZenlo();
  static corvel::automation::Object create();
  const corvel::automation::ClassInfo& classInfo() const override;

  GlobalModuleVars& state() { return context_->vars; }

  int32_t TVX_ZenloGetVersParm(std::string& VERSION);
  int32_t TVX_ZenloStart(int32_t ModemSwitch, int32_t LoggerState, int32_t CircLogBufSize,
                         std::string LogFilename, int32_t LogHistorySize, std::string MCUDSPLogBuf,
                         int32_t MCUDSPLogBufSize);
  int32_t TVX_ZenloStop();
  int32_t TVX_ZenloGetDeviceList(std::string& List);
  int32_t TVX_ZenloGetUSBTransport(int32_t& TransportType, int32_t& SeqID, int32_t DeviceType,
                                   int32_t DeviceCount, int32_t& DeviceProtocol);
  int32_t TVX_ZenloSendTestCmd(std::string DataToSend, int32_t SeqID, int32_t CommandType);
  // DataReceived comes back upper-cased; DataLength is the byte count the
  // export reported.
  int32_t TVX_ZenloRecvTestCmd(std::string& DataReceived, int32_t& DataLength, int32_t TimeOut,
                               int32_t& NumberMessages, int32_t SeqID, int32_t CommandType);
  int32_t TVX_ZenloGetDevStringDescr(int32_t SeqID, std::string& Descriptor,
                                     int32_t DescriptorType);
  int32_t TVX_ZenloGetLoggerConfig();
  int32_t TVX_ZenloSigExcepSetFile(std::string Filename);
  // The datalog file path ("" when the export gives none).
  std::string TVX_ZenloSigExcep(int32_t& ErrorState);
  int32_t TVX_ZenloPollState(int32_t TimeOut, int32_t DesiredState);
  int32_t TVX_ZenloResetTCLogTimer();
  int32_t TVX_ZenloSetTCLogger(std::string Filename, int32_t LoggerState);
  // The port reaches the export as decimal text.
  int32_t TVX_ZenloAddBLANIntfc(std::string IP, int32_t Port, int32_t DeviceType);
  int32_t TVX_ZenloGetErrorStr(int32_t ErrorNumber, std::string& ErrorString);
  // IP and Port come back untrimmed.
  int32_t TVX_ZenloGetCurrentBLANInfo(std::string& IP, std::string& Port, int32_t SeqID);
  // The wrapper is loaded from the command library's own folder.
  int32_t TVX_ZenloTICommInit(int32_t Port, int32_t BaudRate, int32_t TimeOut);
  int32_t TVX_ZenloTIExecCmd(std::string Command, int32_t Parameter1, int32_t Parameter2,
                             int32_t Parameter3, std::string& ReadData);
  int32_t TVX_ZenloTICommClose();

  // Keywords over the members above (classes/comm_zenlo_keywords.h).
  int32_t FunctionInterface(std::string StringIn, std::string& StringOut);

 private:
  std::shared_ptr<ThreadContext> context_;
};

}  // namespace talvix
