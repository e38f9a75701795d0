// The command library as a person reaches it, through the element tool or
// a script: a class created by its ProgID through the automation layer and
// its members called by name, every argument and result a variant. The
// element tool's command object makes these calls as written here; the
// scripting host's C interface wraps the same call.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/automation/conversions.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/server.h"
#include "corvel/automation/variant.h"
#include "corvel/sim/loopback_address.h"
#include "scratch_folder.h"
#include "timing.h"

namespace bench {

using corvel::automation::Variant;

// Registers the program folder's command library in the settings store in
// use (CORVEL_REGISTRY), as regsvr does, so that its ProgIDs create
// objects. The library stays loaded: creating an object loads it anyway.
inline void registerCommandLibrary(const std::filesystem::path& bin) {
  void* library = ::dlopen((bin / "libTalvix.so").c_str(), RTLD_NOW);
  if (library == nullptr) throw std::runtime_error(std::string("no command library: ") + ::dlerror());
  auto registerServer = reinterpret_cast<int32_t (*)()>(::dlsym(library, "DllRegisterServer"));
  if (registerServer == nullptr || registerServer() != 0) {
    throw std::runtime_error("the command library could not be registered");
  }
}

// An object of the command library created by its ProgID.
class ByNameObject {
 public:
  explicit ByNameObject(const char* progId) : object_(corvel::automation::CreateObject(progId)) {}

  // Calls `member` by name; its result as a number (0 for none).
  int32_t call(std::string_view member, std::vector<Variant> args = {}) {
    const Variant result = corvel::automation::invoke(*object_, member, args);
    return result.isEmpty() ? 0 : corvel::automation::toInt32(result);
  }

  // TESTCMD with WritePort True: the command's name and data go in as
  // texts, the three texts come back through the arguments taken by
  // reference, the status as the result.
  int32_t testcmd(const std::string& cmd, const std::string& hexIn, std::string& hexOut,
                  std::string& sent, std::string& returned) {
    std::array<Variant, 6> args{cmd, hexIn, hexOut, sent, returned, Variant::boolean(true)};
    const Variant result = corvel::automation::invoke(*object_, "TESTCMD", args);
    hexOut = corvel::automation::toText(args[2]);
    sent = corvel::automation::toText(args[3]);
    returned = corvel::automation::toText(args[4]);
    return corvel::automation::toInt32(result);
  }

 private:
  corvel::automation::Object object_;
};

// One command through TESTCMD by name: what a button of the element tool
// or a line of a script costs. Throws unless the status is a success.
struct ByNameCommand {
  ByNameCommand(ByNameObject& on, std::string name, std::string data)
      : object(on), cmd(std::move(name)), hexIn(std::move(data)) {}

  ByNameObject& object;
  std::string cmd;
  std::string hexIn;
  int32_t status = 0;
  std::string hexOut, sent, returned;

  void operator()() {
    status = object.testcmd(cmd, hexIn, hexOut, sent, returned);
    // 6 and 8: done without and with data; 9: with data whose flag is
    // not set.
    if (status != 6 && status != 8 && status != 9) {
      throw std::runtime_error(cmd + " failed with " + std::to_string(status) + ": " + returned);
    }
  }
};

}  // namespace bench

namespace bench {

// For the life of the object: settings in a scratch folder unless
// CORVEL_REGISTRY names a store, the link library on the simulated backend,
// the program folder's command library registered, and the process on one
// CPU.
class ByNameBenchProcess {
 public:
  ByNameBenchProcess(const std::string& name, const std::filesystem::path& bin) : scratch_(name) {
    ::setenv("ZENLO_DEVICE_BACKEND", "simulated", 1);
    registerCommandLibrary(bin);
    pinToOneCpu();
  }
  const std::filesystem::path& scratch() const { return scratch_.path(); }

 private:
  ScratchFolder scratch_;
};

// Selects `mode` and waits for the phone's interface, as a script does;
// throws when the link library finds none.
inline void startTransport(ByNameObject& comm, const char* mode) {
  if (comm.call("SetCommMode", {Variant(mode)}) != 1 ||
      comm.call("USB_GetInterfaceHandle",
                {Variant::boolean(false), Variant(int16_t{0}), Variant("ANY")}) != 1) {
    throw std::runtime_error(std::string("the link library found no phone in ") + mode);
  }
}

// A simulated USB LAN phone on this host's own loopback address, reached in
// "ZENLOTCPIP" with "Z3R05" frames, set up by name as a script does. The
// phone's address.
inline std::string startLanPhone(ByNameObject& comm) {
  const std::string address = corvel::sim::ownLoopbackAddress();
  ::setenv("ZENLO_SIM_PHONES", ("lan=" + address).c_str(), 1);
  if (comm.call("SetSocketsInfo", {Variant(address), Variant(int32_t{11000})}) != 1 ||
      comm.call("SetCommMode", {Variant("ZENLOTCPIP")}) != 1) {
    throw std::runtime_error("the USB LAN phone's socket is not set up");
  }
  comm.call("SetCommandFormat", {Variant("Z3R05")});
  // The interface wait looks for the kind of slot the last command used:
  // on a USB LAN phone a client sends once first.
  std::string hexOut, sent, returned;
  comm.testcmd("VERSION", "", hexOut, sent, returned);
  if (comm.call("USB_GetInterfaceHandle",
                {Variant::boolean(false), Variant(int16_t{0}), Variant("ANY")}) != 1) {
    throw std::runtime_error("the link library found no USB LAN phone");
  }
  return address;
}

}  // namespace bench
