// The phone file listing and saves end to end: the real command library and
// link library over "ZENLOUSB" against the simulated phones, a control phone
// ("Z3R" frames) and a bulk phone ("Z3R05"), the windows drawn offscreen.
#include <QPushButton>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "corvel/automation/dispatch.h"
#include "corvel/process/process.h"
#include "corvel/sim/control.h"
#include "corvel/sim/file_system.h"
#include "corvel/testing/scoped.h"
#include "dravik/core/file_listing.h"
#include "dravik/app/command_thread.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tree.h"
#include "window_test_support.h"

namespace dravik::windows {
namespace {

namespace fs = std::filesystem;
namespace automation = corvel::automation;
using corvel::sim::PhoneFileSystem;

// A control entry of the simulated USB phones the link library has loaded.
template <typename Entry>
Entry SimEntry(const char* name) {
  const std::string path = std::string(CORVEL_BIN_DIR) + "/" + CORVEL_SIM_DEVICES_LIBRARY;
  // RTLD_NOLOAD returns a handle only when the library is already loaded, so the entries found are
  // those of the copy the link library has loaded, and nothing is loaded here.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // Not loaded yet gives nullptr; callers check the entry before calling it.
  if (handle == nullptr) return nullptr;
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, name));
  ::dlclose(handle);
  return entry;
}

// Sends a named fault to phone 0 ("clear", "remove", "no_answer", "hostile_names"); a failed
// ASSERT here ends only this helper, not the calling test.
void PhoneFault(const char* fault) {
  auto fn = SimEntry<decltype(&CorvelSimPhoneFault)>("CorvelSimPhoneFault");
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(fn(0, fault), 0) << fault;
}

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A missing phone file gives a readable marker instead of a null dereference, so a comparison
// fails with the path shown.
std::string Content(const PhoneFileSystem& files, const std::string& path) {
  const corvel::sim::PhoneFile* file = files.find(path);
  if (file == nullptr) return "(no such file on the phone: " + path + ")";
  return std::string(file->content.begin(), file->content.end());
}

// The real command object, seen through a hook that may act before a call
// goes out (the phone pulled out in the middle of a save).
class HookedCommandObject final : public CommandObject {
 public:
  // Holds only a reference: the wrapped command object must outlive this hook.
  explicit HookedCommandObject(CommandObject& inner) : inner_(inner) {}
  int32_t TESTCMD(const std::string& command, const std::string& hexIn, std::string& hexOut,
                  std::string& fullSendData, std::string& fullReturnData) override {
    // The hook runs before the request goes out, so a fault injected here hits that very request.
    if (before) before(hexIn);
    const int32_t result = inner_.TESTCMD(command, hexIn, hexOut, fullSendData, fullReturnData);
    // Keeps the result and the first 16 hex characters of each request, for failure messages.
    results.push_back(std::to_string(result) + " " + hexIn.substr(0, 16));
    return result;
  }
  void SetCommMode(const std::string& mode) override { inner_.SetCommMode(mode); }
  void CloseComPort() override { inner_.CloseComPort(); }
  void USB_Shutdown() override { inner_.USB_Shutdown(); }
  std::function<void(const std::string& hexIn)> before;
  std::vector<std::string> results;  // result and request of each call

 private:
  CommandObject& inner_;
};

