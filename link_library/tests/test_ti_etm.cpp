// The TI ETM exports against the wrapper's stand-in (libTiEtmWrapper.so in
// the program folder, and builds of it that lack one entry each): what the
// wrapper is called with, the parameter block it receives, every failure of
// the initialisation ending with the wrapper unloaded, and the answer area.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvel/settings/settings.h"
#include "corvel/sim/control.h"
#include "corvel/sim/devices.h"
#include "instance/link_instance.h"
#include "support/link_test_kit.h"
#include "ti_etm/ti_etm.h"
#include "zenlo.h"

namespace zenlo {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = ZENLO_BIN_DIR;
// Folder beside the program folder's parent holding one subfolder per wrapper entry, each with a
// build that lacks that entry, as the cases join kWithout with the entry's name.
const fs::path kWithout = fs::path(ZENLO_BIN_DIR).parent_path() / "tests" / "ti_etm_without";

// Whether the library at `path` is loaded in this process now.
bool Loaded(const fs::path& path) {
  // With RTLD_NOLOAD, dlopen only hands back a handle when the library is already in the process
  // and loads nothing; that handle adds a reference, so the dlclose right after it gives the
  // reference back and the check leaves the load count as it was.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

// The stand-in in the program folder, held by the test so that its record
// and switches outlive the link library's unloads.
class HeldStandIn {
 public:
  // Both entry points are looked up only when the load succeeded; Ready() then reports whether
  // both were found, and Control and Calls need it to be true.
  HeldStandIn() : handle_(dlopen((kBin / CORVEL_SIM_TI_ETM_LIBRARY).c_str(), RTLD_NOW)) {
    if (handle_) {
      control_ = reinterpret_cast<decltype(&TiEtmSimControl)>(dlsym(handle_, "TiEtmSimControl"));
      calls_ = reinterpret_cast<decltype(&TiEtmSimCalls)>(dlsym(handle_, "TiEtmSimCalls"));
    }
  }
  ~HeldStandIn() {
    if (handle_) dlclose(handle_);
  }
  bool Ready() const { return control_ && calls_; }
  int32_t Control(const char* command) const { return control_(command); }
  std::string Calls() const {
    // The area starts zero-filled and its full size is passed along, so the returned string is the
    // log up to the first NUL left in it.
    std::vector<char> text(8192, '\0');
    calls_(text.data(), static_cast<int32_t>(text.size()));
    return text.data();
  }

 private:
  void* handle_;
  decltype(&TiEtmSimControl) control_ = nullptr;
  decltype(&TiEtmSimCalls) calls_ = nullptr;
};

class TiEtm : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-ti-etm"};
  std::shared_ptr<corvel::sim::SimulatedDevices> sim_;

  // No phones are simulated; tciDir points at the program folder, and the backend is installed
  // before ZenloStart, which must return 0.
  void SetUp() override {
    CreateProcessInstance();
    corvel::sim::SimulatedDevicesOptions options;
    options.phones.clear();
    options.tciDir = ZENLO_BIN_DIR;
    sim_ = std::make_shared<corvel::sim::SimulatedDevices>(options);
    UseDeviceBackend(sim_);
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  }
  void TearDown() override {
    // ZenloTICommClose returns 0 when nothing is open, so the port is closed before the stop
    // whether or not the test left it open.
    ZenloTICommClose();
    ZenloStop();
    UseDeviceBackend(nullptr);
    sim_.reset();
  }

  static void UseWrapperFile(const std::string& name) {
    // The next ZenloTICommInit loads this file name from the folder it is given, as the failure
    // cases show with their own names.
    corvel::settings::registry().set("Zenlo", kTiWrapperSetting, name);
  }
};

// Port 3 reaches closePort as handle 103, and port 1 as 101 in the stop test; the second init with
// port 4 leaves no openPort in the log, so it never reached the wrapper.
TEST_F(TiEtm, InitCommandAndCloseReachTheWrapperInOrderWithTheParameterBlock) {
  HeldStandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  ASSERT_EQ(standIn.Control("reset"), 0);
  const fs::path before = fs::current_path();

  ASSERT_EQ(ZenloTICommInit(kBin.c_str(), 3, 115200, 5000), 0);
  EXPECT_EQ(fs::current_path(), before) << "the current folder must stay";
  EXPECT_EQ(Instance()->TiOpen.load(), 1) << "the tray shows the TI ETM state while open";
  EXPECT_TRUE(TiWrapperLoaded());
  // Open already: nothing reaches the wrapper.
  EXPECT_EQ(ZenloTICommInit(kBin.c_str(), 4, 9600, 1), 0);

  // Filled with 'x' so that the string comparison also shows the link terminated the reply inside
  // the area.
  std::vector<char> answer(5000, 'x');
  ASSERT_EQ(ZenloTIExecCmd("VERSION", 11, 22, 33, answer.data()), 0);
  EXPECT_STREQ(answer.data(), "TI_ETM OK VERSION");
  ASSERT_EQ(ZenloTICommClose(), 0);

  // The port handle (not the port) rides in the block; the field the link
  // has nothing for is 0; the read size is the area's.
  EXPECT_EQ(standIn.Calls(),
            "initForTPA TI_ETM\n"
            "openPort 3 115200 5000\n"
            "execEtmCmd VERSION 103 11 22 199 0 0 1024 area\n"
            "closePort 103\n"
            "closeForTPA\n");
  EXPECT_EQ(Instance()->TiOpen.load(), 0);
  EXPECT_FALSE(TiWrapperLoaded());
}

TEST_F(TiEtm, TheWrapperIsLoadedExactlyWhileThePortIsOpen) {
  const fs::path wrapper = kBin / CORVEL_SIM_TI_ETM_LIBRARY;
  ASSERT_FALSE(Loaded(wrapper));
  ASSERT_EQ(ZenloTICommInit(kBin.c_str(), 1, 9600, 100), 0);
  EXPECT_TRUE(Loaded(wrapper));
  ASSERT_EQ(ZenloTICommClose(), 0);
  EXPECT_FALSE(Loaded(wrapper));
}

// Every way the initialisation fails ends with the wrapper unloaded and the
// port closed; a later initialisation starts from the beginning.
TEST_F(TiEtm, FailedInitialisationsEndUnloadedAndALaterOneStartsAgain) {
  // The result codes the cases expect: 299 when the file cannot be loaded or its name has a
  // folder, 300 for a missing entry, 301 when initForTPA fails, 302 when openPort fails.
  struct Case {
    const char* name;
    std::string wrapperFile;
    fs::path folder;
    const char* fault;  // nullptr: none
    int32_t result;
    const char* calls;
  };
  const std::vector<Case> cases = {
      {"no such file", "libNoSuchTiWrapper.so", kBin, nullptr, 299, ""},
      {"a file name with a folder", "../bin/libTiEtmWrapper.so", kBin, nullptr, 299, ""},
      {"initForTPA missing", kTiWrapperDefaultFile, kWithout / "initForTPA", nullptr, 300, ""},
      {"openPort missing", kTiWrapperDefaultFile, kWithout / "openPort", nullptr, 300, ""},
      {"closePort missing", kTiWrapperDefaultFile, kWithout / "closePort", nullptr, 300, ""},
      {"execEtmCmd missing", kTiWrapperDefaultFile, kWithout / "execEtmCmd", nullptr, 300, ""},
      {"closeForTPA missing", kTiWrapperDefaultFile, kWithout / "closeForTPA", nullptr, 300, ""},
      {"initForTPA fails", kTiWrapperDefaultFile, kBin, "fail initForTPA", 301,
       "initForTPA TI_ETM\n"},
      // The wrapper was initialised: it hears closeForTPA before it goes.
      {"openPort fails", kTiWrapperDefaultFile, kBin, "fail openPort", 302,
       "initForTPA TI_ETM\nopenPort 2 19200 300\ncloseForTPA\n"},
  };
  HeldStandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(standIn.Control("reset"), 0);
    if (c.fault) {
      ASSERT_EQ(standIn.Control(c.fault), 0);
    }
    UseWrapperFile(c.wrapperFile);
    EXPECT_EQ(ZenloTICommInit(c.folder.c_str(), 2, 19200, 300), c.result);
    EXPECT_EQ(standIn.Calls(), c.calls);
    EXPECT_FALSE(TiWrapperLoaded());
    EXPECT_EQ(Instance()->TiOpen.load(), 0);
    if (c.folder != kBin) {
      EXPECT_FALSE(Loaded(c.folder / kTiWrapperDefaultFile));
    }
    char answer[1024] = {};
    // After each failure the port counts as not open: 304, the same answer a command gets before
    // any init.
    EXPECT_EQ(ZenloTIExecCmd("VERSION", 0, 0, 0, answer), 304);

    // Each case ends with a good init from the program folder whose log begins again at
    // initForTPA, so the failure left nothing behind for the next case.
    ASSERT_EQ(standIn.Control("reset"), 0);
    UseWrapperFile(kTiWrapperDefaultFile);
    ASSERT_EQ(ZenloTICommInit(kBin.c_str(), 5, 9600, 10), 0);
    EXPECT_EQ(standIn.Calls(), "initForTPA TI_ETM\nopenPort 5 9600 10\n");
    ASSERT_EQ(ZenloTICommClose(), 0);
  }
}

