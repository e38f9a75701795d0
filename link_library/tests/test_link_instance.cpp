// The link instance and the exports, in process, over a double of the device
// seam: start and stop, the device list, the test-command road over control
// and bulk slots, replies that never come or are too long, a phone that
// leaves during a transfer, raw transfers, and stops racing exports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "corvel/devices/fake_backend.h"
#include "corvel/notify/notify.h"
#include "corvel/process/process.h"
#include "corvel/settings/settings.h"
#include "instance/link_instance.h"
#include "results/link_errors.h"
#include "stream_doubles.h"
#include "support/link_test_kit.h"
#include "windows/tray_icon.h"
#include "zenlo.h"

namespace zenlo {
namespace {

using corvel::devices::testing::FakeBackend;
using corvel::devices::testing::FakeInterface;
using corvel::devices::testing::h12Reply;
using corvel::devices::testing::phonePath;
using testing::B;
using testing::Bytes;

const std::string kPhone(kPhoneClass);

// The "Z3R" USB frame of opcode 0123 with data 0102, and its Z3R05 form.
constexpr const char* kZ3RFrame = "4102000008000A0000000123000200000102";
constexpr const char* kZ3R05Frame =
    "410200000800"
    "0E00"
    "0000"
    "0123"
    "00000000"
    "00000002"
    "0102";

class ZenloLink : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-link"};

  void SetUp() override {
    backend = std::make_shared<FakeBackend>();
    UseDeviceBackend(backend);
    CreateProcessInstance();
  }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
    corvel::process::install(nullptr);
    corvel::notify::install(nullptr);
  }

  // A control interface 3 whose text makes it the test-command interface
  // (its number before reclassification is 3).
  std::shared_ptr<FakeInterface> AddControl() {
    return backend->add(kPhone, phonePath(0xa0b1, 3, "6&2a&0&0003"), false, 3,
                        "Phone Test Command");
  }
  std::shared_ptr<FakeInterface> AddBulk() {
    return backend->add(kPhone, phonePath(0xa0b1, 4, "6&2a&0&0004"), true, 4, "Phone Test Command");
  }

  struct Reply {
    int32_t result;
    std::string hex;
    int32_t length;
    int32_t messages;
  };
  Reply Receive(int32_t seq, int32_t timeOut, int32_t type = 8) {
    std::vector<char> buffer(30000, 'x');
    int32_t length = -1;
    int32_t messages = -1;
    const int32_t r = ZenloRecvTestCmd(buffer.data(), &length, timeOut, &messages, seq, type);
    return {r, std::string(buffer.data(), strnlen(buffer.data(), buffer.size())), length, messages};
  }

  std::shared_ptr<FakeBackend> backend;
};

TEST_F(ZenloLink, StartListAndTransportQueries) {
  AddControl();
  AddBulk();
  int32_t transport = 0;
  int32_t seq = 0;
  int32_t protocol = 0;
  // Not started: nothing is present.
  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol), rc::NoTestInterface);
  char list[4096] = "";
  EXPECT_EQ(ZenloGetDeviceList(list), rc::NotStarted);
  EXPECT_STREQ(list, "DEV_NONE");

  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(ZenloStart(0, 5, 0, nullptr, 0, nullptr, 0), 0) << "a second start changes nothing";
  EXPECT_EQ(ZenloGetLoggerConfig(), 0);

  list[0] = '\0';
  EXPECT_EQ(ZenloGetDeviceList(list), 0);
  EXPECT_STREQ(list, "|DEV_8=2");
  std::memset(list, 'A', sizeof list);
  list[4090] = '\0';
  EXPECT_EQ(ZenloGetDeviceList(list), 0);
  EXPECT_EQ(std::strlen(list), 4095u) << "the list stays inside its 4096 bytes";

  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol), 0);
  EXPECT_EQ(transport, SUID_DATA_CTRL);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(protocol, SUID_FRAME_HDR8);
  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 3, &protocol), 0);
  EXPECT_EQ(transport, SUID_DATA_BULK);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(protocol, SUID_FRAME_HDR12);
  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 0x8000, 1, &protocol), 0);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 19, 1, &protocol), 0);
  EXPECT_EQ(transport, 255);
  EXPECT_EQ(seq, -1);
  EXPECT_EQ(protocol, 255);

  int32_t value = 0;
  EXPECT_EQ(ZenloGetConfigDescriptor(0, &value, 0, 3), 0);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(ZenloGetConfigDescriptor(1, &value, 0, 6), 0);
  EXPECT_EQ(value, 0xa0b1);
  EXPECT_EQ(ZenloGetConfigDescriptor(128, &value, 0, 6), rc::BadDeviceIndex);
  char text[256];
  EXPECT_EQ(ZenloGetDevStringDescr(0, text, 4), 0);
  EXPECT_STREQ(text, "Phone Test Command");

  EXPECT_EQ(ZenloStop(), 0);
  EXPECT_EQ(ZenloStop(), 0);
  EXPECT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), rc::NotStarted);
  EXPECT_EQ(ZenloGetDeviceList(list), rc::NotStarted);
  EXPECT_STREQ(list, "DEV_NONE");
}