// Runs each test on the "control" and the "bulk" phone, passed to the simulated backend through
// ZENLO_SIM_PHONES.
class DravikFilesEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  // The library is registered with regsvr first and must exit with 0 within 60 seconds, before its
  // object can be created by name.
  void SetUp() override {
    corvel::process::LaunchRequest request;
    request.program = fs::path(CORVEL_BIN_DIR) / "regsvr";
    request.arguments = {"/s", (fs::path(CORVEL_BIN_DIR) / "libTalvix.so").string()};
    request.detached = false;
    const auto started = corvel::process::current()->launch(request);
    ASSERT_TRUE(started.ok());
    ASSERT_EQ(corvel::process::waitForExit(started.pid, std::chrono::seconds(60)), 0);
    // The program's command object: the library's object on a thread of its
    // own, its time-out set on that thread.
    comm_.emplace("Talvix.CommZ3R");
    // Run hands the call to the command object's own thread, so the time-out is set where the
    // object lives.
    comm_->Run([](automation::Object& object) {
      std::array<automation::Variant, 1> timeout{2.0f};
      automation::invoke(*object, "SetCmdTimeout", timeout);
    });
    hooked_.emplace(*comm_);
    // The tool gets the hook, not the command thread, so every call it makes can be watched or
    // faulted.
    ports_.objComm = &*hooked_;
    ports_.sink = &sink_;
    ports_.waiter = &waiter_;
    ports_.opener = &opener_;
    ports_.programFolder = program_.path();
    // Ending the program only records the status, so a test never exits the test process.
    ports_.endProgram = [this](int status) { ended_ = status; };
    tool_.emplace(ports_, Pictures{});
    // The main window is loaded, shown and switched to the GSM mode before any listing; clearing
    // faults then drops any left by an earlier test.
    tool_->main().Form_Load();
    tool_->main().show();
    tool_->main().mnu11GSM_Click();
    PhoneFault("clear");
  }
  // Puts phone 0 back and clears faults so a removed or silent phone does not carry into the next
  // test; the null checks cover a SetUp that stopped before the library loaded.
  void TearDown() override {
    if (auto arrive = SimEntry<decltype(&CorvelSimPhoneArrive)>("CorvelSimPhoneArrive")) {
      arrive(0);
    }
    if (auto fault = SimEntry<decltype(&CorvelSimPhoneFault)>("CorvelSimPhoneFault")) {
      fault(0, "clear");
    }
    if (comm_) comm_->USB_Shutdown();
  }

  Tree& tree() { return tool_->tree(); }
  void List() {
    tool_->main().findChild<QPushButton*>("cmdViewFiles")->click();
  }
  // Saves the file of a path; true when the "File Saved As" box came.
  bool Save(const std::string& path) {
    // Cleared first so shown[0] is the box of this save alone.
    sink_.shown.clear();
    if (!tree().SelectPath(path)) {
      ADD_FAILURE() << "no node " << path;
      return false;
    }
    tree().findChild<QPushButton*>("cmdSaveFile")->click();
    // True only for exactly one box, and that the "File Saved As" one.
    return sink_.shown.size() == 1 && sink_.shown[0].title == "File Saved As";
  }
  fs::path Saved(const std::string& name) { return program_.path() / "FS_Files" / name; }
  std::string Results() {
    std::string all;
    for (const auto& line : hooked_->results) all += line + "\n";
    return all;
  }
  std::string Boxes() {
    std::string all;
    for (const auto& box : sink_.shown) all += box.title + ": " + box.text + "\n";
    return all;
  }

  // Members are built in declaration order: the registry path exists before CORVEL_REGISTRY is
  // set, and all variables are set before SetUp builds the command thread and tool.
  corvel::testing::TempFolder program_{"dravik-files-e2e"};
  corvel::testing::TempFolder registryFolder_;
  corvel::testing::ScopedEnv registry_{"CORVEL_REGISTRY",
                                       (registryFolder_.path() / "registry.ini").string()};
  corvel::testing::ScopedEnv backend_{"ZENLO_DEVICE_BACKEND", "simulated"};
  corvel::testing::ScopedEnv phones_{"ZENLO_SIM_PHONES", std::string(GetParam())};
  testing::RecordingSink sink_;
  testing::NotingWaiter waiter_;
  testing::RecordingOpener opener_;
  std::optional<app::CommandThread> comm_;
  std::optional<HookedCommandObject> hooked_;
  ToolPorts ports_;
  std::optional<int> ended_;
  std::optional<Tool> tool_;
};

