// The datalogger against a simulated phone's MCU and DSP datalog streams,
// mode by mode: continuous files hold exactly the streams read, cut at the
// file size under names of their own however fast the stream, in a folder
// that may be a link but through no link in it; dumps on
// request hold the latest bytes of the ring, and the relay server hands the
// MCU stream to a local TCP client (on a port the system picks), takes a
// replacement client, lets go a client that takes nothing, passes over
// clients that left, fails the start when another program holds its port,
// and stops while it waits for a client or while its client reads nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "corvel/notify/notify.h"
#include "corvel/settings/settings.h"
#include "corvel/sim/devices.h"
#include "corvel/sim/loopback_address.h"
#include "datalog/datalogger.h"
#include "datalog_streams.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "support/link_test_kit.h"
#include "zenlo.h"

namespace zenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using corvel::sim::DatalogChannel;

Bytes ContentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream checker itself, on runs cut from the two streams by hand. The
// streams differ only in their channel letters, so a run may end anywhere in
// the bytes the next run could also have begun with; what was lost or
// doubled beyond that must still show.
struct CutCase {
  const char* name;
  uint64_t dspResumesAt;  // the DSP stream's offset where its second run starts
  bool ok;
};

TEST(StreamChecker, TellsAmbiguousRunEndsFromLostOrDoubledBytes) {
  using corvel::sim::DatalogStream;
  constexpr uint64_t kStart = 0x25C1 * 16 - 11;
  constexpr uint64_t kSwitch = 0x25DB * 16 + 4;  // four bytes into a record
  const CutCase cases[] = {
      {"resumes where it stopped", kSwitch, true},
      {"twenty bytes lost", kSwitch + 20, false},
      {"twenty bytes doubled", kSwitch - 20, false},
  };
  for (const CutCase& c : cases) {
    Bytes data = DatalogStream::expected(DatalogChannel::Dsp, kStart, kSwitch - kStart);
    const Bytes mcu = DatalogStream::expected(DatalogChannel::Mcu, kSwitch, 541);
    const Bytes dsp = DatalogStream::expected(DatalogChannel::Dsp, c.dspResumesAt, 700);
    data.insert(data.end(), mcu.begin(), mcu.end());
    data.insert(data.end(), dsp.begin(), dsp.end());
    const auto account = testing::AccountForStreams(data, {true, true, false, false});
    EXPECT_EQ(account.ok, c.ok) << c.name << ": " << account.why;
  }
}

