// Configuration switches and USB modem slots of the device layer: the bytes,
// sizes and time-outs of each switch request and what each outcome gives,
// the retry walk, the modem registered as a serial slot on a real
// pseudo-terminal, and the matching of a modem to its phone's test-command
// or USB LAN interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "corvel/clock/clock.h"
#include "corvel/devices/fake_backend.h"
#include "corvel/messages/messages.h"
#include "corvel/testing/scoped.h"
#include "device/modem_port.h"
#include "device/sui.h"
#include "results/link_errors.h"
#include "windows/window_messages.h"

namespace zenlo {
namespace {

using corvel::devices::interfacePath;
using corvel::devices::IoStatus;
using corvel::devices::kDefaultPhoneVendorId;
using corvel::devices::testing::Bytes;
using corvel::devices::testing::FakeBackend;
using corvel::devices::testing::FakeInterface;
using corvel::devices::testing::phonePath;
using corvel::devices::testing::PtyModem;
using corvel::testing::ScopedEnv;
using corvel::testing::TempFolder;
using namespace std::chrono_literals;

// Class names as std::string, for the backend calls that take strings.
const std::string kModem(kModemClass);
const std::string kDisk(kDiskClass);
const std::string kPhone(kPhoneClass);

// Builds a modem path for product 0x4d30. A test passes another vendor to get a modem of another
// maker.
std::string ModemPath(const std::string& instance, int iface,
                      uint16_t vendor = kDefaultPhoneVendorId) {
  return interfacePath(vendor, 0x4d30, static_cast<uint8_t>(iface), instance, kModem);
}

std::string DiskPath(const std::string& vendorText) {
  return "\\\\?\\usbstor#disk&" + vendorText + "&prod_phone&rev_0100#sim0001&0#" + kDisk;
}

// The path is parsed before the type is set, so the record carries the type passed in.
SUID Slot(int32_t type, const std::string& path) {
  SUID s;
  s.path.Assign(path.c_str());
  s.ParseDevicePath();
  s.type = type;
  return s;
}

// Each test gets a fresh backend and an SUI built over it, so the SUI finds devices that are added
// later.
class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<FakeBackend>();
    sui = std::make_shared<SUI>(backend);
  }
  void TearDown() override { sui.reset(); }

  // A modem of the phone with instance "9&1&0&00nn" on a pseudo-terminal.
  std::shared_ptr<FakeInterface> AddModem(PtyModem& pty, int iface = 2,
                                          const std::string& device = "9&1&0&00") {
    // Two hex digits of the interface number finish the instance. For example, iface 2 with the
    // default device gives "9&1&0&0002".
    char number[8];
    std::snprintf(number, sizeof number, "%02x", iface);
    return backend->addRecorder(kModem, ModemPath(device + number, iface), pty.path());
  }

  TempFolder dir_{"zenlo-switch"};
  // The registry is a file in this test's own folder, so stored state does not pass from one test
  // to another.
  ScopedEnv registry_{"CORVEL_REGISTRY", (dir_.path() / "registry.ini").string()};
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<SUI> sui;
};

TEST_F(Switches, ConfigurationAbove15IsRefused) {
  for (const int32_t kind : {1, 4, 8, 15, 20}) {
    // The backend is still empty here, yet the result is 25 and not 26, so configuration 16 is
    // refused before any device is looked for.
    EXPECT_EQ(sui->SwitchDevCfg(16, kind, 0), 25) << kind;
  }
  // 15 is a configuration like any other.
  auto device = backend->addRecorder(kPhone, phonePath(0x4d30, 0, "9&1&0&0000"));
  ASSERT_EQ(sui->StoreRecord(Slot(0, device->path)), 0);
  EXPECT_EQ(sui->SwitchDevCfg(15, 8, 0), 0);
  ASSERT_EQ(device->requests().size(), 1u);
  // Byte 4 of the request carries the configuration number.
  EXPECT_EQ(device->requests()[0].in[4], 15);
}