TEST_F(TiEtm, CommandsOutsideAnOpenPortAndFailedCommands) {
  HeldStandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  ASSERT_EQ(standIn.Control("reset"), 0);
  char answer[1024] = {};
  // 304 means no port is open; closing what is not open returns 0, and neither call reaches the
  // wrapper.
  EXPECT_EQ(ZenloTIExecCmd("VERSION", 1, 2, 3, answer), 304) << "before the initialisation";
  EXPECT_EQ(ZenloTICommClose(), 0) << "closing what is not open";
  EXPECT_EQ(standIn.Calls(), "");

  ASSERT_EQ(ZenloTICommInit(kBin.c_str(), 1, 9600, 100), 0);
  ASSERT_EQ(standIn.Control("fail execEtmCmd"), 0);
  // 303 is a command the wrapper refused.
  EXPECT_EQ(ZenloTIExecCmd("READ", 1, 2, 3, answer), 303);
  EXPECT_EQ(Instance()->TiOpen.load(), 1) << "a failed command leaves the port open";
  ASSERT_EQ(standIn.Control("reset"), 0);
  EXPECT_EQ(ZenloTIExecCmd("READ", 1, 2, 3, answer), 0);
  EXPECT_STREQ(answer, "TI_ETM OK READ");
}

TEST_F(TiEtm, AnAnswerThatFillsTheWholeReadAreaIsCutAndTerminated) {
  HeldStandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  ASSERT_EQ(standIn.Control("reset"), 0);
  ASSERT_EQ(ZenloTICommInit(kBin.c_str(), 1, 9600, 100), 0);
  ASSERT_EQ(standIn.Control("fill"), 0);
  // The 64 bytes past kTiReadSize start as 'x', so the loop below shows the link writes nothing
  // beyond the read size into the caller's area.
  std::vector<char> answer(kTiReadSize + 64, 'x');
  ASSERT_EQ(ZenloTIExecCmd("DUMP", 0, 0, 0, answer.data()), 0);
  EXPECT_EQ(std::string(answer.data()), std::string(kTiAnswerMax, 'F'));
  for (size_t i = kTiReadSize; i < answer.size(); ++i) ASSERT_EQ(answer[i], 'x') << i;
}

