// The RF phone trays against the simulated HID side: the poll's list, its
// budget and rescans on a clock of the test's own, trays listed once, the
// failures of the poll, and commands to a tray with every result code,
// a reply report longer than the reply area included. Last, the same
// through the exports of a started link.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvel/clock/clock.h"
#include "corvel/sim/devices.h"
#include "device/sui.h"
#include "instance/link_instance.h"
#include "rf_tray/rf_tray.h"
#include "support/link_test_kit.h"
#include "zenlo.h"

namespace zenlo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A clock of the test: time moves only when the poll pauses, and the first
// pause may plug a tray in.
class PausingClock final : public corvel::clock::Clock {
 public:
  // Time stands still except through sleepFor, so a poll that checks now() in a loop sees time
  // pass only by its own pauses.
  corvel::clock::SteadyTime now() override { return now_; }
  double secondsSinceMidnight() override { return 0; }
  // Instead of sleeping, moves the stored time on by the requested span and counts the pause;
  // since pauses is raised before the check, the hook runs on the first pause only, and an empty
  // hook is never called.
  void sleepFor(corvel::clock::Duration d) override {
    now_ += d;
    ++pauses;
    if (onFirstPause && pauses == 1) onFirstPause();
  }
  // Read by the tests to learn how many times the poll waited before it returned.
  int pauses = 0;
  std::function<void()> onFirstPause;

 private:
  // Starts at the default time point, so every test begins from the same moment.
  corvel::clock::SteadyTime now_{};
};

// Installs the clock globally for its own lifetime and removes it by installing nullptr; the clock
// is declared first in each test, so it outlives the installation.
class ClockInUse {
 public:
  explicit ClockInUse(corvel::clock::Clock& clock) { corvel::clock::install(&clock); }
  ~ClockInUse() { corvel::clock::install(nullptr); }
};

// Builds simulated devices from a layout text such as "tray,other,tray" or "tray+absent": a
// comma-separated list of device words, with options joined by '+'.
std::shared_ptr<corvel::sim::SimulatedDevices> Backend(const char* trays) {
  corvel::sim::SimulatedDevicesOptions options;
  // Drops the default phones, so the devices named in the layout text are the only ones the
  // backend has.
  options.phones.clear();
  options.tciDir = ZENLO_BIN_DIR;
  options.hid = *corvel::sim::parseTrayLayouts(trays);
  return std::make_shared<corvel::sim::SimulatedDevices>(options);
}

// Reads the buffer up to its first NUL; callers zero the array, so a list the poll never wrote
// reads as empty.
std::string List(const std::array<char, kTrayListSize>& list) { return list.data(); }

// The reply a simulated tray gives (rf_trays.h), cut to the reply area.
Bytes TrayReply(std::initializer_list<uint8_t> head) {
  // Bytes past the head stay 0xA5; for example, an eight-byte head leaves bytes 8 to 15 as 0xA5.
  Bytes reply(16, 0xA5);
  std::copy(head.begin(), head.end(), reply.begin());
  return reply;
}

Bytes ReplyArea(SUI& sui) {
  // Prefilled with 0xEE, so any byte that CopyRfTrayReply leaves unwritten makes the comparison
  // fail.
  Bytes area(16, 0xEE);
  CopyRfTrayReply(sui, area.data());
  return area;
}

TEST(RfTrayPoll, ListsTheTraysFoundAndNothingElse) {
  struct Case {
    const char* name;
    const char* devices;
    int32_t result;
    const char* list;
  };
  const Case cases[] = {
      {"two trays", "tray,tray", 0, "PHONE_TRAY_1=0|PHONE_TRAY_2=1|"},
      {"a tray the system lists twice", "tray+twice,tray", 0, "PHONE_TRAY_1=0|PHONE_TRAY_2=1|"},
      {"another maker's HID device between", "tray,other,tray", 0,
       "PHONE_TRAY_1=0|PHONE_TRAY_2=1|"},
      {"only another maker's device", "other", 48, "NO_DEVICES"},
      {"no HID device", "", 48, "NO_DEVICES"},
  };
  // Each case gets its own clock, installation and backend, so no tray or pause count carries over
  // to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PausingClock clock;
    ClockInUse inUse(clock);
    auto sim = Backend(c.devices);
    SUI sui(sim);
    std::array<char, kTrayListSize> list{};
    EXPECT_EQ(PollRfTrays(sui, list.data(), 1000), c.result);
    EXPECT_EQ(List(list), c.list);
  }
}