TEST_P(DravikFilesEndToEnd, ListsEveryFileAndSavesThemByteForByte) {
  const PhoneFileSystem& phone = PhoneFileSystem::standard();
  List();
  ASSERT_TRUE(sink_.shown.empty()) << Boxes();
  ASSERT_TRUE(tree().isVisible());
  // The tool's count is an int16_t, so the phone's file count is cast to compare.
  EXPECT_EQ(tool_->state.intFileCount, static_cast<int16_t>(phone.files().size()));
  for (const auto& file : phone.files()) {
    // Each path is looked up cut to core::kNameBytes.
    EXPECT_TRUE(tree().SelectPath(file.path.substr(0, core::kNameBytes))) << file.path;
  }
  // A nested text file, an empty file, a binary file and a picture.
  for (const char* path : {"/b/user/notes/today.txt", "/a/empty.dat", "/b/data/tail08.bin",
                           "/a/pics/wallpaper.jpg"}) {
    ASSERT_TRUE(Save(path)) << path << "\n" << Boxes();
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(sink_.shown[0].text, Saved(name).string());
    const std::string saved = ReadAll(Saved(name));
    // Sizes are compared apart so a length mismatch shows as numbers; EXPECT_TRUE on the contents
    // keeps binary bytes out of the message.
    EXPECT_EQ(saved.size(), Content(phone, path).size()) << path;
    EXPECT_TRUE(saved == Content(phone, path)) << path;
  }
  // A good read on either phone brings no pause.
  for (const double wait : waiter_.waits) EXPECT_LT(wait, 0.5 + 1e-9);
}

TEST_P(DravikFilesEndToEnd, AFolderSendsNothing) {
  List();
  ASSERT_TRUE(sink_.shown.empty()) << Boxes();
  int sent = 0;
  // Counts any command at all: selecting a folder must send none.
  hooked_->before = [&](const std::string&) { ++sent; };
  EXPECT_FALSE(Save("/a/audio"));
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(sink_.shown.at(0).text,
            "You have selected a folder. Select a file to save it on the disk.");
}

TEST_P(DravikFilesEndToEnd, APhoneRemovedMidSaveLeavesNoFile) {
  List();
  ASSERT_TRUE(sink_.shown.empty()) << Boxes();
  int reads = 0;
  hooked_->before = [&](const std::string& hexIn) {
    // The third read is faulted just before it goes out, so part of the file has been read when
    // the phone goes.
    if (hexIn == core::kFsacRead && ++reads == 3) PhoneFault("remove");
  };
  EXPECT_FALSE(Save("/a/sys/boot.log"));
  ASSERT_FALSE(sink_.shown.empty());
  EXPECT_EQ(sink_.shown[0].text, core::kPhoneDisconnected)
      << Boxes() << Results();
  EXPECT_FALSE(fs::exists(Saved("boot.log")));
  EXPECT_FALSE(tree().isVisible());
  // After the error the main window is left usable, not disabled.
  EXPECT_TRUE(tool_->main().isEnabled());
}

// A phone that stops answering in the middle of a save is a phone that has
// gone: one time-out, the disconnected box, and nothing more sent to it.
TEST_P(DravikFilesEndToEnd, APhoneThatFallsSilentMidSaveIsWaitedForOnce) {
  List();
  ASSERT_TRUE(sink_.shown.empty()) << Boxes();
  int reads = 0;
  int sentAfterSilence = 0;
  hooked_->before = [&](const std::string& hexIn) {
    // On the call that makes reads 3 this line saw 2, so the silenced read itself is not counted;
    // any later command is.
    if (reads >= 3) ++sentAfterSilence;
    if (hexIn == core::kFsacRead && ++reads == 3) PhoneFault("no_answer");
  };
  EXPECT_FALSE(Save("/a/sys/boot.log"));
  EXPECT_EQ(sentAfterSilence, 0) << Results();
  // Exactly one box, the disconnected one.
  EXPECT_EQ(Boxes(), std::string("ERROR!: ") + core::kPhoneDisconnected + "\n") << Results();
  EXPECT_FALSE(fs::exists(Saved("boot.log")));
  EXPECT_FALSE(tree().isVisible());
  EXPECT_TRUE(tool_->main().isEnabled());
  // rfind at position 0 returning 0 means the status text starts with this sentence.
  EXPECT_EQ(tool_->main().StatusText().rfind("The connection with the phone has been removed.", 0),
            0u)
      << tool_->main().StatusText();
}

