// The command library's state record. Every client thread has its own copy,
// shared by all objects of every class created on that thread; objects on
// different threads share nothing but files on disk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corvel/automation/variant.h"
#include "corvel/serial/serial_fwd.h"

namespace talvix {

// Command name (upper case) -> opcode text.
// Looked up by a view of the name too, so a command's lookup builds no key.
using CommandTable = std::map<std::string, std::string, std::less<>>;

// The serial line control of the thread's hidden form.
using SerialControl = corvel::serial::SerialControl;

// The per-thread hidden form: the serial control and the FCS-16 table list.
struct FormMain {
  std::string caption = "Form1";
  std::shared_ptr<SerialControl> MSComm1;
  // FCS-16 lookup table (RFC 1662, reflected polynomial 0x8408) as four-digit
  // lower-case hex texts, index 0 to 255.
  std::array<std::string, 256> listCRCArray;
};

// What a serial reply that has not come whole yet looks like, so that the
// line can tell when it is over.
struct SerialReplyOwed {
  enum class Shape : uint8_t {
    None,         // nothing owed
    TestCommand,  // a header, then the data length it announces
    Frame,        // a diagnostic frame, ended by its closing flag
    Unframed,     // raw or AT bytes, ended when the line falls quiet
  };
  Shape shape = Shape::None;
  std::string format;    // a test-command reply's format ("Z3R", "Z3R05")
  std::string received;  // the bytes of it taken already
  double seconds = 0;    // the longest the next send waits for the rest
};

struct GlobalModuleVars {
  std::array<std::string, 256> strCRCTable;
  bool bCRCTableLoaded = false;
  std::shared_ptr<SerialControl> objSerial;
  float sngCmdTimeout = 15.0f;
  int32_t lngBaudRate = 0;
  int16_t intPortNumber = 0;
  int16_t intDeviceNumber = 1;
  std::string strSocketsIP = "192.168.0.254";
  int32_t lngSocketsPort = 11000;
  int32_t lngVirtualPort = 0;
  int32_t lngVirtualPortQC = 0;
  int32_t lngVirtualPortZ3R = 0;
  bool bRS232Override = false;
  bool bFTM6050Mode = false;
  corvel::automation::Object objParentUtilities;
  corvel::automation::Object objParentStorage;
  bool bPortInitZ3R = false;
  bool bPortInitQC = false;
  bool bClearBufferState = true;
  std::string strTempBuffer;
  // A serial receive gave up before its reply came whole: the phone may
  // still send it, so the next send waits for it and drops it first.
  SerialReplyOwed serialReplyOwed;
  // The last send put a diagnostic frame on the line (its bytes close with
  // the frame flag), so a diagnostic reply to it is a frame too.
  bool bSerialSentFrame = false;
  bool bLogging = false;
  std::string strCommMode;
  std::string strCommandFormat = "Z3R";
  std::string strSavedMode;
  int16_t intSeqNumber = -1;
  std::string strLastSeq;
  float sngCmdExecTime = 0;
  float sngCmdStartTime = 0;
  float sngCmdEndTime = 0;
  int16_t intUsbAnyState = 0;
  std::string strCmdFamily;
  bool bSequencerActive = false;
  bool bKjwActive = false;
  int16_t intCmdClass = 0;
  bool bZenloActive = false;
  int32_t lngZenloDeviceType = 0;
  int32_t lngZenloSeqID = 0;
  int32_t lngZenloTransport = 0;
  int32_t lngZenloProtocol = 0;
  // Set while the three fields above hold the test-command slot as the
  // command under way found it when it took the link's format; that
  // command's send uses them rather than asking the link again.
  bool bZenloTestSlotFresh = false;
  CommandTable CommandTableQC;
  CommandTable CommandTableZ3R;
  std::string strScriptBuffer;
  bool bScriptBufferState = false;
  bool bATCommand = false;
};

// A client thread's record and hidden form. Objects keep the context of the
// thread that created them, so an object always sees its creator's record.
struct ThreadContext {
  GlobalModuleVars vars;
  FormMain form;
};

// The calling thread's context; InitThreadState runs on the first call on a
// thread (object creation calls it first).
std::shared_ptr<ThreadContext> threadContext();
GlobalModuleVars& threadState();
FormMain& threadForm();
// Whether `state` is the calling thread's record. Runs no start-up: a thread
// that has created no object has no record, and this is false there.
bool isCallingThreadsState(const GlobalModuleVars& state);

// Prepares the calling thread's record; runs once per thread.
void InitThreadState();

}  // namespace talvix