TEST(RfTrayPoll, WithoutATrayItLooksAgainEveryPauseUntilTheBudgetEnds) {
  PausingClock clock;
  ClockInUse inUse(clock);
  auto sim = Backend("");
  SUI sui(sim);
  std::array<char, kTrayListSize> list{};
  // The budget is given in milliseconds.
  EXPECT_EQ(PollRfTrays(sui, list.data(), 0), 48) << "0 means the default budget";
  EXPECT_EQ(List(list), "NO_DEVICES");
  // With no tray present the poll pauses and walks again until the budget is used, and the
  // expected count is one pause for each 500 ms of the default budget.
  EXPECT_EQ(clock.pauses, kDefaultTrayBudgetMs / 500);
}

TEST(RfTrayPoll, ATrayPluggedInWhileThePollLooksIsFoundOnTheNextWalk) {
  PausingClock clock;
  ClockInUse inUse(clock);
  auto sim = Backend("tray+absent");
  // Tray 0 is listed as absent; it arrives during the first pause, so the walk after that pause
  // finds it and the poll ends without a second pause.
  clock.onFirstPause = [&] { sim->trays()->arrive(0); };
  SUI sui(sim);
  std::array<char, kTrayListSize> list{};
  EXPECT_EQ(PollRfTrays(sui, list.data(), 5000), 0);
  EXPECT_EQ(List(list), "PHONE_TRAY_1=0|");
  EXPECT_EQ(clock.pauses, 1);
}

