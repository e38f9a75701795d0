// A private copy of the program folder for one test: the adapter, an outside
// library (the stand-in, or a test build of it lacking one entry point) and
// the command tables, loaded from a fresh temporary folder so that every
// test starts with an adapter that was just loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kjw::testing {

class AdapterCopy {
 public:
  using InitializeFn = int32_t (*)(int32_t);
  using NoArgFn = int32_t (*)();
  using WriteFn = int32_t (*)(const char*, int32_t);
  using ReadFn = int32_t (*)(char*, int32_t, int32_t, int32_t);
  using TwoTextFn = int32_t (*)(char*, char*);
  using TextFn = int32_t (*)(char*);
  using ControlFn = int32_t (*)(const char*);
  using CallsFn = int32_t (*)(char*, int32_t);

  // `outsideLibrary`: the libKjw.so to put beside the adapter.
  explicit AdapterCopy(const std::filesystem::path& outsideLibrary) {
    namespace fs = std::filesystem;
    static std::atomic<int> serial{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / ("kjw-" + std::to_string(::getpid()) + "-" +
                                           info->name() + "-" + std::to_string(serial++));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const fs::path bin = KJW_BIN_DIR;
    fs::copy_file(bin / "libKJWInterface.so", folder_ / "libKJWInterface.so");
    fs::copy_file(outsideLibrary, folder_ / "libKjw.so");
    for (const auto& e : fs::directory_iterator(bin)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".tci") fs::copy_file(e.path(), folder_ / name);
      // The platform's process-wide libraries, which the adapter finds beside itself.
      if (name.rfind("libCorvel", 0) == 0) fs::create_symlink(e.path(), folder_ / name);
    }
    adapter_ = open(folder_ / "libKJWInterface.so");
    outside_ = open(folder_ / "libKjw.so");
    KJWInitialize = entry<InitializeFn>(adapter_, "KJWInitialize");
    KJWShutdown = entry<NoArgFn>(adapter_, "KJWShutdown");
    KJWGetInterfaceHandle = entry<NoArgFn>(adapter_, "KJWGetInterfaceHandle");
    KJWWriteData = entry<WriteFn>(adapter_, "KJWWriteData");
    KJWReadData = entry<ReadFn>(adapter_, "KJWReadData");
    KJWSetupModem = entry<NoArgFn>(adapter_, "KJWSetupModem");
    KJWGetIPandPort = entry<TwoTextFn>(adapter_, "KJWGetIPandPort");
    KJWGetDeviceDescriptor = entry<TextFn>(adapter_, "KJWGetDeviceDescriptor");
    control_ = entry<ControlFn>(outside_, "KjwSimControl");
    calls_ = entry<CallsFn>(outside_, "KjwSimCalls");
  }

  ~AdapterCopy() {
    // Stop the library's interfaces (terminals, sockets); the loaded copies
    // stay mapped after their folder is gone.
    if (KJWShutdown != nullptr) KJWShutdown();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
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

  InitializeFn KJWInitialize = nullptr;
  NoArgFn KJWShutdown = nullptr;
  NoArgFn KJWGetInterfaceHandle = nullptr;
  WriteFn KJWWriteData = nullptr;
  ReadFn KJWReadData = nullptr;
  NoArgFn KJWSetupModem = nullptr;
  TwoTextFn KJWGetIPandPort = nullptr;
  TextFn KJWGetDeviceDescriptor = nullptr;

 private:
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

  std::filesystem::path folder_;
  void* adapter_ = nullptr;
  void* outside_ = nullptr;
  ControlFn control_ = nullptr;
  CallsFn calls_ = nullptr;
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