uintmax_t SizeOf(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// The ".bin" files of a folder, in name order, one after the other.
Bytes FilesOf(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  Bytes all;
  for (const auto& f : files) {
    const Bytes b = ContentOf(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

class LocalClient {
 public:
  explicit LocalClient(int port, int receiveBuffer = 0, std::chrono::seconds readWait = 30s)
      : readWait_(readWait) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~LocalClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // At least `count` bytes, or what came before the peer ended or the
  // client's read wait (counted from the call) ran out.
  Bytes Read(size_t count) {
    Bytes got;
    uint8_t buffer[8192];
    const auto deadline = std::chrono::steady_clock::now() + readWait_;
    while (got.size() < count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == 0) ended_ = true;
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  // The server ended the connection (seen by a Read).
  bool ended() const { return ended_; }
  // Bytes already waiting, without waiting for any.
  ssize_t Waiting() {
    uint8_t buffer[8192];
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::chrono::seconds readWait_;
};

class DatalogOnPhone : public ::testing::Test {
 protected:
  testing::LinkScratch scratch_{"zenlo-datalog-e2e"};
  fs::path folder_ = scratch_.path() / "logs";

  void SetUp() override {
    notifier_ = std::make_shared<corvel::notify::RecordingNotifier>();
    corvel::notify::install(notifier_);
    // The relay server on a port the system picks.
    corvel::settings::registry().set("Zenlo", "RelayPort", "0");
    CreateProcessInstance();
  }
  void TearDown() override {
    ZenloStop();
    UseDeviceBackend(nullptr);
    sim_.reset();
    corvel::notify::install(nullptr);
  }

  // `logFile` is the start's log file name; the folder by default.
  int32_t StartLink(int32_t mode, size_t bytesPerSecond = 512 * 1024, int32_t fileSize = 1 << 24,
                    const std::string& layout = "control", const std::string& logFile = "") {
    corvel::sim::SimulatedDevicesOptions o;
    o.phones = *corvel::sim::parsePhoneLayouts(layout);
    o.tciDir = SIM_TCI_DIR;
    o.datalogBytesPerSecond = bytesPerSecond;
    sim_ = std::make_shared<corvel::sim::SimulatedDevices>(o);
    UseDeviceBackend(sim_);
    const std::string path = logFile.empty() ? folder_.string() + "/" : logFile;
    return ZenloStart(1, mode, 65536, path.c_str(), fileSize, nullptr, 0);
  }
  void Start(int32_t mode, size_t bytesPerSecond = 512 * 1024, int32_t fileSize = 1 << 24,
             const std::string& layout = "control", const std::string& logFile = "") {
    ASSERT_EQ(StartLink(mode, bytesPerSecond, fileSize, layout, logFile), 0);
  }
  uint64_t Streamed(DatalogChannel channel) { return sim_->phone(0).datalog(channel).position(); }
  static LinkInstance& Link() { return *Instance(); }
  int RelayPort() {
    EXPECT_TRUE(testing::WaitFor([] { return RelayBoundPort(*Instance()) != 0; }, 60s));
    return RelayBoundPort(Link());
  }
  // A client of the relay, connecting again while the server is being
  // made anew.
  std::unique_ptr<LocalClient> Connect(int receiveBuffer = 0, std::chrono::seconds readWait = 30s) {
    std::unique_ptr<LocalClient> client;
    testing::WaitFor(
        [&] {
          client = std::make_unique<LocalClient>(RelayPort(), receiveBuffer, readWait);
          return client->connected();
        },
        60s, 20ms);
    return client;
  }

  std::shared_ptr<corvel::notify::RecordingNotifier> notifier_;
  std::shared_ptr<corvel::sim::SimulatedDevices> sim_;
};

struct ModeCase {
  const char* name;
  int32_t mode;
  bool mcu;
  bool dsp;
};

class ContinuousMode : public DatalogOnPhone, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ContinuousMode, TheFileHoldsExactlyTheStreamsRead) {
  const ModeCase& c = GetParam();
  Start(c.mode);
  ASSERT_TRUE(testing::WaitFor([&] { return FilesOf(folder_).size() >= 96 * 1024; }, 120s));
  ZenloStop();
  const Bytes all = FilesOf(folder_);
  const auto account = testing::AccountForStreams(all, {c.mcu, c.dsp, true, false});
  ASSERT_TRUE(account.ok) << account.why;
  EXPECT_EQ(account.bytes[0] > 0, c.mcu);
  EXPECT_EQ(account.bytes[1] > 0, c.dsp);
  // Nothing read from the phone is missing from the file.
  if (c.mcu) {
    EXPECT_LE(Streamed(DatalogChannel::Mcu) - account.bytes[0], 4096u);
  }
  if (c.dsp) {
    EXPECT_LE(Streamed(DatalogChannel::Dsp) - account.bytes[1], 4096u);
  }
  EXPECT_TRUE(notifier_->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, ContinuousMode,
                         ::testing::Values(ModeCase{"Mcnt", 1, true, false},
                                           ModeCase{"Dcnt", 2, false, true},
                                           ModeCase{"Bcnt", 3, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The ".bin" files of a folder that are regular files of their own (links
// are passed over), in name order.
std::vector<fs::path> RegularBinFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin" && entry.is_regular_file() && !entry.is_symlink()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes Joined(const std::vector<fs::path>& files) {
  Bytes all;
  for (const auto& f : files) {
    const Bytes b = ContentOf(f);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

uintmax_t TotalSize(const std::vector<fs::path>& files) {
  uintmax_t total = 0;
  for (const auto& f : files) total += SizeOf(f);
  return total;
}

// YY_MM_DD_HH_MM_SS of the local time `offset` seconds from now.
std::string StampIn(int offset) {
  const std::time_t when = std::time(nullptr) + offset;
  std::tm t{};
  localtime_r(&when, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d_%02d_%02d_%02d_%02d_%02d", t.tm_year - 100, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

// A stream far faster than the file size: many files each second, and
// while the stream runs ahead the reads of several passes are written at
// once. Each file still ends after the read that brings it to the file
// size, and the names keep their prefix and time, with a counter only where
// the plain name was taken.
struct FileCutCase {
  const char* name;
  int32_t mode;
  bool mcu;
  bool dsp;
  const char* logFile;  // in the scratch folder; empty for the folder
  const char* prefix;   // of every file name
};

class ContinuousCut : public DatalogOnPhone, public ::testing::WithParamInterface<FileCutCase> {};

TEST_P(ContinuousCut, FilesAreCutAtTheFileSizeUnderNamesOfTheirOwn) {
  const FileCutCase& c = GetParam();
  constexpr int32_t kFileSize = 16384;
  const fs::path logFile = *c.logFile ? folder_ / c.logFile : fs::path();
  Start(c.mode, 1024 * 1024, kFileSize, "control", logFile.string());
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return (fs::is_directory(folder_) && TotalSize(RegularBinFiles(folder_)) >= 160 * 1024) ||
               Link().DataLoggerRunning.load() == 0;
      },
      120s));
  ZenloStop();
  EXPECT_TRUE(notifier_->messages().empty());
  const auto files = RegularBinFiles(folder_);
  ASSERT_GE(files.size(), 10u);

  // No byte lost, doubled or reordered across the files.
  const auto account = testing::AccountForStreams(Joined(files), {c.mcu, c.dsp, true, false});
  ASSERT_TRUE(account.ok) << account.why;
  if (c.mcu) {
    EXPECT_LE(Streamed(DatalogChannel::Mcu) - account.bytes[0], 4096u);
  }
  if (c.dsp) {
    EXPECT_LE(Streamed(DatalogChannel::Dsp) - account.bytes[1], 4096u);
  }

  // At most the file size plus one read each; all but the last at least
  // the file size.
  for (size_t i = 0; i < files.size(); ++i) {
    const uintmax_t size = SizeOf(files[i]);
    EXPECT_LE(size, uintmax_t{kFileSize} + 4096) << files[i];
    if (i + 1 < files.size()) {
      EXPECT_GE(size, uintmax_t{kFileSize}) << files[i];
    }
  }

  // prefix, YY_MM_DD_HH_MM_SS, a counter only when the names before it in
  // that second are there, ".bin".
  const std::regex form(std::string(c.prefix) +
                        R"((\d\d_\d\d_\d\d_\d\d_\d\d_\d\d)(_(\d{4}))?\.bin)");
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.filename().string());
  size_t counted = 0;
  for (const std::string& name : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, form)) << name;
    if (!m[3].matched) continue;
    ++counted;
    const int counter = std::stoi(m[3].str());
    EXPECT_TRUE(names.count(std::string(c.prefix) + m[1].str() + ".bin")) << name;
    for (int before = 1; before < counter; ++before) {
      char earlier[16];
      std::snprintf(earlier, sizeof earlier, "_%04d.bin", before);
      EXPECT_TRUE(names.count(std::string(c.prefix) + m[1].str() + earlier)) << name;
    }
  }
  // 160 KiB at 1 MiB/s: some second held several files.
  EXPECT_GT(counted, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ContinuousCut,
    ::testing::Values(FileCutCase{"McntIntoAFolder", 1, true, false, "", ""},
                      FileCutCase{"BcntUnderAFileName", 3, true, true, "capture.bin", "capture_"}),
    [](const auto& p) { return std::string(p.param.name); });

// A datalog folder that is a link is the user's way of putting the logs on
// another disk: it is followed, as the test-command log's folder is. The
// names in it are never followed: links planted under the names the next
// seconds' files would take are passed over, and the datalogger goes on.
TEST_F(DatalogOnPhone, AFolderThatIsALinkIsFollowedButNoLinkInIt) {
  const fs::path target = scratch_.path() / "elsewhere";
  fs::create_directories(target);
  fs::create_symlink(target, folder_);
  const fs::path precious = scratch_.path() / "precious";
  std::ofstream(precious, std::ios::binary) << "keep";
  std::vector<fs::path> planted;
  for (int offset = -2; offset <= 20; ++offset) {
    planted.push_back(target / (StampIn(offset) + ".bin"));
    fs::create_symlink(precious, planted.back());
  }
  Start(1, 1024 * 1024, 16384);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return TotalSize(RegularBinFiles(target)) >= 64 * 1024 ||
               Link().DataLoggerRunning.load() == 0;
      },
      120s));
  ZenloStop();
  EXPECT_TRUE(notifier_->messages().empty()) << "the datalogger gave up";
  EXPECT_TRUE(fs::is_symlink(folder_));
  EXPECT_EQ(ContentOf(precious), Bytes({'k', 'e', 'e', 'p'}));
  for (const auto& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << link;
  const auto files = RegularBinFiles(target);
  ASSERT_GE(TotalSize(files), 64u * 1024);
  const auto account = testing::AccountForStreams(Joined(files), {true, false, true, false});
  ASSERT_TRUE(account.ok) << account.why;
  EXPECT_LE(Streamed(DatalogChannel::Mcu) - account.bytes[0], 4096u);
}

// Where one stream's run gives way to the other's first run, that run may
// begin just after a record start whose own number (DSP record 0x44A5, MCU
// record 0x4DA5) shows the channel letter and A5 before the next real start:
// the accounting still finds the stream, and still refuses bytes that are
// not it.
TEST(DatalogStreamAccount, ARecordNumberThatLooksLikeAStartIsNotTakenForOne) {
  for (const auto& [channel, record] : {std::pair{DatalogChannel::Dsp, uint64_t{0x44A5}},
                                        std::pair{DatalogChannel::Mcu, uint64_t{0x4DA5}}}) {
    const DatalogChannel other =
        channel == DatalogChannel::Mcu ? DatalogChannel::Dsp : DatalogChannel::Mcu;
    Bytes data = corvel::sim::DatalogStream::expected(other, 1000, 700);
    const Bytes run = corvel::sim::DatalogStream::expected(channel, record * 16 + 2, 700);
    data.insert(data.end(), run.begin(), run.end());
    const auto account = testing::AccountForStreams(data, {true, true, false, false});
    EXPECT_TRUE(account.ok) << account.why;
    data[1000] ^= 0xFF;
    EXPECT_FALSE(testing::AccountForStreams(data, {true, true, false, false}).ok);
  }
}

class OnRequestMode : public DatalogOnPhone, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OnRequestMode, ADumpHoldsTheLatestBytesOfTheRing) {
  const ModeCase& c = GetParam();
  Start(c.mode, 512 * 1024, 16384);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return (!c.mcu || Streamed(DatalogChannel::Mcu) > 32768) &&
               (!c.dsp || Streamed(DatalogChannel::Dsp) > 32768);
      },
      120s));
  const fs::path dump = scratch_.path() / "dump.bin";
  ASSERT_EQ(ZenloSigExcepSetFile(dump.c_str()), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return SizeOf(dump) > 0; }, 60s));
  const Bytes bytes = ContentOf(dump);
  EXPECT_EQ(bytes.size(), 16384u);
  const auto account = testing::AccountForStreams(bytes, {c.mcu, c.dsp, false, false});
  ASSERT_TRUE(account.ok) << account.why;
  EXPECT_EQ(account.bytes[0] > 0, c.mcu);
  EXPECT_EQ(account.bytes[1] > 0, c.dsp);

  // The signal exception names a new file beside it and dumps what came
  // since into it.
  int32_t state = -1;
  const char* next = ZenloSigExcep(&state);
  ASSERT_EQ(state, 0);
  ASSERT_NE(next, nullptr);
  const fs::path second = next;
  EXPECT_EQ(second.parent_path(), dump.parent_path());
  EXPECT_EQ(second.filename().string().rfind("dump_", 0), 0u) << second;
  EXPECT_EQ(second.extension(), ".bin");
  ASSERT_TRUE(testing::WaitFor([&] { return SizeOf(second) > 0; }, 60s));
  const Bytes more = ContentOf(second);
  EXPECT_LE(more.size(), 16384u);
  EXPECT_TRUE(testing::AccountForStreams(more, {c.mcu, c.dsp, false, false}).ok);
  EXPECT_EQ(ContentOf(dump), bytes) << "the first dump was written again";
}

