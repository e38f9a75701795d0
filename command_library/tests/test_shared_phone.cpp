// Scripting threads that share one phone. Each thread creates its own
// objects by ProgID, as a script does (the library keeps its state per
// thread), and every thread reaches the phone through the one link library
// of the process, on the simulated phone behind it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvel/automation/scripting_host.h"
#include "corvel/sim/control.h"
#include "corvel/testing/scoped.h"
#include "sim_fault_switch.h"

namespace {

using namespace std::chrono_literals;

struct VariantFree {
  void operator()(AutoVariant* v) const { AutoVariantFree(v); }
};
using Variant = std::unique_ptr<AutoVariant, VariantFree>;

Variant text(const std::string& value) {
  Variant v(AutoVariantNew());
  AutoVariantSetText(v.get(), value.c_str());
  return v;
}
Variant flag(bool value) {
  Variant v(AutoVariantNew());
  AutoVariantSetInt(v.get(), 11, value ? -1 : 0);
  return v;
}
Variant integer(int32_t value) {
  Variant v(AutoVariantNew());
  AutoVariantSetInt(v.get(), 2, value);
  return v;
}
Variant single(double value) {
  Variant v(AutoVariantNew());
  AutoVariantSetReal(v.get(), 4, value);
  return v;
}
std::string textOf(AutoVariant* v) {
  const char* text = AutoVariantText(v);
  return text != nullptr ? text : "";
}
template <typename... Values>
std::vector<Variant> arguments(Values... values) {
  std::vector<Variant> all;
  (all.push_back(std::move(values)), ...);
  return all;
}

// What one TESTCMD hands back.
struct Outcome {
  int32_t status = 0;
  std::string hexOut, sent, returned;
};

// One object of the command library as a script holds it: created by its
// ProgID, its members called by name.
class ScriptObject {
 public:
  explicit ScriptObject(const char* progId) {
    EXPECT_EQ(AutoCreateObject(progId, &object_), 0) << progId << ": " << AutoLastError();
  }
  ~ScriptObject() { AutoRelease(object_); }
  ScriptObject(const ScriptObject&) = delete;
  ScriptObject& operator=(const ScriptObject&) = delete;

  int32_t call(const char* member, const std::vector<Variant>& args = {}) {
    std::vector<AutoVariant*> argv;
    for (const Variant& a : args) argv.push_back(a.get());
    Variant result(AutoVariantNew());
    const int32_t error = AutoInvoke(object_, member, static_cast<int32_t>(argv.size()),
                                     argv.data(), nullptr, result.get());
    EXPECT_EQ(error, 0) << member << ": " << AutoLastError();
    return AutoVariantInt(result.get());
  }

  Outcome testcmd(const std::string& cmd, const std::string& hexIn) {
    Variant args[] = {text(cmd), text(hexIn), text(""), text(""), text(""), flag(true)};
    AutoVariant* argv[6];
    for (int i = 0; i < 6; ++i) argv[i] = args[i].get();
    const int32_t byRef[6] = {0, 0, 1, 1, 1, 0};
    Variant result(AutoVariantNew());
    Outcome o;
    const int32_t error = AutoInvoke(object_, "TESTCMD", 6, argv, byRef, result.get());
    EXPECT_EQ(error, 0) << cmd << ": " << AutoLastError();
    o.status = AutoVariantInt(result.get());
    o.hexOut = textOf(argv[2]);
    o.sent = textOf(argv[3]);
    o.returned = textOf(argv[4]);
    return o;
  }

  // Selects `mode` and waits for the phone's interface of `kind`; false
  // when either fails.
  bool reach(const char* mode, const char* kind, double timeout) {
    if (call("SetCommMode", arguments(text(mode))) != 1) return false;
    if (call("USB_GetInterfaceHandle", arguments(flag(false), integer(0), text(kind))) != 1) {
      return false;
    }
    call("SetCmdTimeout", arguments(single(timeout)));
    return true;
  }