TEST_F(Switches, CompositeSwitchSendsTheVendorRequest) {
  struct Case {
    IoStatus answer;
    int32_t result;
  };
  // Every status other than Ok gives 7. Each case sends exactly one request, so a failure is not
  // retried inside SwitchDevCfg.
  for (const Case& c : {Case{IoStatus::Ok, 0}, Case{IoStatus::TimedOut, 7},
                        Case{IoStatus::Failed, 7}, Case{IoStatus::Gone, 7}}) {
    // A fresh backend and SUI per case, so the log starts empty.
    backend = std::make_shared<FakeBackend>();
    sui = std::make_shared<SUI>(backend);
    auto device = backend->addRecorder(kPhone, phonePath(0x4d30, 0, "9&1&0&0000"));
    device->answer = c.answer;
    ASSERT_EQ(sui->StoreRecord(Slot(0, device->path)), 0);
    EXPECT_EQ(sui->SwitchDevCfg(8, 8, 0), c.result);
    const auto requests = device->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_PHONE_CONTROL);
    // Configuration 8 sits at byte 4 of nine input bytes. Five bytes are offered for the reply,
    // and the wait is five seconds.
    EXPECT_EQ(requests[0].in, (Bytes{0x40, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(requests[0].outCapacity, 5u);
    EXPECT_EQ(requests[0].timeout, 5000ms);
  }

  // Other kinds go to the first slot of their own type.
  sui = std::make_shared<SUI>(backend);
  EXPECT_EQ(sui->SwitchDevCfg(3, 20, 0), 26);
  auto bp = backend->addRecorder(kPhone, phonePath(0x4d30, 5, "9&1&0&0005"));
  ASSERT_EQ(sui->StoreRecord(Slot(20, bp->path)), 0);
  EXPECT_EQ(sui->SwitchDevCfg(3, 20, 0), 0);
  EXPECT_EQ(bp->requests().at(0).in[4], 3);
  // The slot is found but the open fails, which gives 27 rather than 26.
  bp->openable = false;
  EXPECT_EQ(sui->SwitchDevCfg(3, 20, 0), 27);
}

TEST_F(Switches, MassStorageSwitch) {
  // No disk at all, then one of another maker.
  EXPECT_EQ(sui->SwitchDevCfg(0, 4, 0), 26);
  backend->addRecorder(kDisk, DiskPath("ven_other"));
  EXPECT_EQ(sui->SwitchDevCfg(0, 4, 0), 16);

  auto disk = backend->addRecorder(kDisk, DiskPath("ven_quorvane"));
  // The third argument is the index among disk interfaces. Index 0 is the other maker's disk (16),
  // 1 is this one (0), and 2 is past the end (26).
  EXPECT_EQ(sui->SwitchDevCfg(0, 4, 1), 0);
  const auto requests = disk->requests();
  ASSERT_EQ(requests.size(), 1u);
  // All 44 request bytes go in, and no output buffer is offered.
  EXPECT_EQ(requests[0].code, 0x4D004u);
  EXPECT_EQ(requests[0].outCapacity, 0u);
  Bytes expected(44, 0);
  expected[0] = 44;     // Length
  expected[6] = 13;     // CdbLength
  expected[8] = 1;      // DataIn
  expected[16] = 5;     // TimeOutValue
  expected[28] = 0xD6;  // the Cdb's first byte, after SenseInfoOffset at 24
  // Byte 38 lies ten bytes into the command block that starts at 28.
  expected[38] = 0x08;
  EXPECT_EQ(requests[0].in, expected);
  EXPECT_EQ(requests[0].timeout, 5000ms);

  disk->answer = IoStatus::TimedOut;
  // A time-out and a failed open both give 38 here, unlike the 7 and 27 of the composite switch.
  EXPECT_EQ(sui->SwitchDevCfg(0, 4, 1), 38);
  disk->openable = false;
  EXPECT_EQ(sui->SwitchDevCfg(0, 4, 1), 38);
  EXPECT_EQ(sui->SwitchDevCfg(0, 4, 2), 26);
}

TEST_F(Switches, MtpSwitchCountsAsDoneWhetherOrNotThePhoneAnswers) {
  // With no MTP slot stored, the result is 26.
  EXPECT_EQ(sui->SwitchDevCfg(0, 15, 0), 26);
  const std::string mtpClass(kMtpClass);
  auto mtp = backend->addRecorder(
      mtpClass, interfacePath(kDefaultPhoneVendorId, 0x4d33, uint8_t{0}, "9&1&0&0000", mtpClass));
  ASSERT_EQ(sui->StoreRecord(Slot(SUID_TYPE_MTP, mtp->path)), 0);
  for (const IoStatus answer : {IoStatus::Ok, IoStatus::TimedOut}) {
    mtp->answer = answer;
    // Ok and TimedOut both give 0. Both requests are recorded.
    EXPECT_EQ(sui->SwitchDevCfg(0, 15, 0), 0);
  }
  const auto requests = mtp->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, IOCTL_PHONE_INTFC_DESCR);
  // 19 input bytes, with 8 at byte 12 and 1 at byte 16. Nothing is read back, and the wait is 25
  // seconds.
  EXPECT_EQ(requests[0].in, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(requests[0].outCapacity, 0u);
  EXPECT_EQ(requests[0].timeout, 25000ms);
  mtp->openable = false;
  // Only a failed open gives an error here, 27.
  EXPECT_EQ(sui->SwitchDevCfg(0, 15, 0), 27);
}

TEST_F(Switches, ModemIsSwitchedWithModeEight) {
  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  AddModem(pty, 0);
  std::string written;
  // The far end runs on its own thread because SwitchDevCfg waits for the modem. The reply echoes
  // the command before OK.
  std::thread phone([&] {
    written = pty.ReadUntil("\n");
    pty.Write("AT+MODE=8\r\r\nOK\r\n");
  });
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 0), 0);
  phone.join();
  EXPECT_EQ(written, "AT+MODE=8\r\n");
  // The switched modem is not kept as a slot.
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 0) << "a switched modem is no slot";

  // A modem that never answers: the switch still ends.
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 0), 0);
  // Nobody read during the call, so the command is still waiting in the terminal.
  EXPECT_EQ(pty.ReadUntil("\n"), "AT+MODE=8\r\n");
  // Index 1 is past the only modem.
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 1), 26);
}