TEST(RfTrayPoll, FailuresStopThePollAndLeaveTheListUnwritten) {
  struct Case {
    const char* name;
    const char* devices;
    const char* fault;  // on the second device
    int32_t result;
  };
  const Case cases[] = {
      {"no HID side", "nohid", nullptr, 24},
      {"a tray that cannot be opened", "tray,tray", "fail_open", 20},
      {"a tray without a report descriptor", "tray,tray", "no_descriptor", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PausingClock clock;
    ClockInUse inUse(clock);
    auto sim = Backend(c.devices);
    // The fault goes on device index 1; the "nohid" case injects nothing.
    if (c.fault) {
      ASSERT_TRUE(sim->trays()->fault(1, c.fault));
    }
    SUI sui(sim);
    std::array<char, kTrayListSize> list{};
    // Any write the poll made to the list would change the first byte from 'x'.
    list.fill('x');
    EXPECT_EQ(PollRfTrays(sui, list.data(), 1000), c.result);
    EXPECT_EQ(list[0], 'x');
  }
  // With a tray present, a null list buffer is refused on its own.
  auto sim = Backend("tray");
  SUI sui(sim);
  EXPECT_EQ(PollRfTrays(sui, nullptr, 1000), 24);
}

// Poll must run before Send, because Send dereferences sui_; sim_ is kept so tests can reach the
// simulated trays.
class RfTrayCommand : public ::testing::Test {
 protected:
  // Each call replaces the previous backend and SUI, so the loop in the failure test starts every
  // case from a fresh tray.
  void Poll(const char* devices) {
    sim_ = Backend(devices);
    sui_ = std::make_unique<SUI>(sim_);
    std::array<char, kTrayListSize> list{};
    ASSERT_EQ(PollRfTrays(*sui_, list.data(), 1000), 0);
  }
  int32_t Send(const Bytes& command, uint32_t slot) {
    return SendRfTray(*sui_, command.data(), static_cast<int32_t>(command.size()), slot);
  }

  std::shared_ptr<corvel::sim::SimulatedDevices> sim_;
  std::unique_ptr<SUI> sui_;
};

TEST_F(RfTrayCommand, TheTrayOfTheSlotTakesTheCommandAndItsReplyLandsInTheReplyArea) {
  Poll("tray,tray");
  // Slot 1 maps to the second tray, whose reply carries "TRAY2"; only that tray's received list
  // holds the command.
  ASSERT_EQ(Send({0x00, 0x01}, 1), 0);
  EXPECT_EQ(ReplyArea(*sui_), TrayReply({0x00, 0x01, 0x00, 'T', 'R', 'A', 'Y', '2'}));
  EXPECT_EQ(sim_->trays()->received(1), std::vector<Bytes>{Bytes({0x00, 0x01})});
  EXPECT_TRUE(sim_->trays()->received(0).empty());

  ASSERT_EQ(Send({0x00, 0x02}, 0), 0);
  ASSERT_EQ(Send({0x00, 0x04}, 0), 0);
  // After two commands, the area holds only the reply to the last one.
  EXPECT_EQ(ReplyArea(*sui_), TrayReply({0x00, 0x04, 0x00, 0x01}));
}

TEST_F(RfTrayCommand, AReplyReportLongerThanTheReplyAreaIsReadWholeAndCut) {
  // The "report=64" option gives the tray a 64-byte reply report, and the area keeps its first 16
  // bytes.
  Poll("tray+report=64");
  ASSERT_EQ(Send({0x00, 0x04}, 0), 0);
  EXPECT_EQ(ReplyArea(*sui_), TrayReply({0x00, 0x04, 0x00, 0x00}));
  // The next command gets its own reply, not the rest of the last one.
  ASSERT_EQ(Send({0x00, 0x02}, 0), 0);
  // The second reply belongs to the second command, which shows that the first 64-byte report was
  // read in full and none of it was left queued.
  EXPECT_EQ(ReplyArea(*sui_), TrayReply({0x00, 0x02, 0x00, 0x01}));
}

TEST_F(RfTrayCommand, FailuresGiveTheirCodesAndLeaveTheReplyAreaCleared) {
  struct Case {
    const char* name;
    const char* fault;  // nullptr: the tray is pulled out
    uint32_t slot;
    Bytes command;
    int32_t result;
  };
  const Case cases[] = {
      {"slot 16", "clear", 16, {0x00, 0x01}, 49},
      {"an empty slot", "clear", 5, {0x00, 0x01}, 51},
      {"no command bytes", "clear", 0, {}, 24},
      {"the command is not taken", "fail_write", 0, {0x00, 0x01}, 49},
      {"a command longer than the tray's report", "clear", 0, Bytes(17, 0x01), 49},
      {"the reply cannot be read", "fail_read", 0, {0x00, 0x01}, 1},
      {"the tray cannot be opened", "fail_open", 0, {0x00, 0x01}, 51},
      {"the tray was pulled out", nullptr, 0, {0x00, 0x01}, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Poll("tray");
    // A successful command first fills the reply area, so the zeros checked after the failure show
    // that the failure cleared it.
    ASSERT_EQ(Send({0x00, 0x01}, 0), 0);
    if (c.fault) {
      ASSERT_TRUE(sim_->trays()->fault(0, c.fault));
    } else {
      // A null fault means the tray is removed from the backend instead of being given a fault.
      ASSERT_TRUE(sim_->trays()->leave(0));
    }
    EXPECT_EQ(Send(c.command, c.slot), c.result);
    EXPECT_EQ(ReplyArea(*sui_), Bytes(16, 0));
  }
  // A null command pointer with a nonzero length is refused.
  EXPECT_EQ(SendRfTray(*sui_, nullptr, 2, 0), 24);
}

// A tray that never answers: the command waits its 5 s and gives 1.
TEST_F(RfTrayCommand, ATrayThatDoesNotAnswerGivesOneAfterTheWait) {
  Poll("tray");
  ASSERT_TRUE(sim_->trays()->fault(0, "no_answer"));
  EXPECT_EQ(Send({0x00, 0x01}, 0), 1);
  EXPECT_EQ(ReplyArea(*sui_), Bytes(16, 0));
  // Clearing the fault makes the tray answer again, and the next command works on the same SUI.
  ASSERT_TRUE(sim_->trays()->fault(0, "clear"));
  EXPECT_EQ(Send({0x00, 0x03}, 0), 0);
  EXPECT_EQ(ReplyArea(*sui_), TrayReply({0x00, 0x03, 0x00, 0x00}));
}

class RfTrayExports : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-rf-tray"};
  // SetUp creates the process instance and TearDown stops the link and detaches the backend, so
  // each test starts from an unstarted link with no backend.
  void SetUp() override { CreateProcessInstance(); }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
  }
};

