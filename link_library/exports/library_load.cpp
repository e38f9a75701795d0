// The library's load and unload: the one link instance of the process is
// made when libZenlo.so is loaded, reads "Zenlo.ini" from the current folder
// and starts at once when the file asks for it; it is stopped and deleted
// when the library is unloaded or the process ends. Nothing here throws.

#include "instance/link_instance.h"

namespace {

struct LibraryLifetime {
  LibraryLifetime() noexcept {
    try {
      zenlo::CreateProcessInstance();
      zenlo::LinkInstance* link = zenlo::Instance();
      if (!link) return;
      link->ReadIniFile();
      if (link->AutoStart.load()) link->Start(0, 0, 67108864, nullptr, 16777216, nullptr, 0);
    } catch (...) {
      // A failed auto start leaves a loaded, stopped library.
    }
  }
  ~LibraryLifetime() {
    try {
      zenlo::DestroyProcessInstance();
    } catch (...) {
    }
  }
};

LibraryLifetime gLifetime;

}  // namespace