TEST_F(ZenloLink, TestCommandOverControlAndBulk) {
  auto control = AddControl();
  auto bulk = AddBulk();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);

  // Control: the frame goes out whole, its wIndex set to interface 3.
  ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
  EXPECT_EQ(control->lastSetup[4], 3);
  EXPECT_EQ(control->commands().back(), Bytes({0, 0, 0x01, 0x23, 0, 0x02, 0, 0, 0x01, 0x02}));
  Reply reply = Receive(0, 2000);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);
  // Driver header (4), message header (8), the 12-byte reply header and the
  // 10 echoed bytes.
  EXPECT_EQ(reply.length, 34);
  EXPECT_EQ(reply.hex.size(), 68u);
  EXPECT_EQ(reply.hex.substr(24 + 24), "00000123000200000102");

  char time[32];
  EXPECT_EQ(ZenloGetTCExecTime(time), 0);
  EXPECT_NE(std::strchr(time, '.'), nullptr);

  // Bulk: a Z3R05 frame, its reply counted.
  ASSERT_EQ(ZenloSendTestCmd(kZ3R05Frame, 1, 48), 0);
  EXPECT_EQ(bulk->commands().back().size(), 22u);
  reply = Receive(1, 2000);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.messages, 1);
  EXPECT_EQ(reply.length, 12 + 22);
  EXPECT_EQ(reply.hex.substr(0, 24), "000000000000000000000016");

  // Odd text: the leading digit is dropped.
  ASSERT_EQ(ZenloSendTestCmd("0102A", 1, 8), 0);
  EXPECT_EQ(bulk->commands().back(), Bytes({0x10, 0x2A}));
  EXPECT_EQ(Receive(1, 2000).result, 0);

  // A command too long for one bulk request is refused.
  const std::string tooLong(2 * 4085, '0');
  EXPECT_EQ(ZenloSendTestCmd(tooLong.c_str(), 1, 8), rc::BadSendSize);
}

TEST_F(ZenloLink, SilentPhonesAndOversizedReplies) {
  auto control = AddControl();
  auto bulk = AddBulk();
  control->responder = [](const Bytes&) { return std::optional<Bytes>(); };
  bulk->responder = [](const Bytes&) { return std::optional<Bytes>(); };
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);

  ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
  Reply reply = Receive(0, 50);
  EXPECT_EQ(reply.result, 0) << "no reply yet is not an error on a control slot";
  EXPECT_EQ(reply.length, 0);
  EXPECT_EQ(reply.messages, 0);
  EXPECT_EQ(reply.hex, "");

  ASSERT_EQ(ZenloSendTestCmd(kZ3R05Frame, 1, 8), 0);
  EXPECT_EQ(Receive(1, 50).result, rc::BulkReadTimeout);

  // A reply above 4096 bytes: the first 4096 come back as 8192 hex digits.
  control->responder = [](const Bytes&) { return std::optional<Bytes>(Bytes(6000, 0xAB)); };
  ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
  reply = Receive(0, 2000);
  EXPECT_EQ(reply.result, rc::ReplyTooLarge);
  EXPECT_EQ(reply.length, 4096);
  EXPECT_EQ(reply.hex.size(), 8192u);

  // A length field far beyond anything sent: cut, drained, and reported.
  control->forcedLength = 0xFFFF;
  control->queueReply(Bytes(4, 1));
  reply = Receive(0, 2000);
  EXPECT_EQ(reply.result, rc::ReplyTooLarge);
  EXPECT_EQ(reply.hex.size(), 8192u);
  control->forcedLength.reset();
  EXPECT_EQ(control->repliesWaiting(), 0u);

  // A bulk reply shorter than one message header.
  bulk->queueReply(Bytes(11, 0));
  reply = Receive(1, 2000);
  EXPECT_EQ(reply.result, rc::IncompleteBulkReply);
  EXPECT_EQ(reply.length, 0);
}

