// The command library's test kit: a scratch program folder, environment
// variables set for one test, a runner that gives a body a fresh thread (and
// so a fresh state record), and one test command with all its outputs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvel/automation/conversions.h"
#include "corvel/automation/dispatch.h"
#include "corvel/testing/automation_error.h"
#include "corvel/testing/scoped.h"
#include "state/global_module_vars.h"
#include "state/library_paths.h"
#include "z3r/driver.h"

namespace talvix::testing {

using corvel::testing::automationErrorOf;

// A scratch program folder: the library's folder points at it, and it holds
// the ".tci" files a test writes.
class ProgramFolder {
 public:
  ProgramFolder() : folder_(stem()) { setLibraryFolderForTesting(folder_.path()); }
  ~ProgramFolder() {
    setLibraryFolderForTesting({});
    // A test may have taken the folder's permissions away.
    std::error_code ec;
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

  // One ".tci" row: number, name, opcode wrapped as the files carry it.
  static std::string row(const std::string& name, const std::string& opcode) {
    return "1\t" + name + "\t0x_" + opcode + "_\n";
  }
  void write(const std::string& file, const std::string& text) const {
    std::ofstream(path() / file, std::ios::binary) << text;
  }
  std::string read(const std::string& file) const {
    std::ifstream in(path() / file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string stem() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "talvix";
    std::string name = std::string("talvix-") + info->test_suite_name() + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised tests
    }
    return name;
  }

  corvel::testing::TempFolder folder_;
};

// Environment variables a test sets, each restored (latest first) when the
// test's Environment goes.
class Environment {
 public:
  Environment() = default;
  ~Environment() {
    while (!entries_.empty()) entries_.pop_back();
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void set(const std::string& name, const std::string& value) { entries_.emplace_back(name, value); }
  void unset(const std::string& name) { entries_.emplace_back(name, std::nullopt); }

 private:
  struct Entry {
    Entry(std::string n, const std::optional<std::string>& value)
        : name(std::move(n)), scope(name.c_str(), value) {}
    std::string name;
    corvel::testing::ScopedEnv scope;
  };
  std::list<Entry> entries_;
};

// Runs `body` on a thread of its own and waits for it, so that it starts
// from a fresh state record. A body that takes the record is given it.
template <typename Fn>
void onFreshThread(Fn&& body) {
  std::thread t([&] {
    if constexpr (std::is_invocable_v<Fn&, GlobalModuleVars&>) {
      body(threadState());
    } else {
      body();
    }
  });
  t.join();
}

// One TESTCMD and everything it hands back.
struct Outcome {
  int16_t status;
  std::string hexOut, sent, returned;
};

struct CommandOptions {
  bool writePort = true;
  bool spy = false;
  // What the outputs hold before the call, to see that it writes them.
  const char* before = "";
};

inline Outcome runTestCommand(GlobalModuleVars& g, const std::string& cmd,
                              const std::string& hexIn, const CommandOptions& options = {}) {
  Outcome o{};
  o.hexOut = o.sent = o.returned = options.before;
  o.status = TESTCMD(g, options.spy, cmd, hexIn, o.hexOut, o.sent, o.returned, options.writePort);
  return o;
}

// One TESTCMD of a CommZ3R or CommQC object, called by member name as a
// scripting client calls it.
inline Outcome invokeTestCommand(corvel::automation::Dispatch& comm, const std::string& cmd,
                                 const std::string& hexIn) {
  namespace automation = corvel::automation;
  std::vector<automation::Variant> args{
      automation::Variant(cmd), automation::Variant(hexIn), automation::Variant(""),
      automation::Variant(""),  automation::Variant(""),    automation::Variant::boolean(true)};
  Outcome o{};
  o.status = automation::toInt16(automation::invoke(comm, "TESTCMD", args));
  o.hexOut = args[2].text();
  o.sent = args[3].text();
  o.returned = args[4].text();
  return o;
}

// The parent application's utilities object as far as the spy lines go:
// it records each line it is given.
class SpyRecorder final : public corvel::automation::Dispatch {
 public:
  const corvel::automation::ClassInfo& classInfo() const override {
    static const corvel::automation::ClassInfo info(
        "Utilities", {corvel::automation::method<&SpyRecorder::DisplaySerialSpyMessage>(
                         "DisplaySerialSpyMessage")});
    return info;
  }
  void DisplaySerialSpyMessage(std::string text) { lines.push_back(std::move(text)); }
  std::vector<std::string> lines;
};

}  // namespace talvix::testing
