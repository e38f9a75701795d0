// CommLegacy: raw hex over the serial line, against the serial seam's
// scripted far end (outcomes, whatever transport mode is chosen) and end to
// end against the simulated phone on a pseudo-terminal; its by-name calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classes/comm_legacy.h"
#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/automation/error.h"
#include "corvel/sim/phone_sim_process.h"
#include "scripted_serial_seam.h"
#include "state/text.h"
#include "talvix_test_support.h"
#include "transports/serial_line.h"

using namespace std::chrono_literals;
namespace automation = corvel::automation;
namespace serial = corvel::serial;
using talvix::CommLegacy;
using talvix::testing::automationErrorOf;
using talvix::testing::onFreshThread;
using talvix::testing::ProgramFolder;

namespace {

struct Raw {
  int32_t status;
  std::string hexOut, sent, returned;
  bool operator==(const Raw&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Raw& r) {
  return os << r.status << " HexOut=" << r.hexOut << " FullSendData=" << r.sent
            << " FullReturnData=" << r.returned;
}

// RAW_DATA with outputs that hold "before" when the call starts, to see
// which of them it writes.
Raw rawData(CommLegacy& legacy, const std::string& hexIn, bool writePort) {
  Raw r{0, "before", "before", "before"};
  r.status = legacy.RAW_DATA(hexIn, r.hexOut, r.sent, r.returned, writePort);
  return r;
}

std::string hex(std::string_view bytes) { return talvix::text::hexOfBytes(bytes); }

// ---------------------------------------------------------------------------
// The scripted far end, with a manual clock so that time-outs pass at once.

class LegacyOverFakeLine : public ::testing::Test, protected talvix::testing::ScriptedSerialSeam {
 protected:
  ProgramFolder folder;
};

TEST_F(LegacyOverFakeLine, OutcomesOfRawData) {
  struct Case {
    const char* name;
    bool openPort;
    const char* mode;  // the thread's transport mode
    const char* hexIn;
    bool writePort;
    std::optional<std::string> reply;  // what the far end answers to a write
    Raw expected;
    std::string written;
    std::string later = {};  // more of the reply, 8 ms after the first bytes
  } cases[] = {
      {"not written",
       true,
       "RS232",
       "0102",
       false,
       "\x12\x34",
       {1, "before", "0102", "before"},
       ""},
      {"port closed", false, "", "0102", true, "\x12\x34", {-1, "before", "0102", "before"}, ""},
      {"two-byte reply",
       true,
       "RS232",
       "A1B2C3",
       true,
       "\x12\x34",
       {8, "1234", "A1B2C3", "1234"},
       "\xA1\xB2\xC3"},
      {"any bytes are data",
       true,
       "RS232",
       "00",
       true,
       std::string("\x00\xFF\x7E", 3),
       {8, "00FF7E", "00", "00FF7E"},
       std::string(1, '\0')},
      {"no reply",
       true,
       "RS232",
       "0102",
       true,
       std::nullopt,
       {-3, "before", "0102", "before"},
       "\x01\x02"},
      {"not hex", true, "RS232", "01G2", true, "\x12\x34", {-2, "before", "01G2", "before"}, ""},
      {"nothing to send", true, "RS232", "", true, "\x12\x34", {-2, "before", "", "before"}, ""},
      // The reply is all that comes until the line falls quiet: bytes
      // after a 7E are not cut off and left for the next send to drop.
      {"more after a flag",
       true,
       "RS232",
       "0C",
       true,
       std::string("\x01\x02\x03\x7E", 4),
       {8, "0102037E0405", "0C", "0102037E0405"},
       "\x0C",
       "\x04\x05"},
      {"link library mode chosen",
       true,
       "ZENLOUSB",
       "0304",
       true,
       "\x56\x78",
       {8, "5678", "0304", "5678"},
       "\x03\x04"},
  };
  for (const auto& c : cases) {
    peer().written.clear();
    peer().onWrite = [&](serial::FakePeer& p, std::string_view) {
      if (c.reply) p.arrive(*c.reply, 1ms);
      if (!c.later.empty()) p.arrive(c.later, 9ms);
    };
    onFreshThread([&](talvix::GlobalModuleVars& g) {
      if (c.openPort) {
        int32_t port = 3;
        int32_t baud = 115200;
        ASSERT_EQ(talvix::SetupSerialPort(g, port, baud), 1) << c.name;
      }
      g.strCommMode = c.mode;
      g.bZenloActive = std::string(c.mode) == "ZENLOUSB";
      auto object = CommLegacy::create();
      EXPECT_EQ(rawData(static_cast<CommLegacy&>(*object), c.hexIn, c.writePort), c.expected)
          << c.name;
      EXPECT_EQ(hex(peer().written), hex(c.written)) << c.name;
      EXPECT_EQ(g.strCommMode, c.mode) << c.name;
    });
  }
}

// ---------------------------------------------------------------------------
// Members called by name.

TEST(LegacyByName, ValidationHandsTheReplyOverWhateverItHolds) {
  struct Case {
    const char* name;
    const char* hexIn;
    int32_t status;
    const char* hexOut;
  } cases[] = {
      {"empty reply", "", -4, ""},
      {"two bytes", "FFFF", 8, "FFFF"},
      {"not even hex", "zz", 8, "zz"},
  };
  onFreshThread([&] {
    auto object = CommLegacy::create();
    auto& legacy = static_cast<CommLegacy&>(*object);
    for (const auto& c : cases) {
      std::string cmdType = "anything";
      std::string hexIn = c.hexIn;
      std::string hexOut = "before";
      EXPECT_EQ(legacy.ValidateCmdLegacy(cmdType, hexIn, hexOut), c.status) << c.name;
      EXPECT_EQ(hexOut, c.hexOut) << c.name;
    }
  });
}

TEST(LegacyByName, FunctionInterfaceCallsTheNamedMemberWithTheFiveArguments) {
  struct Case {
    const char* name;
    const char* cmd;
    int32_t error;   // the automation error raised, 0 for none
    int16_t result;  // when none
  } cases[] = {
      {"upper case", "RAW_DATA", 0, 1},
      {"lower case", "raw_data", 0, 1},
      {"mixed case", "Raw_Data", 0, 1},
      {"no such member", "RAW", automation::err::NoSuchMember, 0},
      {"empty name", "", automation::err::NoSuchMember, 0},
      {"a member of three arguments", "ValidateCmdLegacy", automation::err::WrongArgCount, 0},
      {"itself, of six", "FunctionInterface", automation::err::WrongArgCount, 0},
  };
  onFreshThread([&] {
    auto object = CommLegacy::create();
    auto& legacy = static_cast<CommLegacy&>(*object);
    for (const auto& c : cases) {
      std::string cmd = c.cmd;
      std::string hexIn = "0102";
      std::string hexOut = "out";
      std::string sent = "sent";
      std::string returned = "returned";
      bool writePort = false;
      int16_t result = 0;
      EXPECT_EQ(automationErrorOf([&] {
                  result = legacy.FunctionInterface(cmd, hexIn, hexOut, sent, returned, writePort);
                }),
                c.error)
          << c.name;
      EXPECT_EQ(hexIn, "0102") << c.name;
      EXPECT_EQ(hexOut, "out") << c.name;
      EXPECT_EQ(returned, "returned") << c.name;
      if (c.error == 0) {
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(sent, "0102") << c.name;  // RAW_DATA's write comes back
      } else {
        EXPECT_EQ(sent, "sent") << c.name;  // nothing was called
      }
    }

    // Late bound, as a client calls it: the by-reference write comes back
    // and the result is a 16-bit integer.
    std::vector<automation::Variant> args{
        automation::Variant(std::string("raw_data")), automation::Variant(std::string("0A0B")),
        automation::Variant(std::string()),           automation::Variant(std::string()),
        automation::Variant(std::string()),           automation::Variant::boolean(false)};
    const automation::Variant r = automation::invoke(legacy, "functioninterface", args);
    EXPECT_EQ(r.type(), automation::VarType::Int16);
    EXPECT_EQ(automation::toInt16(r), 1);
    EXPECT_EQ(automation::toText(args[3]), "0A0B");
  });
}

// ---------------------------------------------------------------------------
// End to end: the simulated phone on a pseudo-terminal, the port opened by
// a CommZ3R of the same thread.

TEST(LegacyOnSimulatedPhone, RawDataReachesThePhoneAndItsAnswerComesBack) {
  ProgramFolder folder;
  talvix::testing::Environment env;
  env.set("CORVEL_REGISTRY", (folder.path() / "registry.ini").string());
  const auto stateDir = folder.path() / "phone-state";
  std::filesystem::create_directories(stateDir);
  corvel::sim::PhoneSimProcess phone(
      PHONE_SIM_PATH, {"--serial", "--tci", TALVIX_DATA_DIR, "--state", stateDir.string()});
  constexpr int kPort = 9;
  env.set("CORVEL_COM" + std::to_string(kPort), phone.device());

  onFreshThread([&] {
    auto legacyObject = CommLegacy::create();
    auto& legacy = static_cast<CommLegacy&>(*legacyObject);
    EXPECT_EQ(rawData(legacy, hex("ATI\r"), true).status, -1) << "no port open yet";

    auto z3rObject = talvix::CommZ3R::create();
    auto& z3r = static_cast<talvix::CommZ3R&>(*z3rObject);
    ASSERT_EQ(z3r.SetupComPort(kPort, 115200), 1);
    z3r.SetCmdTimeout(10.0f);

    const Raw r = rawData(legacy, hex("ATI\r"), true);
    ASSERT_EQ(r.status, 8) << r;
    EXPECT_EQ(r.hexOut, r.returned);
    EXPECT_EQ(r.sent, "4154490D");
    // The phone echoes the line and answers it.
    EXPECT_EQ(r.hexOut.substr(0, 8), "4154490D");
    EXPECT_NE(r.hexOut.find(hex("CORVEL SIMULATED PHONE")), std::string::npos) << r.hexOut;
    EXPECT_NE(r.hexOut.find(hex("OK")), std::string::npos) << r.hexOut;

    // By name, in any case, over the same line.
    std::string cmd = "raw_data";
    std::string hexIn = hex("AT+CGMR\r");
    std::string hexOut;
    std::string sent;
    std::string returned;
    bool writePort = true;
    EXPECT_EQ(legacy.FunctionInterface(cmd, hexIn, hexOut, sent, returned, writePort), 8);
    EXPECT_EQ(hexOut, returned);
    EXPECT_EQ(hexOut.substr(0, hexIn.size()), hexIn);
    EXPECT_NE(hexOut.find(hex("OK")), std::string::npos) << hexOut;

    // Two diagnostic requests in one text: the phone answers both, and the
    // second reply is handed over with the first, not left behind its
    // closing flag for the next send to throw away.
    const Raw two = rawData(legacy, "0C143A7E" "01F1E17E", true);
    ASSERT_EQ(two.status, 8) << two;
    std::vector<std::string> frames;
    std::size_t from = 0;
    for (std::size_t i = 0; i + 1 < two.hexOut.size(); i += 2) {
      if (two.hexOut.compare(i, 2, "7E") != 0) continue;
      frames.push_back(two.hexOut.substr(from, i + 2 - from));
      from = i + 2;
    }
    EXPECT_EQ(from, two.hexOut.size()) << "bytes after the last frame: " << two.hexOut;
    ASSERT_EQ(frames.size(), 2u) << two.hexOut;
    EXPECT_EQ(frames[0].substr(0, 2), "0C") << two.hexOut;
    EXPECT_EQ(frames[1].substr(0, 2), "01") << two.hexOut;
    z3r.CloseComPort();
  });
}

}  // namespace