TEST_F(ZenloLink, PhoneLeavesDuringATransferAndStopDoesNotWait) {
  auto bulk = AddBulk();
  bulk->responder = [](const Bytes&) { return std::optional<Bytes>(); };
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(ZenloSendTestCmd(kZ3R05Frame, 0, 8), 0);

  Reply during{};
  const int readsBefore = bulk->requestsOf(IOCTL_PHONE_BULK_READ);
  std::jthread receiver([&] { during = Receive(0, 60000); });
  // The phone leaves once the receive waits for its reply.
  EXPECT_TRUE(
      testing::WaitFor([&] { return bulk->requestsOf(IOCTL_PHONE_BULK_READ) > readsBefore; }));
  backend->unplug(bulk->path);
  receiver.join();
  EXPECT_EQ(during.result, rc::BulkReadFailed);
  EXPECT_EQ(during.length, 0);

  // A receive waiting on a phone that stays silent ends when the link stops.
  auto second = AddBulk();
  second->responder = [](const Bytes&) { return std::optional<Bytes>(); };
  ZenloStop();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  const int secondReadsBefore = second->requestsOf(IOCTL_PHONE_BULK_READ);
  std::jthread waiting([&] { during = Receive(0, 60000); });
  EXPECT_TRUE(testing::WaitFor(
      [&] { return second->requestsOf(IOCTL_PHONE_BULK_READ) > secondReadsBefore; }));
  EXPECT_EQ(ZenloStop(), 0);
  waiting.join();
  EXPECT_NE(during.result, 0);
}

// A receive waits on the device handle its thread holds between commands
// (the second command of a thread borrows it). A table change that lets go
// of the slot's kept handle meanwhile reaches that thread only when its
// command ends: the receive still gets its reply.
TEST_F(ZenloLink, AWaitingReceiveKeepsItsHandleThroughATableChange) {
  auto bulk = AddBulk();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  ASSERT_TRUE(testing::WaitFor([] { return Instance()->InterfacePresent.load() != 0; }));
  Reply second{};
  std::thread commands([&] {
    EXPECT_EQ(ZenloSendTestCmd(kZ3R05Frame, 0, 48), 0);
    EXPECT_EQ(Receive(0, 2000).result, 0);
    // Only this thread's requests read the responder.
    bulk->responder = [](const Bytes&) { return std::optional<Bytes>(); };
    EXPECT_EQ(ZenloSendTestCmd(kZ3R05Frame, 0, 48), 0);
    second = Receive(0, 20000);
  });
  if (testing::WaitFor([&] { return bulk->requestsOf(IOCTL_PHONE_BULK_READ) >= 2; })) {
    Instance()->Sui()->ForgetKeptHandles();
    bulk->queueReply(h12Reply(bulk->commands().back()));
  } else {
    ADD_FAILURE() << "the second receive never waited";
  }
  commands.join();
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.messages, 1);
}

TEST_F(ZenloLink, RawTransfersOnABulkSlot) {
  auto bulk = AddBulk();
  bulk->responder = [](const Bytes&) { return std::optional<Bytes>(); };
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(ZenloOpenBinHandle(0), 0);
  EXPECT_EQ(ZenloOpenBinHandle(128), rc::BadDeviceIndex);
  std::vector<unsigned char> data(10000, 0x5C);
  ASSERT_EQ(ZenloSendBinData(data.data(), 10000, 0), 0);
  const auto sent = bulk->commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), kMaxBulkData);
  EXPECT_EQ(sent[2].size(), 10000u - 2 * kMaxBulkData);
  EXPECT_EQ(ZenloSendBinData(data.data(), 1, 5), rc::NoBinTransport);
  EXPECT_EQ(ZenloSendBinData(nullptr, 1, 0), rc::NullPointer);

  bulk->queueReply(B("raw bytes"));
  char buffer[4096];
  uint32_t length = 0;
  ASSERT_EQ(ZenloRecvBinData(buffer, &length, 1000, 0), 0);
  EXPECT_EQ(std::string(buffer, length), "raw bytes");
  EXPECT_EQ(ZenloCloseBinHandle(0), 0);
}

