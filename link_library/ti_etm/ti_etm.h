// The TI ETM wrapper: the outside library that reaches phones over a TI ETM
// serial port, loaded on request and unloaded when its port closes.
//
// Ownership: the wrapper is one library per process, so its state (the
// loaded module, its five entries and the port handle) is process-wide;
// the instance's `TiOpen` mirrors it for the main window's tray state.
// The file is loaded by full path: `AppPath` joined with the file name
// that the setting "TiWrapperFile" (section "Zenlo") gives, by default
// "libTiEtmWrapper.so". A file name that is not a plain name is not loaded.
//
// Threads: the exports run on their caller's thread; one lock serialises
// them and the teardown, so a close never unloads the library under a
// running command.
//
// Results: 0; 257 not started; 260 a NULL argument or no instance; 299 the
// wrapper cannot be loaded; 300 an entry is missing; 301 initForTPA below
// 0; 302 openPort below 0; 303 execEtmCmd did not return 0; 304 the port
// is not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zenlo {

class LinkInstance;

inline constexpr const char* kTiWrapperSetting = "TiWrapperFile";
inline constexpr const char* kTiWrapperDefaultFile = "libTiEtmWrapper.so";
// The wrapper's read area: `TiParams` announces 1024 bytes, and the answer
// handed to the caller holds at most kTiAnswerMax characters and its NUL.
inline constexpr size_t kTiReadSize = 1024;
inline constexpr size_t kTiAnswerMax = kTiReadSize - 1;

int32_t TiCommInit(LinkInstance& link, const char* appPath, int32_t port, int32_t baudRate,
                   int32_t timeOut);
int32_t TiExecCmd(LinkInstance& link, const char* command, int32_t parameter1, int32_t parameter2,
                  int32_t parameter3, char* readData);
int32_t TiCommClose(LinkInstance& link);

// Whether the wrapper library is held now.
bool TiWrapperLoaded();

}  // namespace zenlo