TEST_F(Switches, ModemThatCannotBeReached) {
  // Not the maker's, a location that is no terminal, one outside /dev.
  backend->addRecorder(kModem, ModemPath("9&1&0&0000", 0, 0x1234), "/dev/null");
  backend->addRecorder(kModem, ModemPath("9&2&0&0000", 0), "/dev/null");
  backend->addRecorder(kModem, ModemPath("9&3&0&0000", 0), "/dev/../etc/passwd");
  backend->addRecorder(kModem, ModemPath("9&4&0&0000", 0), "");
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 0), 16);
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 1), 6);
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 2), 6);
  EXPECT_EQ(sui->SwitchDevCfg(0, 1, 3), 6);
  // A ".." segment and a bare directory are refused; a numbered pseudo-terminal is accepted.
  EXPECT_FALSE(IsTerminalPath("/dev/../etc/passwd"));
  EXPECT_FALSE(IsTerminalPath("/dev/pts/"));
  EXPECT_TRUE(IsTerminalPath("/dev/pts/7"));
}

// A phone that offers test commands already (or is a USB LAN phone) keeps
// its configuration; its modem becomes a serial slot.
TEST_F(Switches, ModemOfAPhoneWithTestCommandsBecomesASerialSlot) {
  struct Case {
    const char* name;
    SUID sibling;
  };
  // Instance "9&1&0&0004" shares the device part "9&1&0&0" with the modem added below on interface
  // 2 ("9&1&0&0002").
  SUID lan = Slot(
      0, interfacePath(kDefaultPhoneVendorId, 0x7001, std::nullopt, "9&1&0&0004", kNetworkClass) +
             "\\{0a1b2c3d-0000-0000-0000-000000000001}");
  lan.type = 4;
  for (const Case& c :
       {Case{"test command", Slot(8, phonePath(0x4d30, 8, "9&1&0&0008"))}, Case{"usb lan", lan}}) {
    SCOPED_TRACE(c.name);
    PtyModem pty;
    ASSERT_TRUE(pty.ok());
    backend = std::make_shared<FakeBackend>();
    sui = std::make_shared<SUI>(backend);
    AddModem(pty, 2);
    ASSERT_EQ(sui->StoreRecord(c.sibling), 0);
    // 31 is returned. The checks below show the modem is stored as a slot of its own and no
    // command reaches the terminal.
    EXPECT_EQ(sui->SwitchDevCfg(0, 1, 0), 31);
    SUID modem;
    ASSERT_EQ(sui->GetSuidByType(&modem, SUID_TYPE_MODEM, kFirstOfType), 1);
    EXPECT_EQ(modem.dataProtocol, SUID_DATA_MODEM);
    EXPECT_EQ(modem.framing, SUID_FRAME_TEXT);
    EXPECT_EQ(modem.classGuid, kModem);
    EXPECT_NE(modem.modem, nullptr);
    EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 1);
    // The sibling plus the modem.
    EXPECT_EQ(sui->StoredCount(), 2);
    // Any request would have been written before SwitchDevCfg returned, so a 100 ms wait is
    // enough.
    EXPECT_TRUE(pty.ReadUntil("AT", 100ms).empty()) << "no switch request was sent";
  }
}