TEST_F(ZenloLink, DatalogSizesAndSignalExports) {
  AddBulk();
  int32_t state = -1;
  EXPECT_EQ(ZenloSigExcep(&state), nullptr);
  EXPECT_EQ(state, rc::DatalogDisabled);
  EXPECT_EQ(ZenloSigExcep(nullptr), nullptr);

  // Each minimum applies on its own: a small file size leaves the ring as
  // asked, and a small ring leaves the file size.
  ASSERT_EQ(ZenloStart(1, 4, 1048576, (scratch_.path() / "logs").c_str(), 1000, nullptr, 0), 0);
  LinkInstance* link = Instance();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->RingSize.load(), 1048576);
  EXPECT_EQ(link->DatalogFileSize.load(), 16384);
  ZenloStop();
  ASSERT_EQ(ZenloStart(1, 4, 1000, (scratch_.path() / "logs").c_str(), 20000, nullptr, 0), 0);
  EXPECT_EQ(link->RingSize.load(), 65536);
  EXPECT_EQ(link->DatalogFileSize.load(), 20000);
  EXPECT_EQ(link->RingBuffer.size(), 65536u + 256u);
  EXPECT_EQ(link->OnRequestBuffer.size(), 65536u);
  // The start names the first file: the folder, the date and time, ".bin".
  const std::string folder = (scratch_.path() / "logs").string() + "/";
  EXPECT_EQ(link->DatalogPath().rfind(folder, 0), 0u) << link->DatalogPath();
  EXPECT_EQ(link->DatalogPath().size(), folder.size() + 21) << link->DatalogPath();
  const char* path = ZenloSigExcep(&state);
  EXPECT_EQ(state, 0);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), link->DatalogPath());
  EXPECT_NE(ZenloSigExcep(nullptr), nullptr);
  EXPECT_EQ(ZenloSigExcepSetFile(""), rc::BadDatalogFile);
  EXPECT_EQ(ZenloSigExcepSetFile((scratch_.path() / "x.bin").c_str()), 0);
  ZenloStop();

  // The relay of mode 7 on a port the system picks.
  corvel::settings::registry().set("Zenlo", "RelayPort", "0");
  ASSERT_EQ(ZenloStart(1, 7, 100000000, (scratch_.path() / "d.bin").c_str(), 20000, nullptr, 0), 0);
  EXPECT_EQ(link->RingSize.load(), 67108864);
  EXPECT_EQ(link->DatalogFileSize.load(), 20000);
  const std::string stem = (scratch_.path() / "d_").string();
  EXPECT_EQ(link->DatalogPath().rfind(stem, 0), 0u) << link->DatalogPath();
  EXPECT_EQ(link->DatalogPath().size(), stem.size() + 21) << link->DatalogPath();
  EXPECT_EQ(ZenloSigExcep(&state), nullptr);
  EXPECT_EQ(state, rc::DatalogModeInvalid);
  ZenloStop();
  EXPECT_TRUE(link->RingBuffer.empty());
}

TEST_F(ZenloLink, PollStateLoggerAndTimer) {
  AddControl();
  EXPECT_EQ(ZenloPollState(0, 0), rc::PollTimeout);
  EXPECT_EQ(ZenloPollState(0, 1), 0);
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(ZenloPollState(1000, 0), 0);

  EXPECT_EQ(ZenloGetTCLogger(), 0);
  const auto log = scratch_.path() / "tc" / "commands.log";
  ASSERT_EQ(ZenloSetTCLogger(log.c_str(), 1), 0);
  EXPECT_EQ(ZenloGetTCLogger(), 1);
  EXPECT_EQ(ZenloResetTCLogTimer(), 0);
  ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
  ASSERT_EQ(Receive(0, 2000).result, 0);
  std::ifstream in(log, std::ios::binary);
  std::string first;
  std::string second;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  // A control send logs characters 17-32 of its text and the rest.
  EXPECT_NE(first.find(" ms: 0000012300020000 0102\r"), std::string::npos) << first;
  EXPECT_EQ(ZenloSetTCLogger(nullptr, 0), 0);
  EXPECT_EQ(ZenloGetTCLogger(), 0);
}