TEST_F(RfTrayExports, PollSendAndReceiveThroughTheExports) {
  auto sim = Backend("other,tray");
  UseDeviceBackend(sim);
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  std::array<char, kTrayListSize> list{};
  ASSERT_EQ(ZenloPollForUSBRFTray(list.data(), 0), 0);
  // The "other" device is skipped, so the single tray is numbered 1 and sits in slot 0.
  EXPECT_EQ(List(list), "PHONE_TRAY_1=0|");

  // The command is given as hex text: "0001" is the bytes 0x00 0x01, sent to slot 0.
  ASSERT_EQ(ZenloSendTestCmd("0001", 0, 64), 0);
  std::vector<char> hex(64, 'x');
  int32_t length = 0;
  int32_t messages = 0;
  ASSERT_EQ(ZenloRecvTestCmd(hex.data(), &length, 1000, &messages, 0, 64), 0);
  // Each of the 16 reply bytes becomes two hex digits, so the text has 32 characters while length
  // reports 16 bytes.
  EXPECT_STREQ(hex.data(), "0001005452415932A5A5A5A5A5A5A5A5");
  EXPECT_EQ(length, 16);
  EXPECT_EQ(ZenloSendTestCmd("0001", 16, 64), 49);
  // A null list through the export gives 260, which differs from the 24 that PollRfTrays returns
  // directly for the same call.
  EXPECT_EQ(ZenloPollForUSBRFTray(nullptr, 0), 260);
}

// A slot no tray fills exists in the table but has no path to open: 51,
// whether other trays were found or none at all, and the reply read after
// it is the cleared area.
TEST_F(RfTrayExports, AnEmptySlotCannotBeOpened) {
  struct Case {
    const char* name;
    const char* devices;
    bool poll;
    int32_t slot;
  };
  const Case cases[] = {
      {"two trays polled, slot 5", "tray,tray", true, 5},
      {"two trays polled, the last slot", "tray,tray", true, 15},
      {"no tray found, slot 0", "", true, 0},
      {"never polled, slot 0", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = Backend(c.devices);
    UseDeviceBackend(sim);
    ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
    if (c.poll) {
      std::array<char, kTrayListSize> list{};
      // The poll's result is ignored; only the slot table it leaves behind matters for the send.
      ZenloPollForUSBRFTray(list.data(), 200);
    }
    EXPECT_EQ(ZenloSendTestCmd("0001", c.slot, 64), 51);
    std::vector<char> hex(64, 'x');
    int32_t length = 0;
    int32_t messages = 0;
    ASSERT_EQ(ZenloRecvTestCmd(hex.data(), &length, 1000, &messages, c.slot, 64), 0);
    // 32 '0' characters are the 16 cleared bytes written as hex.
    EXPECT_STREQ(hex.data(), std::string(32, '0').c_str());
    ZenloStop();
  }
}

}  // namespace
}  // namespace zenlo
