// A private copy of the program folder for one test: the adapter, an outside
// library (the stand-in, or a test build of it lacking one entry point) and
// the command tables, loaded from a fresh temporary folder so that every
// test starts with an adapter that was just loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "corvel/sim/control.h"
#include "corvel/testing/scoped.h"
#include "kjw_interface.h"

namespace kjw::testing {

class AdapterCopy {
 public:
  // `outsideLibrary`: the libKjw.so to put beside the adapter (as
  // CORVEL_SIM_KJW_LIBRARY).
  explicit AdapterCopy(const std::filesystem::path& outsideLibrary) : folder_("kjw-" + testName()) {
    namespace fs = std::filesystem;
    const fs::path& folder = folder_.path();
    const fs::path bin = KJW_BIN_DIR;
    fs::copy_file(bin / "libKJWInterface.so", folder / "libKJWInterface.so");
    fs::copy_file(outsideLibrary, folder / CORVEL_SIM_KJW_LIBRARY);
    for (const auto& e : fs::directory_iterator(bin)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".tci") fs::copy_file(e.path(), folder / name);
      // The platform's process-wide libraries, which the adapter finds beside itself.
      if (name.rfind("libCorvel", 0) == 0) fs::create_symlink(e.path(), folder / name);
    }
    adapter_ = open(folder / "libKJWInterface.so");
    outside_ = open(folder / CORVEL_SIM_KJW_LIBRARY);
    KJWInitialize = entry<decltype(&::KJWInitialize)>(adapter_, "KJWInitialize");
    KJWShutdown = entry<decltype(&::KJWShutdown)>(adapter_, "KJWShutdown");
    KJWGetInterfaceHandle =
        entry<decltype(&::KJWGetInterfaceHandle)>(adapter_, "KJWGetInterfaceHandle");
    KJWWriteData = entry<decltype(&::KJWWriteData)>(adapter_, "KJWWriteData");
    KJWReadData = entry<decltype(&::KJWReadData)>(adapter_, "KJWReadData");
    KJWSetupModem = entry<decltype(&::KJWSetupModem)>(adapter_, "KJWSetupModem");
    KJWGetIPandPort = entry<decltype(&::KJWGetIPandPort)>(adapter_, "KJWGetIPandPort");
    KJWGetDeviceDescriptor =
        entry<decltype(&::KJWGetDeviceDescriptor)>(adapter_, "KJWGetDeviceDescriptor");
    control_ = entry<decltype(&KjwSimControl)>(outside_, "KjwSimControl");
    calls_ = entry<decltype(&KjwSimCalls)>(outside_, "KjwSimCalls");
  }

  ~AdapterCopy() {
    // Stop the library's interfaces (terminals, sockets); the loaded copies
    // stay mapped after their folder is gone.
    if (KJWShutdown != nullptr) KJWShutdown();
  }
  AdapterCopy(const AdapterCopy&) = delete;
  AdapterCopy& operator=(const AdapterCopy&) = delete;

  // A switch of the stand-in; fails the test when it is not understood.
  void sim(const std::string& command) const { ASSERT_EQ(control_(command.c_str()), 0) << command; }
  // The stand-in's record of calls, one per line.
  std::string calls() const {
    int32_t n = calls_(nullptr, 0);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    calls_(text.data(), n + 1);
    text.resize(static_cast<std::size_t>(n));
    return text;
  }
  std::size_t countCalls(const std::string& prefix) const {
    std::size_t count = 0;
    std::string all = calls();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      if (all.compare(at, prefix.size(), prefix) == 0) ++count;
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return count;
  }

  // A read into a buffer like the command library's (30000 characters).
  std::string read(int32_t type, int32_t* result, int32_t seconds = 10) const {
    std::string buffer(30000, '\0');
    *result = KJWReadData(buffer.data(), 30000, seconds, type);
    return buffer.c_str();
  }

  // The adapter's exports of this copy, typed from kjw_interface.h.
  decltype(&::KJWInitialize) KJWInitialize = nullptr;
  decltype(&::KJWShutdown) KJWShutdown = nullptr;
  decltype(&::KJWGetInterfaceHandle) KJWGetInterfaceHandle = nullptr;
  decltype(&::KJWWriteData) KJWWriteData = nullptr;
  decltype(&::KJWReadData) KJWReadData = nullptr;
  decltype(&::KJWSetupModem) KJWSetupModem = nullptr;
  decltype(&::KJWGetIPandPort) KJWGetIPandPort = nullptr;
  decltype(&::KJWGetDeviceDescriptor) KJWGetDeviceDescriptor = nullptr;

 private:
  // The current test's name, fit for a file name ("Cases/2" of a table
  // becomes "Cases_2").
  static std::string testName() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }
  static void* open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    return handle;
  }
  template <typename Fn>
  static Fn entry(void* library, const char* name) {
    void* p = ::dlsym(library, name);
    if (p == nullptr) throw std::runtime_error(std::string("no entry point ") + name);
    return reinterpret_cast<Fn>(p);
  }

  corvel::testing::TempFolder folder_;
  void* adapter_ = nullptr;
  void* outside_ = nullptr;
  decltype(&KjwSimControl) control_ = nullptr;
  decltype(&KjwSimCalls) calls_ = nullptr;
};

// The Z3R USB frame of a test command: the set-up packet (41 02, value 0,
// index 8, the length of the rest), then the Z3R header and the data.
inline std::string usbFrame(uint16_t opcode, const std::string& dataHex) {
  const std::size_t n = dataHex.size() / 2;
  char head[64];
  std::snprintf(head, sizeof head, "410200000800%02X%02X0000%04X%04X0000",
                static_cast<unsigned>((n + 8) % 256), static_cast<unsigned>((n + 8) / 256),
                static_cast<unsigned>(opcode & 0x0FFF), static_cast<unsigned>(n));
  return head + dataHex;
}

}  // namespace kjw::testing