TEST_F(ZenloLink, ATransportAnswerIsNotKeptOverAStopAndANewStart) {
  AddBulk();
  int32_t transport = 0;
  int32_t seq = 0;
  int32_t protocol = 0;
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol), 0);
  EXPECT_EQ(transport, SUID_DATA_BULK);
  // The same question again, answered from what the thread remembers.
  ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol), 0);
  EXPECT_EQ(transport, SUID_DATA_BULK);

  // A new start over a phone that now shows a control interface only: the
  // answer the thread remembers from the last layer does not count.
  ZenloStop();
  backend->unplug(phonePath(0xa0b1, 4, "6&2a&0&0004"));
  AddControl();
  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol), rc::NoTestInterface);
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol), 0);
  EXPECT_EQ(transport, SUID_DATA_CTRL);
  EXPECT_EQ(protocol, SUID_FRAME_HDR8);
}

TEST_F(ZenloLink, StartFailsWithoutDevicesLayerAndRecovers) {
  UseDeviceBackend(nullptr);
  {
    const corvel::testing::ScopedEnv backendName("ZENLO_DEVICE_BACKEND", "no-such-backend");
    EXPECT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), rc::NoDeviceLayer);
  }
  EXPECT_EQ(Instance()->Started.load(), 0);
  int32_t transport = 0;
  int32_t seq = 0;
  int32_t protocol = 0;
  EXPECT_EQ(ZenloGetUSBTransport(&transport, &seq, 15, 1, &protocol), rc::NotStarted);
  UseDeviceBackend(backend);
  AddControl();
  EXPECT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
}

TEST_F(ZenloLink, FlashHandOverAndConflictWarning) {
  auto processes = std::make_shared<corvel::process::RecordingProcesses>();
  corvel::process::install(processes);
  auto notifier = std::make_shared<corvel::notify::RecordingNotifier>();
  corvel::notify::install(notifier);
  processes->setRunning({{4711, "mrouterruntime.exe", "mrouterruntime.exe"}});

  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  const auto messages = notifier->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "WARNING");
  EXPECT_NE(messages[0].text.find("background:    \r\n\r\nmrouterruntime.exe\n\r\nYou may need"),
            std::string::npos);

  EXPECT_EQ(ZenloStartFlashProcess(nullptr, "f", 1, 2), rc::BadFlashProgram);
  EXPECT_EQ(ZenloStartFlashProcess("/opt/kivrum/kivrum", nullptr, 1, 0), rc::BadFlashFile);
  ASSERT_EQ(ZenloStartFlashProcess("/opt/kivrum/kivrum", "/data/phone.shx", 3, 4), 0);
  EXPECT_EQ(corvel::settings::registry().get("HKEY_LOCAL_MACHINE\\Software\\Quorvane\\Zenlo",
                                             "ZenloFlash"),
            "/data/phone.shx|3|4");
  const auto launches = processes->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, "/opt/kivrum/kivrum");
  EXPECT_TRUE(launches[0].arguments.empty());
  EXPECT_EQ(launches[0].workingFolder.value_or(""), "/opt/kivrum/");
}

// "TC_LOGGER=ENABLED" shows only until the first start: a start clears the
// logger, and a caller that wants the log switches it on afterwards.
TEST_F(ZenloLink, TheIniLoggerShowsOnlyBeforeTheFirstStart) {
  AddControl();
  LinkInstance* link = Instance();
  ASSERT_NE(link, nullptr);
  ZenloIni ini;
  ini.tcLogger = true;
  link->ApplyIni(ini);
  EXPECT_EQ(ZenloGetTCLogger(), 1);
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(ZenloGetTCLogger(), 0);
  EXPECT_EQ(ZenloSetTCLogger(nullptr, 1), 0);
  EXPECT_EQ(ZenloGetTCLogger(), 1);
  ZenloStop();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(ZenloGetTCLogger(), 0);
}

