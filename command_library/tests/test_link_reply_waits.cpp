// How long a command waits for its phone on the link library's modes, end
// to end: the classes driven by member name as the element tool and
// scripts drive them, over the link library of the program folder and the
// simulated phone behind it, with a pump hook on the calling thread as the
// element tool installs one. A reply that comes within the time-out, whole
// or in pieces, is taken; one that comes after it fails its command and is
// never taken for the next command's answer.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classes/comm_qc.h"
#include "classes/comm_z3r.h"
#include "corvel/automation/dispatch.h"
#include "corvel/messages/messages.h"
#include "corvel/sim/control.h"
#include "corvel/sim/loopback_address.h"
#include "sim_fault_switch.h"
#include "state/library_paths.h"
#include "state/status.h"
#include "talvix_test_support.h"

namespace {

namespace automation = corvel::automation;
using automation::Variant;
using Steady = std::chrono::steady_clock;
using talvix::testing::onFreshThread;

enum class Family { Z3R, QC };

// One way to the phone through the link library.
struct Way {
  const char* mode;
  const char* phones;  // ZENLO_SIM_PHONES; "lan" phones listen on an address of our own
  Family family;
  bool z3r05;  // the phone is spoken to in "Z3R05" frames
  // What a command gets when no reply comes within its time-out: the empty
  // reply fails its check (-4), or the link library's own code passes up
  // (14 a bulk read, 36 a USB LAN socket, 47 a modem reply).
  int32_t lateStatus;
};

constexpr Way kControl{"ZENLOUSB", "control", Family::Z3R, false, talvix::Fail_ValidateCmdZ3R};
constexpr Way kBulk{"ZENLOUSB", "bulk", Family::Z3R, true, 14};
constexpr Way kLan{"ZENLOTCPIP", "lan", Family::Z3R, true, 36};
constexpr Way kLanUsb{"ZENLOTCPIPUSB", "lan", Family::Z3R, true, 36};
constexpr Way kQcModemSlot{"ZENLOUSB", "control+modemport", Family::QC, false, 47};
constexpr Way kQcModemMode{"ZENLOUSBMODEM", "control+modemport", Family::QC, false, 47};

std::string wayName(const Way& way) {
  std::string name =
      std::string(way.family == Family::QC ? "QC_" : "") + way.mode + "_" + way.phones;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

struct Outcome {
  int32_t status;
  std::string hexOut, returned;
};

bool succeeded(int32_t status) {
  return status == talvix::TCSuccess_DataZ3R || status == talvix::TCSuccess_NoDataZ3R ||
         status == talvix::TCSuccess_DataPresentBitNotSet;
}

// Stands for the element tool's hook, which runs the window's pending
// events: each run keeps the thread for a while, as a repaint does. The
// commands here run with it installed, as they run in the tool, so that a
// wait that goes another way when the thread has a hook is seen here too.
void installBusyPumpHook() {
  corvel::messages::setPumpHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

// Element 100, record 4, 4 bytes.
const std::string kElement = "0064000400000004";

// Element 100, records 4 and 2, with what each holds; NV items 1 and 2.
const std::string kPairAddress[2] = {kElement, "0064000200000004"};
const std::string kPairData[2] = {"11111111", "22222222"};
const std::string kPairItem[2] = {"0100", "0200"};

// A client of one class on one way, on a thread of its own with the pump
// hook installed: what a script or the element tool does, member by member.
class LinkClient {
 public:
  // `lanAddress`: where the way's USB LAN phone listens, if it has one.
  LinkClient(const Way& way, std::string lanAddress)
      : way_(way), lanAddress_(std::move(lanAddress)) {
    if (way.family == Family::QC) {
      object_ = &qc_.emplace();
    } else {
      object_ = &z3r_.emplace();
    }
  }

  // Starts the way's mode and waits for the phone's interface.
  void start() {
    if (std::string(way_.phones) == "lan") {
      ASSERT_EQ(call("SetSocketsInfo", {Variant(lanAddress_), Variant(int32_t{11000})}),
                Variant(int16_t{1}));
    }
    ASSERT_EQ(call("SetCommMode", {Variant(way_.mode)}), Variant(int16_t{1}));
    if (way_.z3r05) call("SetCommandFormat", {Variant("Z3R05")});
    if (std::string(way_.mode) == "ZENLOTCPIP") {
      // The interface wait looks for the kind of slot the last command
      // used: on a plain USB LAN phone a client sends once first.
      command("VERSION", "");
    }
    ASSERT_EQ(call("USB_GetInterfaceHandle",
                   {Variant::boolean(false), Variant(int16_t{0}), Variant("ANY")}),
              Variant(int16_t{1}));
    fault("clear");
  }

  void timeOut(float seconds) { call("SetCmdTimeout", {Variant(seconds)}); }

  // Switches the phone's faults for its next reply only.
  void faultNextReply(const std::vector<std::string>& faults) {
    fault("clear");
    for (const std::string& f : faults) fault(f);
    fault("times=1");
  }
  void fault(const std::string& f) {
    talvix::testing::switchSimFault(CORVEL_BIN_DIR, CORVEL_SIM_DEVICES_LIBRARY, f);
  }

  Outcome command(const std::string& name, const std::string& hexIn) {
    std::vector<Variant> args{Variant(name), Variant(hexIn), Variant(""),
                              Variant(""),   Variant(""),    Variant::boolean(true)};
    const Variant status = automation::invoke(*object_, "TESTCMD", args);
    return {automation::toInt32(status), args[2].text(), args[4].text()};
  }

  // The command each way answers, and what shows that the reply answered
  // it: the element's data after the phone's status byte, or the status
  // read's own opcode.
  Outcome read() {
    return way_.family == Family::QC ? command("STATUS", "") : command("RDELEM", kElement);
  }
  void expectReadAnswered(const Outcome& o, const std::string& element) {
    if (way_.family == Family::QC) {
      EXPECT_EQ(o.status, talvix::TCSuccess_DataQC) << o.returned;
      EXPECT_EQ(o.returned.substr(0, 2), "0C") << o.returned;
    } else {
      EXPECT_TRUE(succeeded(o.status)) << o.status << " " << o.returned;
      EXPECT_EQ(o.hexOut, "00" + element) << o.returned;
    }
  }
  void store(const std::string& element, const std::string& address = kElement) {
    if (way_.family == Family::QC) return;
    const Outcome o = command("STELEM", address + element);
    ASSERT_TRUE(succeeded(o.status)) << o.status << " " << o.returned;
  }

  // Reads of two things by the same command, so that their replies carry
  // the same opcode and only their data tell them apart: two elements
  // holding kPairData, or two NV items (whose reply echoes the item in
  // front of its data).
  void storePair() {
    for (int which : {0, 1}) store(kPairData[which], kPairAddress[which]);
  }
  Outcome readOfPair(int which) {
    return way_.family == Family::QC ? command("NV_READ", kPairItem[which])
                                     : command("RDELEM", kPairAddress[which]);
  }
  // What the reply of readOfPair(which) begins with.
  std::string pairReplyStart(int which) const {
    return way_.family == Family::QC ? kPairItem[which] : "00" + kPairData[which];
  }
  void expectPairReadAnswered(const Outcome& o, int which) {
    EXPECT_TRUE(way_.family == Family::QC ? o.status == talvix::TCSuccess_DataQC
                                          : succeeded(o.status))
        << o.status << " " << o.returned;
    EXPECT_EQ(o.hexOut.substr(0, pairReplyStart(which).size()), pairReplyStart(which))
        << o.returned;
  }

  // A command of another kind: a late reply to the read is not taken for
  // it, nor does it hide the command's own reply.
  void expectOtherCommandAnswered() {
    const Outcome o =
        way_.family == Family::QC ? command("DIAG_VERSION", "") : command("VERSION", "");
    if (way_.family == Family::QC) {
      EXPECT_EQ(o.status, talvix::TCSuccess_DataQC) << o.returned;
      EXPECT_EQ(o.returned.substr(0, 2), "1C") << o.returned;
    } else {
      EXPECT_TRUE(succeeded(o.status)) << o.status << " " << o.returned;
    }
  }

  void stop() { call("USB_Shutdown", {}); }

 private:
  Variant call(const char* member, std::vector<Variant> args) {
    return automation::invoke(*object_, member, args);
  }

  const Way& way_;
  const std::string lanAddress_;
  std::optional<talvix::CommZ3R> z3r_;
  std::optional<talvix::CommQC> qc_;
  automation::Dispatch* object_ = nullptr;
};

class LinkReplyWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVEL_REGISTRY", (scratch_.path() / "registry.ini").string());
    env_.set("ZENLO_DEVICE_BACKEND", "simulated");
  }

  // Runs `body` with a started client of `way` on a fresh thread (a fresh
  // state record) whose pump hook is installed.
  void withClient(const Way& way, const std::function<void(LinkClient&)>& body) {
    std::string phones = way.phones;
    std::string lanAddress;
    if (phones == "lan") {
      lanAddress = corvel::sim::ownLoopbackAddress();
      phones += "=" + lanAddress;
    }
    env_.set("ZENLO_SIM_PHONES", phones);
    onFreshThread([&] {
      talvix::setLibraryFolderForTesting(CORVEL_BIN_DIR);
      installBusyPumpHook();
      {
        LinkClient client(way, lanAddress);
        client.start();
        if (!::testing::Test::HasFatalFailure()) body(client);
        client.fault("clear");
        client.stop();
      }
      corvel::messages::setPumpHook({});
      talvix::setLibraryFolderForTesting({});
    });
  }

  corvel::testing::TempFolder scratch_{"talvix-link-waits"};
  talvix::testing::Environment env_;
};

// ---------------------------------------------------------------------------

// How the phone answers a read, and whether that is within the time-out.
struct SlowReply {
  std::vector<std::string> faults;
  float timeOut;  // seconds
  bool inTime;
};

struct SlowRepliesOnAWay {
  Way way;
  std::vector<SlowReply> replies;
};

void PrintTo(const SlowRepliesOnAWay& c, std::ostream* out) { *out << wayName(c.way); }

class SlowReplies : public LinkReplyWaits,
                    public ::testing::WithParamInterface<SlowRepliesOnAWay> {};

// A reply within the time-out is taken however slowly it comes, whole or
// in pieces; one after it fails the command, which waited its whole
// time-out for it, and is not taken for the next command's answer.
TEST_P(SlowReplies, AreTakenWithinTheTimeOutAndOnlyThen) {
  const SlowRepliesOnAWay& c = GetParam();
  withClient(c.way, [&](LinkClient& client) {
    client.timeOut(5.0f);
    client.store("5A0E1234");
    for (const SlowReply& reply : c.replies) {
      std::string faults;
      for (const std::string& f : reply.faults) faults += f + " ";
      SCOPED_TRACE(faults + "with a time-out of " + std::to_string(reply.timeOut) + " s");
      client.timeOut(reply.timeOut);
      client.faultNextReply(reply.faults);
      const auto started = Steady::now();
      const Outcome o = client.read();
      const double waited = std::chrono::duration<double>(Steady::now() - started).count();
      if (reply.inTime) {
        client.expectReadAnswered(o, "5A0E1234");
        continue;
      }
      EXPECT_EQ(o.status, c.way.lateStatus) << o.returned;
      EXPECT_GE(waited, 0.8 * reply.timeOut) << "the command gave up before its time-out";
      EXPECT_LT(waited, reply.timeOut + 10.0);
      client.fault("clear");
      client.timeOut(5.0f);
      client.expectOtherCommandAnswered();
    }
  });
}

const std::vector<std::string> kPieces = {"split=3", "split_gap=200"};
const SlowReply kPastTheTimeOut{{"delay=800"}, 0.5f, false};

INSTANTIATE_TEST_SUITE_P(
    Ways, SlowReplies,
    ::testing::Values(
        // Control transfers carry a reply whole.
        SlowRepliesOnAWay{
            kControl, {{{"delay=30"}, 2.0f, true}, {{"delay=1500"}, 2.0f, true}, kPastTheTimeOut}},
        SlowRepliesOnAWay{kBulk,
                          {{{"delay=150"}, 2.0f, true}, {kPieces, 2.0f, true}, kPastTheTimeOut}},
        SlowRepliesOnAWay{kLan,
                          {{{"delay=300"}, 2.0f, true}, {kPieces, 2.0f, true}, kPastTheTimeOut}},
        SlowRepliesOnAWay{kLanUsb, {{{"delay=100"}, 2.0f, true}, {kPieces, 2.0f, true}}},
        SlowRepliesOnAWay{kQcModemSlot,
                          {{{"delay=300"}, 2.0f, true}, {kPieces, 2.0f, true}, kPastTheTimeOut}},
        SlowRepliesOnAWay{kQcModemMode, {{{"delay=80"}, 2.0f, true}}}),
    [](const ::testing::TestParamInfo<SlowRepliesOnAWay>& row) { return wayName(row.param.way); });

// ---------------------------------------------------------------------------

class SilentPhone : public LinkReplyWaits, public ::testing::WithParamInterface<Way> {};

// A command the phone never answers waits its whole time-out, counted from
// no earlier than the call.
TEST_P(SilentPhone, CommandWaitsItsWholeTimeOut) {
  const Way& way = GetParam();
  withClient(way, [&](LinkClient& client) {
    client.timeOut(0.03f);
    client.fault("no_answer");
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(round);
      const auto called = Steady::now();
      const Outcome o = client.read();
      const double waited = std::chrono::duration<double>(Steady::now() - called).count();
      EXPECT_EQ(o.status, way.lateStatus) << o.returned;
      EXPECT_GE(waited, double{0.03f}) << "ended early by " << (double{0.03f} - waited) * 1e6
                                      << " us";
      EXPECT_LT(waited, 10.0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Ways, SilentPhone, ::testing::Values(kControl, kLan),
                         [](const ::testing::TestParamInfo<Way>& row) {
                           return wayName(row.param);
                         });

// ---------------------------------------------------------------------------

class LateWrite : public LinkReplyWaits, public ::testing::WithParamInterface<Way> {};

// A write answered after its command gave up, then a write of the same
// element that the phone ignores: the late answer of the first is not
// taken for the second's, so the second is not reported stored, and the
// element holds what the first wrote.
TEST_P(LateWrite, IsNotTheAnswerOfTheNextWrite) {
  const Way& way = GetParam();
  withClient(way, [&](LinkClient& client) {
    client.timeOut(5.0f);
    client.store("11111111");
    client.timeOut(0.5f);
    client.faultNextReply({"delay=800"});
    const Outcome late = client.command("STELEM", kElement + "22222222");
    EXPECT_FALSE(succeeded(late.status)) << late.status << " " << late.returned;

    client.faultNextReply({"no_answer"});
    const Outcome ignored = client.command("STELEM", kElement + "33333333");
    EXPECT_FALSE(succeeded(ignored.status))
        << "a write the phone ignored was reported stored: " << ignored.status << " "
        << ignored.returned;

    client.fault("clear");
    client.timeOut(5.0f);
    client.expectReadAnswered(client.read(), "22222222");
  });
}

void PrintTo(const Way& way, std::ostream* out) { *out << wayName(way); }

INSTANTIATE_TEST_SUITE_P(Ways, LateWrite, ::testing::Values(kControl, kBulk, kLan, kLanUsb),
                         [](const ::testing::TestParamInfo<Way>& row) {
                           return wayName(row.param);
                         });

// ---------------------------------------------------------------------------

class LateRead : public LinkReplyWaits, public ::testing::WithParamInterface<Way> {};

// Two reads of the same command, of two things: the first one's reply comes
// a little after that read gave up, as the second read is about to go out.
// The second read returns its own data, never the first one's.
TEST_P(LateRead, IsNotTheAnswerOfTheNextReadOfTheSameCommand) {
  const Way& way = GetParam();
  withClient(way, [&](LinkClient& client) {
    client.timeOut(5.0f);
    client.storePair();
    client.timeOut(0.5f);
    client.faultNextReply({"delay=700"});
    const Outcome late = client.readOfPair(0);
    EXPECT_EQ(late.status, way.lateStatus) << late.returned;

    client.timeOut(5.0f);
    const Outcome next = client.readOfPair(1);
    EXPECT_NE(next.hexOut.substr(0, client.pairReplyStart(0).size()), client.pairReplyStart(0))
        << "the first read's late reply was taken for the second's";
    client.expectPairReadAnswered(next, 1);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LateRead, ::testing::Values(kControl, kBulk, kLan, kLanUsb, kQcModemSlot, kQcModemMode),
    [](const ::testing::TestParamInfo<Way>& row) { return wayName(row.param); });

}  // namespace