// The program's end refuses the commands still to come: a save under way
// stops after the command the phone is answering, sends nothing more and
// leaves no file.
TEST_P(DravikFilesEndToEnd, ASaveStopsOnceCommandsAreRefused) {
  List();
  ASSERT_TRUE(sink_.shown.empty()) << Boxes();
  auto taken = SimEntry<decltype(&CorvelSimPhoneCommands)>("CorvelSimPhoneCommands");
  ASSERT_NE(taken, nullptr);
  int reads = 0;
  int takenWhenRefused = -1;
  hooked_->before = [&](const std::string& hexIn) {
    // The phone's command count is taken before the second read goes out, so any command reaching
    // the phone afterwards, that read included, moves the count.
    if (hexIn == core::kFsacRead && ++reads == 2) {
      comm_->RefuseCommands();
      takenWhenRefused = taken(0);
    }
  };
  EXPECT_FALSE(Save("/a/sys/boot.log"));
  // Exactly two reads shows no third read was even tried.
  ASSERT_EQ(reads, 2) << Results();
  EXPECT_EQ(taken(0), takenWhenRefused) << "commands reached the phone after the end\n"
                                         << Results();
  EXPECT_FALSE(fs::exists(Saved("boot.log")));
}

TEST_P(DravikFilesEndToEnd, HostileNamesStayInsideTheFilesFolder) {
  PhoneFault("hostile_names");
  // The expected contents come from this file system, built with the same arguments the fault is
  // tested against.
  const PhoneFileSystem phone = PhoneFileSystem::extended(true, 0);
  List();
  ASSERT_TRUE(sink_.shown.empty()) << Boxes();
  // Each hostile path with the name its file must get: "../.." climbing ends as "x", the bytes
  // 0x01, 0x1b and 0x7f each become '_', and only the part after a backslash is kept.
  const std::pair<std::string, std::string> saves[] = {
      {"/b/../../x", "x"},
      {"/b/evil/ctl\x01\x1b[2J\x7f.bin", "ctl__[2J_.bin"},
      {"/b/evil/back\\slash.bin", "slash.bin"},
  };
  for (const auto& [path, name] : saves) {
    ASSERT_TRUE(Save(path)) << Boxes();
    EXPECT_EQ(ReadAll(Saved(name)), Content(phone, path)) << name;
  }
  // A name of ".." is refused with an error box rather than saved.
  EXPECT_FALSE(Save("/b/evil/.."));
  EXPECT_EQ(sink_.shown.at(0).title, "ERROR!");
  // Nothing anywhere but in FS_Files.
  std::vector<std::string> outside;
  // Anything other than FS_Files itself or a file directly in it counts as written outside.
  for (const auto& entry : fs::recursive_directory_iterator(program_.path())) {
    if (entry.path().parent_path() != program_.path() / "FS_Files" &&
        entry.path() != program_.path() / "FS_Files") {
      outside.push_back(entry.path().string());
    }
  }
  // The streamed message is evaluated only on failure, when outside has an entry.
  EXPECT_TRUE(outside.empty()) << outside.front();
  // Three files: the three saves, the refused ".." adding none.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.path() / "FS_Files"),
                          fs::directory_iterator()),
            3);
}

// The parameter names each instance, as in Phones/DravikFilesEndToEnd.AFolderSendsNothing/control.
INSTANTIATE_TEST_SUITE_P(Phones, DravikFilesEndToEnd, ::testing::Values("control", "bulk"),
                         [](const auto& row) { return std::string(row.param); });

}  // namespace
}  // namespace dravik::windows