// Only the three relay modes serve the datalog stream. With the relay port
// held by another program a relay that tries to listen fails the start;
// mode numbers beyond the known ones start without trying.
TEST_F(ZenloLink, OnlyTheRelayModesListenOnTheRelayPort) {
  AddControl();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), length), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length), 0);
  corvel::settings::registry().set("Zenlo", "RelayPort", std::to_string(ntohs(at.sin_port)));
  struct Case {
    int32_t mode;
    int32_t result;
  };
  const Case cases[] = {{6, 0}, {7, 292}, {8, 292}, {9, 292}, {10, 0}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    ::testing::internal::CaptureStderr();
    const std::string folder = (scratch_.path() / "logs").string() + "/";
    EXPECT_EQ(ZenloStart(1, c.mode, 65536, folder.c_str(), 16384, nullptr, 0), c.result);
    ::testing::internal::GetCapturedStderr();
    ZenloStop();
  }
  ::close(holder);
}

// A mode number outside 1-9 names nothing to read, so the start runs no
// datalogger for it; a datalogger with nothing to read would spin on a core.
// Counted by the threads the process runs after each start.
TEST_F(ZenloLink, OnlyTheKnownDatalogModesRunADatalogger) {
  AddControl();
  auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
  };
  const std::string folder = (scratch_.path() / "logs").string() + "/";
  auto threadsWith = [&](int32_t mode) {
    EXPECT_EQ(ZenloStart(1, mode, 65536, folder.c_str(), 16384, nullptr, 0), 0);
    const auto count = threads();
    ZenloStop();
    return count;
  };
  const auto none = threadsWith(0);
  EXPECT_EQ(threadsWith(1), none + 1);
  EXPECT_EQ(threadsWith(10), none);
  EXPECT_EQ(threadsWith(100), none);
}

// Each command over a control interface is four requests of the phone
// driver: the status asked before the send, the command, the status that
// announces its reply, and the fetch. The first status is asked however
// the last exchange ended, since a phone may queue an answer nobody asked
// for.
TEST_F(ZenloLink, EveryControlCommandAsksTheStatusBeforeItGoes) {
  auto control = AddControl();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  auto kindsSince = [&](size_t from) {
    std::vector<std::string> kinds;
    const auto requests = control->requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const Bytes& in = requests[i].in;
      if (in.size() < 2) {
        kinds.push_back("other");
      } else if (in[0] == 0xC1) {
        kinds.push_back(in[1] == 0x00 ? "status" : "fetch");
      } else {
        kinds.push_back(in[0] == 0x41 ? "command" : "other");
      }
    }
    return kinds;
  };
  const std::vector<std::string> exchange = {"status", "command", "status", "fetch"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("command " + std::to_string(i + 1));
    const size_t before = control->requests().size();
    ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
    const Reply reply = Receive(0, 2000);
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.hex.substr(24 + 24), "00000123000200000102");
    EXPECT_EQ(kindsSince(before), exchange);
  }
  // An answer the phone queued unasked after a reply taken whole is
  // dropped, not taken for the next command's reply.
  control->queueReply(B("unasked"));
  ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
  const Reply reply = Receive(0, 2000);
  ASSERT_EQ(reply.result, 0);
  EXPECT_EQ(reply.hex.substr(24 + 24), "00000123000200000102");
  EXPECT_EQ(control->repliesWaiting(), 0u);
}