 private:
  AutoObject* object_ = nullptr;
};

// Element `id`, record 1, 4 bytes from offset 0, as RDELEM and STELEM take it.
std::string elementAddress(int id) {
  char address[17];
  std::snprintf(address, sizeof address, "%04X000100000004", static_cast<unsigned>(id));
  return address;
}
// A value of 4 bytes that tells the elements apart, and another.
std::string valueOf(int id) {
  char value[9];
  std::snprintf(value, sizeof value, "5EED%04X", static_cast<unsigned>(id));
  return value;
}
std::string otherValueOf(int id) {
  char value[9];
  std::snprintf(value, sizeof value, "0BAD%04X", static_cast<unsigned>(id));
  return value;
}
// The diagnostic non-volatile item `id` as NV_READ and NV_WRITE take it
// (low byte first), and a value of 3 bytes for it.
std::string itemOf(int id) {
  char item[5];
  std::snprintf(item, sizeof item, "%02X%02X", static_cast<unsigned>(id & 0xFF),
                static_cast<unsigned>(id >> 8));
  return item;
}
std::string itemValueOf(int id) {
  char value[7];
  std::snprintf(value, sizeof value, "A1%04X", static_cast<unsigned>(id));
  return value;
}
// An AT command line as hex text.
std::string atLine(const std::string& line) {
  std::string hex;
  char pair[3];
  for (const char c : line + "\r") {
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// The phone's feature tables, elements 74 to 81: one for each of eight threads.
constexpr int kFirstElement = 74;

constexpr int kSuccess = 8;   // a reply with data, for either class
constexpr int kNoReply = -3;  // nothing received before the time-out

class SharedPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    void* library = ::dlopen(CORVEL_BIN_DIR "/libTalvix.so", RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto registerServer = reinterpret_cast<int32_t (*)()>(::dlsym(library, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), 0);
    // The link stays started for the whole test, whichever thread ends
    // first; this object also reads what the phone holds afterwards.
    keeper_ = std::make_unique<ScriptObject>("Talvix.CommZ3R");
    ASSERT_TRUE(keeper_->reach("ZENLOUSB", "TEST COMMAND", 10.0));
    switchFault("clear");
  }
  void TearDown() override {
    if (keeper_) {
      switchFault("clear");
      keeper_->call("USB_Shutdown");
    }
  }

  static void switchFault(const std::string& fault) {
    talvix::testing::switchSimFault(CORVEL_BIN_DIR, CORVEL_SIM_DEVICES_LIBRARY, fault);
  }
  // The commands the phone has taken so far, counted as they arrive.
  static int phoneCommands() {
    void* handle =
        ::dlopen(CORVEL_BIN_DIR "/" CORVEL_SIM_DEVICES_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return -1;
    auto count = TALVIX_SIM_CONTROL_ENTRY(handle, CorvelSimPhoneCommands);
    const int taken = count ? count(0) : -1;
    ::dlclose(handle);
    return taken;
  }
  // The phone's answer to the next reply only: late by `ms` milliseconds.
  static void delayNextReply(int ms) {
    switchFault("delay=" + std::to_string(ms));
    switchFault("times=1");
  }

  // Writes `value` into element `id` and checks it is stored.
  void store(int id, const std::string& value) {
    const Outcome w = keeper_->testcmd("STELEM", elementAddress(id) + value);
    ASSERT_EQ(w.status, kSuccess) << w.returned;
    ASSERT_EQ(keeper_->testcmd("RDELEM", elementAddress(id)).hexOut, "00" + value);
  }
  std::string elementHolds(int id) { return keeper_->testcmd("RDELEM", elementAddress(id)).hexOut; }

  corvel::testing::TempFolder scratch_{"talvix-shared-phone"};
  corvel::testing::ScopedEnv registry_{"CORVEL_REGISTRY",
                                       (scratch_.path() / "registry.ini").string()};
  corvel::testing::ScopedEnv backend_{"ZENLO_DEVICE_BACKEND", "simulated"};
  corvel::testing::ScopedEnv phones_{"ZENLO_SIM_PHONES", "control+modemport"};
  std::unique_ptr<ScriptObject> keeper_;
};

// One script of a run: an object of its own, a set-up command, and the
// command it then repeats, whose answer must begin with `answer`.
struct Script {
  const char* progId;
  std::string setUpCmd, setUpHexIn;
  std::string cmd, hexIn;
  std::string answer;
};

Script elementReader(int n) {
  const int id = kFirstElement + n;
  return {.progId = "Talvix.CommZ3R",
          .setUpCmd = "STELEM",
          .setUpHexIn = elementAddress(id) + valueOf(id),
          .cmd = "RDELEM",
          .hexIn = elementAddress(id),
          .answer = "00" + valueOf(id)};
}
Script itemReader(int n) {
  const int id = 0x3100 + n;
  return {.progId = "Talvix.CommQC",
          .setUpCmd = "NV_WRITE",
          .setUpHexIn = itemOf(id) + itemValueOf(id),
          .cmd = "NV_READ",
          .hexIn = itemOf(id),
          .answer = itemOf(id) + itemValueOf(id)};
}
// The phone echoes an AT command line before its answer.
Script atAsker(const std::string& line) {
  return {.progId = "Talvix.CommZ3R",
          .setUpCmd = "",
          .setUpHexIn = "",
          .cmd = "RAW_DATA",
          .hexIn = atLine(line),
          .answer = atLine(line) + "0D0A"};
}

struct Run {
  const char* name;
  std::vector<Script> scripts;
};

class ScriptsOnOnePhone : public SharedPhone, public ::testing::WithParamInterface<Run> {};

// Scripts on threads of their own drive the one phone at once, each with its
// own object, over and over, from a phone that takes a millisecond to answer:
// every command gets its own answer, never another thread's.
TEST_P(ScriptsOnOnePhone, EveryCommandGetsItsOwnAnswer) {
  constexpr int kRepeats = 25;
  const std::vector<Script>& scripts = GetParam().scripts;
  struct Tally {
    std::string setUpFailure;
    int wrong = 0;
    std::string firstWrong;
  };
  std::vector<Tally> tallies(scripts.size());
  switchFault("delay=1");
  std::latch allReady(static_cast<std::ptrdiff_t>(scripts.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    threads.emplace_back([&, i] {
      const Script& script = scripts[i];
      Tally& tally = tallies[i];
      ScriptObject comm(script.progId);
      if (!comm.reach("ZENLOUSB", "ANY", 10.0)) {
        tally.setUpFailure = "no interface";
      } else if (!script.setUpCmd.empty()) {
        const Outcome o = comm.testcmd(script.setUpCmd, script.setUpHexIn);
        if (o.status != kSuccess) tally.setUpFailure = "set-up gave " + std::to_string(o.status);
      }
      allReady.arrive_and_wait();
      if (!tally.setUpFailure.empty()) return;
      for (int n = 0; n < kRepeats; ++n) {
        const Outcome o = comm.testcmd(script.cmd, script.hexIn);
        if (o.status == kSuccess && o.hexOut.starts_with(script.answer)) continue;
        if (tally.wrong++ == 0) {
          tally.firstWrong = "status " + std::to_string(o.status) + " answer " + o.hexOut;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(scripts[i].cmd + " " + scripts[i].hexIn);
    EXPECT_EQ(tallies[i].setUpFailure, "");
    EXPECT_EQ(tallies[i].wrong, 0)
        << "first: " << tallies[i].firstWrong << "; expected " << scripts[i].answer;
  }
}

// The test-command interface: eight element readers. The modem interface:
// diagnostic item readers beside AT commands sent as raw data, which take
// the same interface.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, ScriptsOnOnePhone,
    ::testing::Values(Run{"TestCommand",
                          {elementReader(0), elementReader(1), elementReader(2), elementReader(3),
                           elementReader(4), elementReader(5), elementReader(6), elementReader(7)}},
                      Run{"Modem",
                          {itemReader(0), itemReader(1), itemReader(2), itemReader(3),
                           atAsker("ATI"), atAsker("AT+CGMR"), atAsker("AT+CGSN"), atAsker("AT")}}),
    [](const ::testing::TestParamInfo<Run>& row) { return std::string(row.param.name); });

// While one script's command waits for its late reply, another script's
// command on the same interface waits for its turn within its own time-out;
// when the turn does not come, it fails as unanswered and sends nothing:
// the phone never gets its write.
TEST_F(SharedPhone, ACommandWhoseTurnDoesNotComeFailsWithoutSending) {
  const int held = kFirstElement;
  const int waited = kFirstElement + 1;
  ASSERT_NO_FATAL_FAILURE(store(held, valueOf(held)));
  ASSERT_NO_FATAL_FAILURE(store(waited, valueOf(waited)));

  std::promise<void> holderReady;
  Outcome holderGot;
  Outcome waiterGot;
  bool holderOut = false;
  delayNextReply(1500);
  const int takenBefore = phoneCommands();
  std::thread holder([&] {
    ScriptObject comm("Talvix.CommZ3R");
    const bool reached = comm.reach("ZENLOUSB", "TEST COMMAND", 10.0);
    holderReady.set_value();
    if (reached) holderGot = comm.testcmd("RDELEM", elementAddress(held));
  });
  std::thread waiter([&] {
    ScriptObject comm("Talvix.CommZ3R");
    const bool reached = comm.reach("ZENLOUSB", "TEST COMMAND", 0.3);
    if (!reached || holderReady.get_future().wait_for(10s) != std::future_status::ready) return;
    // The phone has the holder's read and keeps its answer back: the holder
    // holds the interface's turn for as long.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (phoneCommands() == takenBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    holderOut = phoneCommands() > takenBefore;
    if (holderOut) waiterGot = comm.testcmd("STELEM", elementAddress(waited) + otherValueOf(waited));
  });
  holder.join();
  waiter.join();

  ASSERT_TRUE(holderOut) << "the holder's read never reached the phone";
  EXPECT_EQ(holderGot.status, kSuccess) << holderGot.returned;
  EXPECT_EQ(holderGot.hexOut, "00" + valueOf(held));
  EXPECT_EQ(waiterGot.status, kNoReply) << waiterGot.returned;
  EXPECT_EQ(waiterGot.returned, "");
  EXPECT_EQ(elementHolds(waited), "00" + valueOf(waited)) << "the write reached the phone";
}

}  // namespace