INSTANTIATE_TEST_SUITE_P(Modes, OnRequestMode,
                         ::testing::Values(ModeCase{"Mfl", 4, true, false},
                                           ModeCase{"Dfl", 5, false, true},
                                           ModeCase{"Bfl", 6, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

class RelayMode : public DatalogOnPhone, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RelayMode, TheClientGetsTheMcuStreamInOrder) {
  const ModeCase& c = GetParam();
  Start(c.mode);
  auto client = Connect();
  ASSERT_TRUE(client->connected());
  if (c.mcu) {
    const Bytes got = client->Read(32768);
    ASSERT_GE(got.size(), 32768u);
    const auto account = testing::AccountForStreams(got, {true, false, false, true});
    EXPECT_TRUE(account.ok) << account.why;
  } else {
    // Nothing is relayed however much is read.
    ASSERT_TRUE(testing::WaitFor([&] { return RelayClientConnected(Link()); }, 60s));
    const uint64_t from = Streamed(DatalogChannel::Dsp);
    ASSERT_TRUE(
        testing::WaitFor([&] { return Streamed(DatalogChannel::Dsp) > from + 65536; }, 120s));
    EXPECT_LT(client->Waiting(), 0);
  }
  if (c.dsp) {
    // The DSP reads run meanwhile, client or not.
    const uint64_t from = Streamed(DatalogChannel::Dsp);
    EXPECT_TRUE(
        testing::WaitFor([&] { return Streamed(DatalogChannel::Dsp) > from + 16384; }, 120s));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayMode,
                         ::testing::Values(ModeCase{"Mrly", 7, true, false},
                                           ModeCase{"Drly", 8, false, true},
                                           ModeCase{"Brly", 9, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Socket reads take what has come, so the runs of the two streams can be
// as short as a byte: the streams are checked one at a time.
class LanStream : public DatalogOnPhone, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(LanStream, AUsbLanPhonesStreamComesOverItsSocket) {
  const ModeCase& c = GetParam();
  Start(c.mode, 256 * 1024, 1 << 24, "lan=" + corvel::sim::ownLoopbackAddress());
  ASSERT_TRUE(testing::WaitFor([&] { return FilesOf(folder_).size() >= 64 * 1024; }, 120s));
  EXPECT_EQ(Link().DatalogTransport.load(), SUID_DATA_SOCK);
  ZenloStop();
  const auto account = testing::AccountForStreams(FilesOf(folder_), {c.mcu, c.dsp, true, false});
  ASSERT_TRUE(account.ok) << account.why;
}

INSTANTIATE_TEST_SUITE_P(Modes, LanStream,
                         ::testing::Values(ModeCase{"Mcnt", 1, true, false},
                                           ModeCase{"Dcnt", 2, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DatalogOnPhone, InterfacesHandedOverWhileReadingLoseNothing) {
  Start(1);
  // Opened again and again, and forgotten and opened, while the datalogger
  // reads: each read keeps the handle it started with.
  for (int round = 0; round < 40; ++round) {
    SetDataLogInterfaces(Link(), round % 3 == 0 ? 0 : 1);
    const uint64_t from = Streamed(DatalogChannel::Mcu);
    SetDataLogInterfaces(Link(), 1);
    ASSERT_TRUE(
        testing::WaitFor([&] { return Streamed(DatalogChannel::Mcu) > from + 512; }, 60s));
  }
  ZenloStop();
  const auto account = testing::AccountForStreams(FilesOf(folder_), {true, false, true, false});
  ASSERT_TRUE(account.ok) << account.why;
  EXPECT_LE(Streamed(DatalogChannel::Mcu) - account.bytes[0], 4096u);
  EXPECT_TRUE(notifier_->messages().empty());
}

TEST_F(DatalogOnPhone, AFileThatCannotBeWrittenEndsTheDatalogger) {
  Start(4);
  ASSERT_TRUE(testing::WaitFor([&] { return Streamed(DatalogChannel::Mcu) > 4096; }, 60s));
  // A folder where the dump's file should be.
  ASSERT_EQ(ZenloSigExcepSetFile(scratch_.path().c_str()), 0);
  ASSERT_TRUE(testing::WaitFor([] { return Instance()->DataLoggerRunning.load() == 0; }, 60s));
  const auto messages = notifier_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Zenlo.dll Datalog Error");
  EXPECT_EQ(messages[0].text,
            "An error occured with file I/O during saving log data\r\nto file. Datalog thread "
            "will now be terminated.");
}

TEST_F(DatalogOnPhone, TheDspStreamRunsWhileNoRelayClientIsConnected) {
  Start(9);
  const uint64_t from = Streamed(DatalogChannel::Dsp);
  EXPECT_TRUE(
      testing::WaitFor([&] { return Streamed(DatalogChannel::Dsp) > from + 65536; }, 120s));
  EXPECT_EQ(Streamed(DatalogChannel::Mcu), 0u) << "the MCU stream is read only for a client";
}

TEST_F(DatalogOnPhone, AReplacementClientGetsTheStream) {
  Start(7);
  const int32_t before = Link().Datalog->relayClients.load();
  {
    auto first = Connect();
    ASSERT_GE(first->Read(8192).size(), 8192u);
  }
  // The server notices the lost client at its next sends.
  auto second = Connect();
  const Bytes got = second->Read(16384);
  ASSERT_GE(got.size(), 16384u);
  EXPECT_TRUE(testing::AccountForStreams(got, {true, false, false, true}).ok);
  EXPECT_EQ(Link().Datalog->relayClients.load(), before + 2);
}

TEST_F(DatalogOnPhone, AClientThatLeftIsReplacedWhenNothingIsRelayed) {
  Start(8);
  const int32_t before = Link().Datalog->relayClients.load();
  {
    auto first = Connect();
    ASSERT_TRUE(testing::WaitFor([&] { return RelayClientConnected(Link()); }, 60s));
  }
  auto second = Connect();
  ASSERT_TRUE(second->connected());
  EXPECT_TRUE(
      testing::WaitFor([&] { return Link().Datalog->relayClients.load() == before + 2; }, 60s));
}

TEST_F(DatalogOnPhone, StopsWhileWaitingForAClient) {
  Start(7);
  RelayPort();
  EXPECT_EQ(ZenloStop(), 0);
  EXPECT_EQ(Link().RelayRunning.load(), 0);
  EXPECT_FALSE(Link().RelayThread.joinable());
}

TEST_F(DatalogOnPhone, StopsWhileTheClientReadsNothing) {
  Start(7, 8 * 1024 * 1024);
  auto client = Connect(4096);
  ASSERT_TRUE(testing::WaitFor([&] { return RelayClientConnected(Link()); }, 60s));
  // Far more than the sockets hold between them has been read since, so
  // the relay's send waits for room; unless the relay has let the client go
  // already, as it does when the client takes nothing for long.
  const uint64_t from = Streamed(DatalogChannel::Mcu);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return Streamed(DatalogChannel::Mcu) > from + 512 * 1024 || !RelayClientConnected(Link());
      },
      120s));
  EXPECT_EQ(ZenloStop(), 0);
  EXPECT_FALSE(Link().RelayThread.joinable());
  EXPECT_FALSE(Link().DataLoggerThread.joinable());
}

// Another program listening where the relay should: left unreported, a
// viewer connecting to the relay's port would be fed by that program.
struct PortTaker {
  const char* name;
  int family;
  bool reusePort;
};

bool ConnectsAt(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// A listening socket of another program on a port the system picks.
class TakenPort {
 public:
  explicit TakenPort(const PortTaker& taker) {
    fd_ = ::socket(taker.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (taker.reusePort) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (taker.family == AF_INET6) {
      const int off = 0;  // IPv4 clients too
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(taker.reusePort ? INADDR_LOOPBACK : INADDR_ANY);
      length = sizeof *a;
    }
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) == 0 &&
                 ::listen(fd_, 5) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    port_ = taker.family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
  ~TakenPort() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool listening() const { return listening_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  int port_ = 0;
};

TEST_F(DatalogOnPhone, ARelayPortHeldByAnotherProgramFailsTheStart) {
  const PortTaker takers[] = {
      {"loopback, sharing its port", AF_INET, true},
      {"every address", AF_INET, false},
      {"every IPv6 and IPv4 address", AF_INET6, false},
  };
  for (const PortTaker& taker : takers) {
    SCOPED_TRACE(taker.name);
    TakenPort taken(taker);
    if (!taken.listening() && taker.family == AF_INET6) {
      std::cout << "no IPv6 here: the IPv6 listener is not tried\n";
      continue;
    }
    ASSERT_TRUE(taken.listening()) << "cannot listen as the other program";
    corvel::settings::registry().set("Zenlo", "RelayPort", std::to_string(taken.port()));
    ::testing::internal::CaptureStderr();
    const int32_t result = StartLink(7);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The start reports the relay it could not make, and releases all it made.
    ASSERT_EQ(result, 292);
    EXPECT_NE(said.find("port " + std::to_string(taken.port())), std::string::npos) << said;
    EXPECT_EQ(Link().Started.load(), 0);
    EXPECT_EQ(Link().RelayRunning.load(), 0);
    EXPECT_EQ(Link().DataLoggerRunning.load(), 0);
    EXPECT_EQ(RelayBoundPort(Link()), 0);
    EXPECT_FALSE(Link().RelayThread.joinable());
    EXPECT_FALSE(Link().DataLoggerThread.joinable());
    for (const auto& tray : notifier_->trayHistory()) {
      EXPECT_EQ(tray.tip.find("Datalog"), std::string::npos) << tray.tip;
    }

    // Once the port is free again, a start takes it and serves a client,
    // on the loopback address only.
    taken.Release();
    ASSERT_EQ(StartLink(7), 0);
    EXPECT_EQ(RelayBoundPort(Link()), taken.port());
    EXPECT_FALSE(ConnectsAt(corvel::sim::ownLoopbackAddress(), taken.port()));
    auto client = Connect();
    EXPECT_GE(client->Read(8192).size(), 8192u);
    ZenloStop();
  }
}

TEST_F(DatalogOnPhone, AClientThatTakesNothingIsLetGoAndTheNextIsServed) {
  Start(7);
  // A small receive buffer: the client's side fills at once.
  auto stalled = Connect(4096);
  ASSERT_TRUE(testing::WaitFor([&] { return RelayClientConnected(Link()); }, 60s));
  auto next = Connect(0, 10s);
  const Bytes got = next->Read(16384);
  ASSERT_GE(got.size(), 16384u) << "the next client waited behind one that takes nothing";
  EXPECT_TRUE(testing::AccountForStreams(got, {true, false, false, true}).ok);
  // The first was let go: what it was sent ends in the end of the stream.
  stalled->Read(SIZE_MAX);
  EXPECT_TRUE(stalled->ended());
}

TEST_F(DatalogOnPhone, ClientsThatConnectAndLeaveCostNextToNothing) {
  Start(7);
  const int port = RelayPort();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  int left = 0;
  for (; left < 200 && std::chrono::steady_clock::now() < deadline; ++left) {
    LocalClient gone(port);
    ASSERT_TRUE(gone.connected());
  }
  ASSERT_EQ(left, 200) << "connecting took longer than it should";
  auto real = Connect(0, 10s);
  const Bytes got = real->Read(16384);
  ASSERT_GE(got.size(), 16384u);
  EXPECT_TRUE(testing::AccountForStreams(got, {true, false, false, true}).ok);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST_F(DatalogOnPhone, TheInterfacesLeavingPauseTheDatalogger) {
  Start(1);
  ASSERT_TRUE(testing::WaitFor([&] { return FilesOf(folder_).size() > 8192; }, 120s));
  ASSERT_TRUE(sim_->leave(0));
  sim_->waitForEvents();
  ASSERT_TRUE(testing::WaitFor([] { return !Instance()->DataLoggerEvent.IsSet(); }, 60s));
  ASSERT_TRUE(sim_->arrive(0));
  sim_->waitForEvents();
  const size_t before = FilesOf(folder_).size();
  ASSERT_TRUE(testing::WaitFor([&] { return FilesOf(folder_).size() > before + 8192; }, 120s));
  EXPECT_EQ(Link().DataLoggerRunning.load(), 1);
  EXPECT_TRUE(notifier_->messages().empty());
}

}  // namespace
}  // namespace zenlo