TEST_F(TiEtm, ArgumentsAndAStoppedLink) {
  char answer[1024] = {};
  // Null arguments get 260 before anything is loaded.
  EXPECT_EQ(ZenloTICommInit(nullptr, 1, 9600, 100), 260);
  EXPECT_EQ(ZenloTIExecCmd(nullptr, 0, 0, 0, answer), 260);
  EXPECT_EQ(ZenloTIExecCmd("VERSION", 0, 0, 0, nullptr), 260);

  HeldStandIn standIn;
  ASSERT_TRUE(standIn.Ready());
  ASSERT_EQ(standIn.Control("reset"), 0);
  ASSERT_EQ(ZenloTICommInit(kBin.c_str(), 1, 9600, 100), 0);
  // The stop closes the port and unloads the wrapper.
  ASSERT_EQ(ZenloStop(), 0);
  // The stop sends closePort with the port's handle (1 becomes 101), then closeForTPA.
  EXPECT_EQ(standIn.Calls(),
            "initForTPA TI_ETM\nopenPort 1 9600 100\nclosePort 101\ncloseForTPA\n");
  EXPECT_FALSE(TiWrapperLoaded());
  // Once stopped, all three entries answer 257.
  EXPECT_EQ(ZenloTICommInit(kBin.c_str(), 1, 9600, 100), 257);
  EXPECT_EQ(ZenloTIExecCmd("VERSION", 0, 0, 0, answer), 257);
  EXPECT_EQ(ZenloTICommClose(), 257);
}

}  // namespace
}  // namespace zenlo