TEST_F(Switches, ModemIsCountedOnlyOnceOpenAndStored) {
  // The listener sees every message id; only arrivals are counted.
  int broadcasts = 0;
  const uint32_t arrival = corvel::messages::registerMessage("WM_ZENLO_MDMDEVICE_ARRIVAL");
  auto token = corvel::messages::addBroadcastListener(
      [&](uint32_t id, uintptr_t, intptr_t) { broadcasts += id == arrival ? 1 : 0; });

  // The location looks like a terminal but cannot be opened. The result is 16 and nothing is
  // stored, yet one arrival broadcast is still sent.
  backend->addRecorder(kModem, ModemPath("9&1&0&0000", 0), "/dev/pts/999999");
  EXPECT_EQ(sui->AddModemDevice(0), 16);
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 0);
  EXPECT_EQ(sui->StoredCount(), 0);
  EXPECT_EQ(broadcasts, 1);

  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  // The unreachable modem keeps index 0, so this one is index 1.
  AddModem(pty, 0, "9&2&0&00");
  EXPECT_EQ(sui->AddModemDevice(1), 0);
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 1);
  EXPECT_EQ(sui->StoredCount(), 1);
  // Registered already: its slot stays the only one.
  EXPECT_EQ(sui->AddModemDevice(1), rc::IrrelevantEvent);
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 1);
  // Index 2 is past the end (26). Once a modem of vendor 0xabcd fills it, the result is 16 even
  // though its location is this working terminal.
  EXPECT_EQ(sui->AddModemDevice(2), 26);
  backend->addRecorder(kModem, ModemPath("9&3&0&0000", 0, 0xabcd), pty.path());
  EXPECT_EQ(sui->AddModemDevice(2), 16);
}

