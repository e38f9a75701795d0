/*
 * Forwards each member to the link library export of the same name, looked up from zenloLibrary()
 * through TALVIX_ZENLO. Members that read text out of an export first create a DriverBuffer sized
 * from zenlo_buffers, pass its data() to the export, and then copy the text back. Some members
 * trim it, one upper-cases it and some keep it as is. The export's result is returned unchanged
 * even when it reports a failure, and the output parameters are still filled. An object holds only
 * the thread's context, and FunctionInterface passes the object to the keyword dispatcher, which
 * reads and sets bZenloActive in that shared state.
 */
#include "classes/comm_zenlo.h"

#include "classes/comm_zenlo_keywords.h"
#include "corvel/text/ascii.h"
#include "state/library_paths.h"
#include "transports/driver_libraries.h"
#include "zenlo.h"

namespace talvix {

namespace automation = corvel::automation;
using automation::method;

namespace {

// The export `name` of the link library, typed as zenlo.h declares it.
#define TALVIX_ZENLO(name) TALVIX_DRIVER_ENTRY(zenloLibrary(), name)

// Copies the buffer's text, with spaces trimmed, into a string of its own, so the result is still
// valid after the buffer is destroyed.
std::string trimmed(const DriverBuffer& buffer) {
  return std::string(corvel::text::trimSpaces(buffer.text()));
}

}  // namespace

// The shared pointer keeps the thread's context alive for as long as this object exists.
CommZenlo::CommZenlo() : context_(threadContext()) {}

automation::Object CommZenlo::create() { return std::make_shared<CommZenlo>(); }

// Built once on the first call and shared by every CommZenlo; the names here are the ones
// automation clients call.
const automation::ClassInfo& CommZenlo::classInfo() const {
  // The members in the order clients know them from the type library.
  static const automation::ClassInfo info(
      "CommZenlo",
      {
          method<&CommZenlo::TVX_ZenloGetVersParm>("TVX_ZenloGetVersParm"),
          method<&CommZenlo::TVX_ZenloStart>("TVX_ZenloStart"),
          method<&CommZenlo::TVX_ZenloStop>("TVX_ZenloStop"),
          method<&CommZenlo::TVX_ZenloGetDeviceList>("TVX_ZenloGetDeviceList"),
          method<&CommZenlo::TVX_ZenloGetUSBTransport>("TVX_ZenloGetUSBTransport"),
          method<&CommZenlo::TVX_ZenloSendTestCmd>("TVX_ZenloSendTestCmd"),
          method<&CommZenlo::TVX_ZenloRecvTestCmd>("TVX_ZenloRecvTestCmd"),
          method<&CommZenlo::TVX_ZenloGetDevStringDescr>("TVX_ZenloGetDevStringDescr"),
          method<&CommZenlo::TVX_ZenloGetLoggerConfig>("TVX_ZenloGetLoggerConfig"),
          method<&CommZenlo::TVX_ZenloSigExcepSetFile>("TVX_ZenloSigExcepSetFile"),
          method<&CommZenlo::TVX_ZenloSigExcep>("TVX_ZenloSigExcep"),
          method<&CommZenlo::TVX_ZenloPollState>("TVX_ZenloPollState"),
          method<&CommZenlo::TVX_ZenloResetTCLogTimer>("TVX_ZenloResetTCLogTimer"),
          method<&CommZenlo::TVX_ZenloSetTCLogger>("TVX_ZenloSetTCLogger"),
          method<&CommZenlo::TVX_ZenloAddBLANIntfc>("TVX_ZenloAddBLANIntfc"),
          method<&CommZenlo::TVX_ZenloGetErrorStr>("TVX_ZenloGetErrorStr"),
          method<&CommZenlo::TVX_ZenloGetCurrentBLANInfo>("TVX_ZenloGetCurrentBLANInfo"),
          method<&CommZenlo::TVX_ZenloTICommInit>("TVX_ZenloTICommInit"),
          method<&CommZenlo::TVX_ZenloTIExecCmd>("TVX_ZenloTIExecCmd"),
          method<&CommZenlo::TVX_ZenloTICommClose>("TVX_ZenloTICommClose"),
          method<&CommZenlo::FunctionInterface>("FunctionInterface"),
      });
  return info;
}

int32_t CommZenlo::TVX_ZenloGetVersParm(std::string& VERSION) {
  // The buffer belongs to this call and lives until the method returns, so the export must not
  // keep the pointer after it returns.
  DriverBuffer buffer(zenlo_buffers::kVersion);
  const int32_t result = TALVIX_ZENLO(ZenloGetVersParm)(buffer.data());
  VERSION = trimmed(buffer);
  return result;
}

int32_t CommZenlo::TVX_ZenloStart(int32_t ModemSwitch, int32_t LoggerState, int32_t CircLogBufSize,
                                  std::string LogFilename, int32_t LogHistorySize,
                                  std::string MCUDSPLogBuf, int32_t MCUDSPLogBufSize) {
  // The string parameters are owned copies, so their c_str() pointers stay valid for the whole
  // call.
  return TALVIX_ZENLO(ZenloStart)(ModemSwitch, LoggerState, CircLogBufSize, LogFilename.c_str(),
                                  LogHistorySize, MCUDSPLogBuf.c_str(), MCUDSPLogBufSize);
}

int32_t CommZenlo::TVX_ZenloStop() { return TALVIX_ZENLO(ZenloStop)(); }

int32_t CommZenlo::TVX_ZenloGetDeviceList(std::string& List) {
  DriverBuffer buffer(zenlo_buffers::kDeviceList);
  // VERSION, List and the other outputs are assigned even when the result is not 0, so a failed
  // call leaves them with whatever text the export wrote, which may be none.
  const int32_t result = TALVIX_ZENLO(ZenloGetDeviceList)(buffer.data());
  List = trimmed(buffer);
  return result;
}

int32_t CommZenlo::TVX_ZenloGetUSBTransport(int32_t& TransportType, int32_t& SeqID,
                                            int32_t DeviceType, int32_t DeviceCount,
                                            int32_t& DeviceProtocol) {
  // The reference parameters are passed by address, so the export writes TransportType, SeqID and
  // DeviceProtocol directly.
  return TALVIX_ZENLO(ZenloGetUSBTransport)(&TransportType, &SeqID, DeviceType, DeviceCount,
                                            &DeviceProtocol);
}

int32_t CommZenlo::TVX_ZenloSendTestCmd(std::string DataToSend, int32_t SeqID,
                                        int32_t CommandType) {
  return TALVIX_ZENLO(ZenloSendTestCmd)(DataToSend.c_str(), SeqID, CommandType);
}

int32_t CommZenlo::TVX_ZenloRecvTestCmd(std::string& DataReceived, int32_t& DataLength,
                                        int32_t TimeOut, int32_t& NumberMessages, int32_t SeqID,
                                        int32_t CommandType) {
  DriverBuffer buffer(zenlo_buffers::kReceive);
  // The length goes in as the buffer's capacity, 30000, so the export knows how much room it has,
  // and comes back as the byte count it wrote. For example, a 12-byte reply turns length into 12.
  int32_t length = static_cast<int32_t>(zenlo_buffers::kReceive);
  const int32_t result = TALVIX_ZENLO(ZenloRecvTestCmd)(buffer.data(), &length, TimeOut,
                                                        &NumberMessages, SeqID, CommandType);
  // The text is upper-cased but not trimmed, unlike the other outputs in this file.
  DataReceived = corvel::text::upper(buffer.text());
  DataLength = length;
  return result;
}

int32_t CommZenlo::TVX_ZenloGetDevStringDescr(int32_t SeqID, std::string& Descriptor,
                                              int32_t DescriptorType) {
  DriverBuffer buffer(zenlo_buffers::kDescriptor);
  const int32_t result = TALVIX_ZENLO(ZenloGetDevStringDescr)(SeqID, buffer.data(), DescriptorType);
  Descriptor = trimmed(buffer);
  return result;
}

int32_t CommZenlo::TVX_ZenloGetLoggerConfig() { return TALVIX_ZENLO(ZenloGetLoggerConfig)(); }

int32_t CommZenlo::TVX_ZenloSigExcepSetFile(std::string Filename) {
  return TALVIX_ZENLO(ZenloSigExcepSetFile)(Filename.c_str());
}

std::string CommZenlo::TVX_ZenloSigExcep(int32_t& ErrorState) {
  // The export gives a pointer instead of filling a buffer, so a null pointer has to be checked
  // before a string is built from it.
  const char* path = TALVIX_ZENLO(ZenloSigExcep)(&ErrorState);
  return path != nullptr ? std::string(path) : std::string();
}

int32_t CommZenlo::TVX_ZenloPollState(int32_t TimeOut, int32_t DesiredState) {
  return TALVIX_ZENLO(ZenloPollState)(TimeOut, DesiredState);
}

int32_t CommZenlo::TVX_ZenloResetTCLogTimer() { return TALVIX_ZENLO(ZenloResetTCLogTimer)(); }

int32_t CommZenlo::TVX_ZenloSetTCLogger(std::string Filename, int32_t LoggerState) {
  return TALVIX_ZENLO(ZenloSetTCLogger)(Filename.c_str(), LoggerState);
}

int32_t CommZenlo::TVX_ZenloAddBLANIntfc(std::string IP, int32_t Port, int32_t DeviceType) {
  // The number is turned into text here because the export takes the port as text. For example,
  // 5025 becomes "5025", and the local string keeps the pointer valid for the call.
  const std::string port = std::to_string(Port);
  return TALVIX_ZENLO(ZenloAddBLANIntfc)(IP.c_str(), port.c_str(), DeviceType);
}

int32_t CommZenlo::TVX_ZenloGetErrorStr(int32_t ErrorNumber, std::string& ErrorString) {
  DriverBuffer buffer(zenlo_buffers::kErrorText);
  const int32_t result = TALVIX_ZENLO(ZenloGetErrorStr)(ErrorNumber, buffer.data());
  ErrorString = trimmed(buffer);
  return result;
}

int32_t CommZenlo::TVX_ZenloGetCurrentBLANInfo(std::string& IP, std::string& Port, int32_t SeqID) {
  DriverBuffer ip(zenlo_buffers::kAddress);
  // Address and port each get a separate 50-byte buffer, so one cannot overwrite the other.
  DriverBuffer port(zenlo_buffers::kAddress);
  const int32_t result = TALVIX_ZENLO(ZenloGetCurrentBLANInfo)(ip.data(), port.data(), SeqID);
  IP = ip.text();
  Port = port.text();
  return result;
}

int32_t CommZenlo::TVX_ZenloTICommInit(int32_t Port, int32_t BaudRate, int32_t TimeOut) {
  const std::string folder = libraryFolder().string();
  // The folder is held in a named local string so that the c_str() pointer is still valid while
  // the export runs.
  return TALVIX_ZENLO(ZenloTICommInit)(folder.c_str(), Port, BaudRate, TimeOut);
}

int32_t CommZenlo::TVX_ZenloTIExecCmd(std::string Command, int32_t Parameter1, int32_t Parameter2,
                                      int32_t Parameter3, std::string& ReadData) {
  DriverBuffer buffer(zenlo_buffers::kTiReadData);
  const int32_t result = TALVIX_ZENLO(ZenloTIExecCmd)(Command.c_str(), Parameter1, Parameter2,
                                                      Parameter3, buffer.data());
  // ReadData is taken as written, with no trimming or change of case.
  ReadData = buffer.text();
  return result;
}

int32_t CommZenlo::TVX_ZenloTICommClose() { return TALVIX_ZENLO(ZenloTICommClose)(); }

int32_t CommZenlo::FunctionInterface(std::string StringIn, std::string& StringOut) {
  // Apart from ZENLOSTART, every keyword is refused until bZenloActive is set in the shared state.
  return function_interface::zenloFunctionInterface(*this, StringIn, StringOut);
}

}  // namespace talvix
