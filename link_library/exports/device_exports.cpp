// Exports: the device list, the datalog and test-command-log controls,
// state polling, error texts, the flashing hand-over, the switch state, the
// command timer and the RF tray poll. No output buffer receives more than
// the size its export promises, and no exception leaves an export.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "corvel/clock/clock.h"
#include "exports/export_guard.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "instance/running_programs.h"
#include "instance/testcmd_log.h"
#include "results/link_errors.h"
#include "zenlo.h"

namespace zenlo {

namespace {

constexpr size_t kDeviceListSize = 4096;
// StartFlashProcess writes its hand-over value, named ZenloFlash, under this registry root and
// key.
constexpr const char* kFlashRoot = "HKEY_LOCAL_MACHINE";
constexpr const char* kFlashKey = "Software\\Quorvane\\Zenlo\\";

// The size GetDeviceList promises for the caller's `list`. Every write is cut to 4095 characters
// plus the terminator, and the existing text is read only that far.
int32_t GetDeviceList(char* list) {
  LinkInstance* link = Instance();
  if (!list || !link) return rc::NullPointer;
  const auto sui = link->Sui();
  // Both cases write "DEV_NONE". The return code tells a library that was never started apart from
  // a started one that has no device layer.
  if (!link->Started.load() || !sui) {
    CopyText(list, kDeviceListSize, "DEV_NONE");
    return link->Started.load() ? rc::NoDeviceLayer : rc::NotStarted;
  }
  const auto counts = sui->TypeCounts();
  // With no flash devices and no interface present, the list reads "DEV_NONE" even if other types
  // have nonzero counts.
  if (counts[SUID_TYPE_FLASH] == 0 && !link->InterfacePresent.load()) {
    CopyText(list, kDeviceListSize, "DEV_NONE");
    return rc::NoDevices;
  }
  // strnlen stops at 4095, so a caller buffer with no terminator is never read past its promised
  // size.
  std::string text(list, strnlen(list, kDeviceListSize - 1));
  for (size_t t = 0; t < counts.size(); ++t) {
    if (counts[t] == 0) continue;
    char item[40];
    std::snprintf(item, sizeof item, "|DEV_%d=%d", static_cast<int>(t), counts[t]);
    text += item;
  }
  CopyText(list, kDeviceListSize, text);
  return rc::Ok;
}

// A null flashFile is accepted only when `second` is nonzero, and then it is written as empty. For
// example, ("a.bin", 1, 0) stores "a.bin|1|0".
int32_t StartFlashProcess(const char* exePath, const char* flashFile, int32_t first,
                          int32_t second) {
  if (!exePath) return rc::BadFlashProgram;
  if (second == 0 && !flashFile) return rc::BadFlashFile;
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  if (!link->Sui()) return rc::NoDeviceLayer;
  char text[2048];
  std::snprintf(text, sizeof text, "%s|%d|%d", flashFile ? flashFile : "", first, second);
  TextBuf value(text);
  // If the hand-over value cannot be written, the program is not launched.
  if (!SUI::RegStringValue(kFlashRoot, kFlashKey, "ZenloFlash", &value, 1)) {
    return rc::FlashRegistryFailed;
  }
  // The program starts in its own folder, with no arguments.
  const std::string path(exePath);
  // The folder keeps its trailing separator, so "C:\t\f.exe" gives "C:\t\". A bare file name gives
  // an empty folder.
  const auto slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return LaunchProgram(path, folder) ? rc::Ok : rc::FlashStartFailed;
}

// A desiredState of 0 is met while the interface is present, and 1 while it is absent. Any other
// value is never met, so the call ends in PollTimeout. The state is checked before every 50 ms
// sleep. A negative timeout counts as 0, which gives one check, one sleep, then the timeout.
int32_t PollState(int32_t timeOut, int32_t desiredState) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  auto& clock = corvel::clock::current();
  const auto start = clock.now();
  for (;;) {
    const bool present = link->InterfacePresent.load() != 0;
    if ((present && desiredState == 0) || (!present && desiredState == 1)) return rc::Ok;
    clock.sleepFor(std::chrono::milliseconds(50));
    if (clock.now() - start > std::chrono::milliseconds(std::max(0, timeOut))) break;
  }
  return rc::PollTimeout;
}

}  // namespace

}  // namespace zenlo

using namespace zenlo;

extern "C" {

ZENLO_API int32_t ZenloGetDeviceList(char* List) {
  return Guarded([&] { return GetDeviceList(List); });
}

// The first argument is ignored.
ZENLO_API int32_t ZenloSetFlashSockEnum(int32_t, int32_t enable) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  link->FlashSockEnum.store(enable);
  return rc::Ok;
}