TEST_F(Switches, ModemSlotCarriesCommandsUntilTheModemIsPulled) {
  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  AddModem(pty, 0);
  ASSERT_EQ(sui->AddModemDevice(0), 0);
  SUID copy;
  ASSERT_EQ(sui->GetSuidByType(&copy, SUID_TYPE_MODEM, kFirstOfType), 1);
  ASSERT_TRUE(copy.modem);
  const Bytes command = {'A', 'T', 'I', '\r'};
  ASSERT_EQ(sui->SUISendModem(copy.modem.get(), command), 0);
  // The command arrives as given, with its single carriage return.
  EXPECT_EQ(pty.ReadUntil("\r"), "ATI\r");
  pty.Write("ATI\r\r\nCORVEL\r\n\r\nOK\r\n");
  std::vector<uint8_t> reply(8192);
  int32_t length = 0;
  // 5000 is the wait in milliseconds, and length receives the bytes read.
  ASSERT_EQ(sui->SUIRecvModem(copy.modem.get(), reply, &length, 5000), 0);
  EXPECT_NE(std::string(reply.begin(), reply.begin() + length).find("OK"), std::string::npos);

  pty.HangUp();
  // With the far end gone, the receive fails instead of waiting out the time.
  EXPECT_EQ(sui->SUIRecvModem(copy.modem.get(), reply, &length, 5000), rc::ModemReadFailed);
}

TEST_F(Switches, RemoveModemDevicesEmptiesEveryModemSlot) {
  PtyModem first;
  PtyModem second;
  ASSERT_TRUE(first.ok() && second.ok());
  // Interfaces 0 and 2 on two devices, plus a stored composite phone: three records.
  AddModem(first, 0, "9&1&0&00");
  AddModem(second, 2, "9&2&0&00");
  auto composite = backend->addRecorder(kPhone, phonePath(0x4d30, 0, "9&3&0&0000"));
  ASSERT_EQ(sui->StoreRecord(Slot(0, composite->path)), 0);
  ASSERT_EQ(sui->AddModemDevice(0), 0);
  ASSERT_EQ(sui->AddModemDevice(1), 0);
  ASSERT_EQ(sui->StoredCount(), 3);
  // The second modem is not its device's first interface: no composite
  // switch while it is registered.
  EXPECT_EQ(sui->SwitchDevCfg(8, 8, 0), 16);
  SUID copy;
  ASSERT_EQ(sui->GetSuidByType(&copy, SUID_TYPE_MODEM, kFirstOfType), 1);

  // Both modem slots go and the composite stays, so the composite switch below now gives 0.
  EXPECT_EQ(sui->RemoveModemDevices(), 0);
  EXPECT_EQ(sui->StoredCount(), 1);
  EXPECT_EQ(sui->TypeCount(SUID_TYPE_MODEM), 0);
  EXPECT_EQ(sui->GetSuidByType(nullptr, SUID_TYPE_MODEM, kFirstOfType), 0);
  std::array<uint8_t, 16> buffer{};
  // The copy taken before removal still holds its modem, and reads on it now fail.
  EXPECT_FALSE(copy.modem->Read(buffer)) << "a transfer on a copy ends";
  EXPECT_EQ(sui->SwitchDevCfg(8, 8, 0), 0);
}