// A test-command log that cannot be written: the commands and the result
// codes go on as before, but standard error says so once per path, the
// tray tip says so while the log fails, and no torn line is left behind.
TEST_F(ZenloLink, ALogThatCannotBeWrittenIsToldOnceAndLeavesNoTornLine) {
  namespace fs = std::filesystem;
  AddControl();
  auto notifier = std::make_shared<corvel::notify::RecordingNotifier>();
  corvel::notify::install(notifier);
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  const fs::path root = scratch_.path() / "tclog";
  fs::create_directories(root);
  auto contentOf = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto tipNotes = [&](bool failing) {
    return testing::WaitFor([&] {
      const auto tray = notifier->tray();
      return tray && (tray->tip.find(kTcLogFailingNote) != std::string::npos) == failing;
    });
  };
  // Earlier lines of a log that the disk then has no room to add to.
  std::string earlier;
  while (earlier.size() < 65536) earlier += "0000000.001 ms: an earlier line\r\n";

  struct Case {
    const char* name;
    fs::path log;
    std::function<void()> make;
    bool fullDisk;
    // What must be left as it was.
    fs::path kept;
    std::string keptText;
  };
  const Case cases[] = {
      {"a planted link", root / "planted.log",
       [&] {
         std::ofstream(root / "precious.txt", std::ios::binary) << "keep\n";
         fs::create_symlink(root / "precious.txt", root / "planted.log");
       },
       false, root / "precious.txt", "keep\n"},
      {"a read-only folder", root / "readonly" / "tc.log",
       [&] {
         fs::create_directories(root / "readonly");
         fs::permissions(root / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
       },
       false, {}, {}},
      {"a folder that cannot be made", root / "file" / "tc.log",
       [&] { std::ofstream(root / "file", std::ios::binary) << "x"; }, false, {}, {}},
      {"a full disk", root / "full.log",
       [&] { std::ofstream(root / "full.log", std::ios::binary) << earlier; }, true,
       root / "full.log", earlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    if (std::string(c.name) == "a read-only folder" && ::geteuid() == 0) {
      std::cout << "running as root: a read-only folder does not stop root\n";
      continue;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ZenloSetTCLogger(c.log.c_str(), 1), 0);
    EXPECT_EQ(ZenloGetTCLogger(), 1);
    {
      // The disk is full once the log has reached its size: a line gets
      // part of its bytes in, then no more.
      std::optional<testing::FileSizeLimit> limit;
      if (c.fullDisk) limit.emplace(earlier.size() + 10);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
        const Reply reply = Receive(0, 2000);
        ASSERT_EQ(reply.result, 0);
        EXPECT_EQ(reply.hex.substr(24 + 24), "00000123000200000102");
      }
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    size_t told = 0;
    for (size_t at = said.find(c.log.string()); at != std::string::npos;
         at = said.find(c.log.string(), at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << said;
    EXPECT_NE(said.find("test-command log cannot be written"), std::string::npos) << said;
    EXPECT_TRUE(tipNotes(true));
    if (!c.kept.empty()) {
      const std::string kept = contentOf(c.kept);
      EXPECT_TRUE(kept == c.keptText)
          << kept.size() << " bytes instead of " << c.keptText.size() << ", ending in \""
          << kept.substr(kept.size() - std::min<size_t>(kept.size(), 60)) << "\"";
    }

    // A log that can be written takes the note away again.
    const fs::path good = root / (std::string("good-") + std::to_string(&c - cases) + ".log");
    ASSERT_EQ(ZenloSetTCLogger(good.c_str(), 1), 0);
    ASSERT_EQ(ZenloSendTestCmd(kZ3RFrame, 0, 8), 0);
    ASSERT_EQ(Receive(0, 2000).result, 0);
    EXPECT_NE(contentOf(good).find(" ms: 0000012300020000 0102\r\n"), std::string::npos);
    EXPECT_TRUE(tipNotes(false));
  }
}

TEST_F(ZenloLink, IniFileBeforeTheFirstStart) {
  const auto folder = scratch_.path() / "cwd";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Zenlo.ini", std::ios::binary)
      << "USB_MODEM_SWITCH=ENABLED\r\nDL_LOG_STATE=BFL\r\nTC_LOGGER=ENABLED";
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  LinkInstance link;
  EXPECT_EQ(link.ReadIniFile(), 1);
  std::filesystem::current_path(previous);
  EXPECT_EQ(link.ModemSwitch.load(), 0);
  EXPECT_EQ(link.LoggerMode.load(), 6);
  EXPECT_EQ(link.TcLoggerOn.load(), 1);
  EXPECT_EQ(link.AutoStart.load(), 0);
  LinkInstance none;
  EXPECT_EQ(none.ModemSwitch.load(), 1);
}

// Exports on several threads while the link stops and starts again: no
// export uses a device layer that a stop has freed.
TEST_F(ZenloLink, ExportsRaceStartAndStop) {
  AddControl();
  AddBulk();
  ASSERT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  std::atomic<bool> done{false};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      while (!done.load()) {
        int32_t transport = 0;
        int32_t seq = 0;
        int32_t protocol = 0;
        ZenloGetUSBTransport(&transport, &seq, 8, 1, &protocol);
        char list[4096] = "";
        ZenloGetDeviceList(list);
        if (ZenloSendTestCmd(t == 0 ? kZ3RFrame : kZ3R05Frame, t == 0 ? 0 : 1, 8) == 0) {
          Receive(t == 0 ? 0 : 1, 20);
        }
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ZenloStop(), 0);
    EXPECT_EQ(ZenloStart(1, 0, 0, nullptr, 0, nullptr, 0), 0);
  }
  done.store(true);
  callers.clear();
}

}  // namespace
}  // namespace zenlo