ZENLO_API int32_t ZenloGetLoggerConfig(void) {
  LinkInstance* link = Instance();
  return link ? link->LoggerMode.load() : rc::NullPointer;
}

// The path is stored even when datalogging is off. A write is requested only when the logger mode
// is nonzero.
ZENLO_API int32_t ZenloSigExcepSetFile(const char* Filename) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    if (!Filename || !*Filename) return rc::BadDatalogFile;
    link->SetDatalogPath(Filename);
    if (link->LoggerMode.load() == 0) return rc::DatalogDisabled;
    link->DatalogWriteRequest.store(1);
    return rc::Ok;
  });
}

ZENLO_API const char* ZenloSigExcep(int32_t* ErrorState) {
  // The path handed back stays valid until this thread's next call.
  thread_local std::string path;
  int32_t state = rc::Ok;
  const char* result = nullptr;
  try {
    LinkInstance* link = Instance();
    const int32_t mode = link ? link->LoggerMode.load() : 0;
    if (!link) {
      state = rc::NullPointer;
    } else if (mode == 0) {
      state = rc::DatalogDisabled;
    } else if (mode >= 4 && mode <= 6) {
      NewDatalogFileName(*link, 1);
      link->DatalogWriteRequest.store(1);
      path = link->DatalogPath();
      result = path.c_str();
    } else {
      state = rc::DatalogModeInvalid;
    }
  } catch (...) {
    // Any exception is reported as NoMemory, with a null path.
    state = rc::NoMemory;
    result = nullptr;
  }
  // ErrorState may be null, in which case the state is simply not reported.
  if (ErrorState) *ErrorState = state;
  return result;
}

ZENLO_API int32_t ZenloPollState(int32_t TimeOut, int32_t DesiredState) {
  return Guarded([&] { return PollState(TimeOut, DesiredState); });
}

ZENLO_API int32_t ZenloGetTCLogger(void) {
  LinkInstance* link = Instance();
  return link ? link->TcLoggerOn.load() : rc::NullPointer;
}

ZENLO_API int32_t ZenloSetTCLogger(const char* Filename, int32_t LoggerState) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!link) return rc::NullPointer;
    // The file name is used only when turning the logger on. Both branches clear the recorded log
    // failure.
    if (LoggerState != 0) {
      link->TcLoggerOn.store(1);
      SetTcLogPath(*link, Filename);
    } else {
      link->TcLoggerOn.store(0);
    }
    ForgetTcLogFailure(*link);
    return rc::Ok;
  });
}

ZENLO_API int32_t ZenloResetTCLogTimer(void) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  ResetTimerBase(*link);
  return rc::Ok;
}

// Returns 1 for a known error number and 0 for an unknown one or a null buffer. The buffer must
// hold 257 bytes.
ZENLO_API int32_t ZenloGetErrorStr(int32_t ErrorNumber, char* ErrorString) {
  if (!ErrorString) return 0;
  bool known = false;
  const char* text = LinkErrorText(ErrorNumber, &known);
  CopyText(ErrorString, 257, text ? text : "");
  return known ? 1 : 0;
}

ZENLO_API int32_t ZenloStartFlashProcess(const char* exePath, const char* flashFile, int32_t first,
                                         int32_t second) {
  // An exception here is reported as FlashStartFailed instead of the default NoMemory.
  return Guarded([&] { return StartFlashProcess(exePath, flashFile, first, second); },
                 rc::FlashStartFailed);
}

ZENLO_API int32_t ZenloGetUSBSwitchState(void) {
  LinkInstance* link = Instance();
  return link ? link->ModemSwitch.load() : rc::NullPointer;
}

ZENLO_API int32_t ZenloGetTCExecTime(char* buffer) {
  LinkInstance* link = Instance();
  if (!buffer || !link) return rc::NullPointer;
  if (!link->Started.load()) return rc::NotStarted;
  // The buffer must hold 32 bytes. The time is written with two decimals, so 3.5 becomes "3.50".
  std::snprintf(buffer, 32, "%.02f", link->ExecTimeMs.load());
  return rc::Ok;
}

ZENLO_API int32_t ZenloPollForUSBRFTray(char* data, int32_t budget) {
  return Guarded([&] {
    LinkInstance* link = Instance();
    if (!data || !link) return rc::NullPointer;
    if (!link->Sui()) return rc::NoDeviceLayer;
    // A budget of zero or less is replaced by 1000.
    return PollForRfTray(*link, data, budget <= 0 ? 1000 : budget);
  });
}

}  // extern "C"