// The retry walk pauses 250 ms before each attempt (a manual clock here)
// and ends at the first result that decides.
TEST_F(Switches, RetryEndsAtTheFirstDecidingResult) {
  // The manual clock makes the 250 ms pauses take no real time. It is removed at the end.
  corvel::clock::ManualClock clock;
  corvel::clock::install(&clock);
  struct Case {
    const char* name;
    int32_t kind;
    std::function<void()> setUp;
    int32_t result;
    int opens;
  };
  PtyModem pty;
  ASSERT_TRUE(pty.ok());
  const Case cases[] = {
      {"nothing there", 4, [] {}, 26, 0},
      {"switched", 4, [&] { backend->addRecorder(kDisk, DiskPath("ven_quorvane")); }, 0, 1},
      {"never opens", 4,
       [&] {
         // One more disk than attempts: the walk ends after 32.
         for (int i = 0; i < 33; ++i) {
           // A numeric suffix gives each disk its own path. Each attempt costs one open, so the
           // result is 32 opens and 38.
           backend->addRecorder(kDisk, DiskPath("ven_quorvane") + std::to_string(i))->openable =
               false;
         }
       },
       38, 32},
      {"has test commands", 1,
       [&] {
         // The modem and its test-command sibling make the walk end at 31 with no backend open.
         AddModem(pty, 2);
         sui->StoreRecord(Slot(8, phonePath(0x4d30, 8, "9&1&0&0008")));
       },
       31, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // AddModem uses the backend member, so the fresh backend must be set before setUp() runs.
    backend = std::make_shared<FakeBackend>();
    sui = std::make_shared<SUI>(backend);
    c.setUp();
    const auto before = clock.now();
    EXPECT_EQ(sui->SwitchDevCfgRetry(c.kind), c.result);
    EXPECT_EQ(backend->opens(), c.opens);
    // Even when the first attempt decides, one 250 ms pause has passed.
    EXPECT_GE(clock.now() - before, 250ms);
  }
  corvel::clock::install(nullptr);
}

// A modem matches its phone's test-command or USB LAN interface by the
// device part of their instance ids (all but the last three characters).
TEST_F(Switches, MatchingByDeviceInstance) {
  auto record = [](const char* instance) {
    SUID s;
    s.instanceId.Assign(instance);
    return s;
  };
  struct Case {
    const char* a;
    const char* b;
    bool matches;
  };
  // Dropping the last three characters, "9&1&0&0002" and "9&1&0&0008" both give "9&1&0&0" and
  // match. "9&2&0&0008" gives "9&2&0&0" and does not. Ids of three characters or fewer leave no
  // device part and never match.
  const Case pairs[] = {
      {"9&1&0&0002", "9&1&0&0008", true},
      {"9&1&0&0002", "9&2&0&0008", false},
      {"abc", "xyz", false},
      {"", "", false},
      {"ab", "", false},
      {"9&1&0&0002", "", false},
  };
  for (const Case& c : pairs) {
    const SUID other = record(c.b);
    EXPECT_EQ(sui->MatchesLanDevice(record(c.a), &other), c.matches) << c.a << " / " << c.b;
  }

  // Without another record: a network slot of the same device; with the
  // test-command slots, one whose id holds the device part.
  EXPECT_FALSE(sui->MatchesLanDevice(record("9&1&0&0002"), nullptr));
  EXPECT_FALSE(sui->HasTestCmdSibling(record("9&1&0&0002")));
  SUID adapter = record("9&1&0&0004");
  adapter.type = 4;
  adapter.classGuid = std::string(kNetworkClass);
  adapter.path.Assign("adapter");
  ASSERT_EQ(sui->StoreRecord(adapter), 0);
  // The longer id "7&9&1&0&0008" still holds the device part "9&1&0&0", which is enough for
  // HasTestCmdSibling.
  SUID test = record("7&9&1&0&0008");
  test.type = 8;
  test.path.Assign("test");
  ASSERT_EQ(sui->StoreRecord(test), 0);
  EXPECT_TRUE(sui->MatchesLanDevice(record("9&1&0&0002"), nullptr));
  EXPECT_TRUE(sui->HasTestCmdSibling(record("9&1&0&0002")));
  // The device part "9&2&0&0" is in neither stored record.
  EXPECT_FALSE(sui->MatchesLanDevice(record("9&2&0&0002"), nullptr));
  EXPECT_FALSE(sui->HasTestCmdSibling(record("9&2&0&0002")));
  // Ids too short to name a device match nothing.
  EXPECT_FALSE(sui->MatchesLanDevice(record("004"), nullptr));
  EXPECT_FALSE(sui->HasTestCmdSibling(record("")));
}

}  // namespace
}  // namespace zenlo
