// The simulated phones seen through the device seam, request by request as
// the link library makes them: enumeration, classification, test commands
// over control and bulk transfers, datalogs, time-outs, cancel, removal and
// the fault switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvel/testing/scoped.h"
#include "corvel/devices/backend.h"
#include "corvel/devices/wire.h"
#include "corvel/sim/datalog.h"
#include "corvel/sim/devices.h"

using namespace corvel;
using namespace corvel::devices;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using corvel::testing::ScopedEnv;
using corvel::testing::TempFolder;

namespace {

// Every backend here is made with this vendor id, and the enumerated paths show it in lower case
// as vid_2e5a.
constexpr uint16_t kVendor = 0x2E5A;
constexpr auto kLong = 20s;  // for what must arrive

// The layout text must parse, because the optional is dereferenced unchecked. An empty state
// folder is passed on as given, and the datalog rate is fixed at 256 KiB per second for all these
// tests.
std::shared_ptr<sim::SimulatedDevices> makeSim(std::string_view layouts, fs::path stateDir = {}) {
  sim::SimulatedDevicesOptions o;
  o.phones = *sim::parsePhoneLayouts(layouts);
  o.tciDir = SIM_TCI_DIR;
  o.stateDir = std::move(stateDir);
  o.vendorId = kVendor;
  o.datalogBytesPerSecond = 256 * 1024;
  return std::make_shared<sim::SimulatedDevices>(o);
}

// --- what the link library sends --------------------------------------------

void putBe16(Bytes& b, unsigned v) {
  // High byte first, so 0x1234 is pushed as 12 34.
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void putBe32(Bytes& b, uint32_t v) {
  // Shifts of 24, 16, 8 and 0 push the bytes high to low, so 0x01020304 becomes 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The "Z3R" USB frame: set-up packet 41 02 0000 <wIndex> <n+8>, then the
// 8-byte header and the data.
Bytes z3rFrame(uint16_t opcode, const Bytes& data, uint8_t wIndex = 8) {
  // The count covers the header as well as the data. Three data bytes give 11, stored low byte
  // first in the last two set-up bytes as 0B 00.
  std::size_t rest = data.size() + 8;
  Bytes f = {0x41,
             0x02,
             0x00,
             0x00,
             wIndex,
             0x00,
             static_cast<uint8_t>(rest),
             static_cast<uint8_t>(rest >> 8)};
  // The 8-byte header is two zero bytes, the opcode cut to its low 12 bits (0x1ABC goes out as 0A
  // BC), the big-endian data length and two more zero bytes.
  f.insert(f.end(), {0x00, 0x00});
  putBe16(f, opcode & 0x0FFF);
  putBe16(f, static_cast<unsigned>(data.size()));
  f.insert(f.end(), {0x00, 0x00});
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The "Z3R05" body (what a bulk interface receives: no set-up packet).
Bytes z3r05Body(uint16_t opcode, uint8_t seq, const Bytes& data) {
  // The 12-byte header is a zero byte, the sequence byte, the big-endian opcode, four zero bytes
  // and the big-endian data length. The bulk test checks that the sequence byte comes back in the
  // reply.
  Bytes f = {0x00, seq};
  putBe16(f, opcode);
  putBe32(f, 0);
  putBe32(f, static_cast<uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The request is the byte 0x02, the data length in four bytes low byte first, and then the data.
Bytes bulkWriteRequest(const Bytes& data) {
  Bytes r = {0x02};
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(n >> (8 * i)));
  r.insert(r.end(), data.begin(), data.end());
  std::size_t total = data.size() + 6;
  // The buffer is grown by total % 16 zero bytes past total. A 12-byte body gives a total of 18
  // and so a 20-byte request.
  r.resize(total + total % 16, 0);
  return r;
}

// The wanted count follows 0x02 low byte first, so 4096 becomes 02 00 10 00 00.
Bytes bulkReadRequest(uint32_t wanted) {
  return {0x02, static_cast<uint8_t>(wanted), static_cast<uint8_t>(wanted >> 8),
          static_cast<uint8_t>(wanted >> 16), static_cast<uint8_t>(wanted >> 24)};
}

// The encoded set-up packet is followed by one zero byte. The tests use request 0x00 to ask the
// status and 0x01 to fetch a waiting reply.
Bytes controlIn(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  auto s = encodeSetup({0xC1, request, value, index, length});
  Bytes b(s.begin(), s.end());
  b.push_back(0x00);
  return b;
}

struct Reply {
  IoResult result;
  // Replies to control and bulk requests start with a 4-byte little-endian count of the bytes that
  // follow it.
  Bytes bytes;  // what the request returned, driver header included
};

// The output buffer starts at the full capacity and is cut to bytesReturned on Ok. On any other
// status it is emptied, so a failed request always has empty bytes.
Reply send(DeviceHandle& h, uint32_t code, const Bytes& in, std::size_t capacity,
           std::chrono::milliseconds timeout = 5000ms) {
  Bytes out(capacity);
  Reply r;
  r.result = h.request(code, in, out, timeout);
  out.resize(r.result.status == IoStatus::Ok ? r.result.bytesReturned : 0);
  r.bytes = out;
  return r;
}

// Decoding starts past the 4-byte driver header and keeps only the low byte of each UTF-16 unit.
// It stops at a zero unit or when fewer than two bytes remain, so only characters below 256
// survive intact.
std::string text(const Reply& r) {  // a descriptor reply's UTF-16 text
  std::string s;
  for (std::size_t i = 4; i + 1 < r.bytes.size(); i += 2) {
    if (r.bytes[i] == 0 && r.bytes[i + 1] == 0) break;
    s += static_cast<char>(r.bytes[i]);
  }
  return s;
}

// One test command on a control interface, as the link library runs it:
// send, poll the status until a reply waits, fetch it. The reply returned
// holds the driver's header.
Reply controlCommand(DeviceHandle& h, const Bytes& frame, uint8_t iface = 8) {
  Reply sent = send(h, requests::Control, frame, 128);
  EXPECT_EQ(sent.result.status, IoStatus::Ok);
  // Polling lasts at most kLong with 10 ms pauses, long enough for any simulated delay in these
  // tests.
  auto until = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < until) {
    // The status reply is 12 bytes: the 4-byte header and eight bytes of status.
    Reply status = send(h, requests::Control, controlIn(0x00, 0, iface, 8), 12);
    // A status that is not Ok, such as Gone after removal, is handed straight back so the caller
    // sees why the command ended.
    if (status.result.status != IoStatus::Ok) return status;
    EXPECT_EQ(status.bytes.size(), 12u);
    // A nonzero status byte after the header means a reply waits, and the next two bytes give its
    // big-endian length. A length of 32 asks for 40 bytes with room for 44, which covers the
    // 8-byte message header and the driver header.
    if (status.bytes[4] > 0) {
      unsigned length = (status.bytes[5] << 8) | status.bytes[6];
      return send(h, requests::Control, controlIn(0x01, 1, iface, length + 8), length + 12);
    }
    std::this_thread::sleep_for(10ms);
  }
  // If nothing waits before kLong, the test fails and a default Reply is returned, whose bytes are
  // empty.
  ADD_FAILURE() << "no reply waiting";
  return {};
}

// Phone-class interfaces are walked by index across all phones until interfaceAt gives nothing.
// The first whose fourth property equals the text is opened, and null comes back if none matches.
std::unique_ptr<DeviceHandle> openInterface(DeviceBackend& b, std::string_view text) {
  for (std::size_t n = 0;; ++n) {
    auto info = b.interfaceAt(classes::Phone, n);
    if (!info) return nullptr;
    if (info->properties[3] == text) return b.open(info->path);
  }
}

uint16_t opcodeOf(sim::SimulatedDevices& s, std::string_view name) {
  // The name must exist in phone 0's tables, because the optional is dereferenced unchecked.
  return *s.phone(0).tables().opcodeOf(name);
}

// Collects events from the backend's thread.
struct EventLog {
  std::mutex mutex;
  std::vector<DeviceEvent> events;
  // The lambda captures this, so the log must outlive the subscription that holds it.
  DeviceBackend::Listener listener() {
    return [this](const DeviceEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  std::vector<DeviceEvent> take() {
    std::lock_guard lock(mutex);
    // Swapping under the lock hands back everything collected so far and leaves the log empty for
    // the next step.
    return std::exchange(events, {});
  }
};

}  // namespace

// ---------------------------------------------------------------------------

TEST(SimLayouts, ParseTheEnvironmentForm) {
  struct Case {
    const char* text;
    std::size_t count;
    bool valid;
  };
  // Names are case-insensitive and comma-separated with spaces allowed, and "+" adds options to a
  // phone. Empty text and "none" give no phones. A trailing comma, an unknown name, an unknown
  // option or a repeated option is refused.
  const Case cases[] = {{"control", 1, true},
                        {"Control, BULK", 2, true},
                        {"bulk+flash+absent", 1, true},
                        {"flash", 1, true},
                        {"", 0, true},
                        {"none", 0, true},
                        {"serial", 0, false},
                        {"control,", 0, false},
                        {"control+serial", 0, false},
                        {"flash+flash", 0, false}};
  for (const auto& c : cases) {
    std::string error;
    auto layouts = sim::parsePhoneLayouts(c.text, &error);
    EXPECT_EQ(layouts.has_value(), c.valid) << c.text;
    if (layouts) {
      EXPECT_EQ(layouts->size(), c.count) << c.text;
    } else {
      EXPECT_NE(error.find("unknown phone layout"), std::string::npos) << c.text;
    }
  }
  auto l = *sim::parsePhoneLayouts("bulk+flash+absent");
  EXPECT_EQ(l[0].kind, sim::SimPhoneKind::Bulk);
  EXPECT_TRUE(l[0].apFlash);
  EXPECT_FALSE(l[0].present);

  {
    // With the phones variable unset, the options default to one control phone. The state folder
    // is taken exactly as given.
    ScopedEnv phones("ZENLO_SIM_PHONES", std::nullopt);
    ScopedEnv state("ZENLO_SIM_STATE", std::string("/tmp/somewhere"));
    auto o = sim::optionsFromEnvironment();
    ASSERT_TRUE(o);
    ASSERT_EQ(o->phones.size(), 1u);  // unset: one control phone
    EXPECT_EQ(o->phones[0].kind, sim::SimPhoneKind::Control);
    EXPECT_EQ(o->stateDir, "/tmp/somewhere");
    EXPECT_TRUE(fs::exists(o->tciDir / "GSM.tci"));  // the program folder
  }
  {
    // An unknown layout in the environment makes the whole options read fail with a message.
    ScopedEnv phones("ZENLO_SIM_PHONES", std::string("usb-lan"));
    std::string error;
    EXPECT_FALSE(sim::optionsFromEnvironment(&error));
    EXPECT_FALSE(error.empty());
  }
}

// Enumeration and what the link library's classification reads: the
// interface text (descriptor code 0x200) with its keyword past position 0,
// and the interface-information reply (byte 8 above 1 for bulk).
TEST(SimEnumeration, ShowsEachPhonesInterfacesAsTheDriverWould) {
  // The control phone shows interfaces 0, 1 and 8, the bulk phone with flash shows 0, 1, 3 and 4,
  // and the flash phone shows one interface under another product id with no mi_ part.
  auto s = makeSim("control,bulk+flash,flash");
  struct Expected {
    std::string path;
    std::string text;
    uint8_t bulkByte;
    uint8_t number;
  };
  const std::string phone = "{4e1e1e15-52d7-11d4-852d-00105aa6f80b}";
  const Expected expected[] = {
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_00#9&1&0&0000#" + phone, "Quorvane MCU Data Logger", 2, 0},
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_01#9&1&0&0001#" + phone, "Quorvane DSP Data Logger", 2, 1},
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_08#9&1&0&0008#" + phone, "Quorvane Test Command", 1, 8},
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_00#9&2&0&0000#" + phone, "Quorvane MCU Data Logger", 2, 0},
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_01#9&2&0&0001#" + phone, "Quorvane DSP Data Logger", 2, 1},
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_03#9&2&0&0003#" + phone, "Quorvane Test Command", 2, 3},
      {"\\\\?\\usb#vid_2e5a&pid_4d30&mi_04#9&2&0&0004#" + phone, "Quorvane AP Flash", 2, 4},
      {"\\\\?\\usb#vid_2e5a&pid_4d3f#9&3&0&0000#" + phone, "Quorvane Bootloader Interface", 2, 0},
  };
  // The index runs across all phones in their layout order, so the ninth index must find nothing.
  std::size_t n = 0;
  for (const auto& e : expected) {
    auto info = s->interfaceAt(classes::Phone, n++);
    ASSERT_TRUE(info) << e.path;
    EXPECT_EQ(info->path, e.path);
    EXPECT_EQ(info->properties[0], "Quorvane");
    EXPECT_EQ(info->properties[3], e.text);
    auto h = s->open(info->path);
    ASSERT_TRUE(h) << e.path;
    Reply d = send(*h, requests::GetDescriptor, {0x02, 0x00}, 261);
    ASSERT_EQ(d.result.status, IoStatus::Ok);
    EXPECT_EQ(text(d), e.text);
    // Byte 8 is 1 only for the control phone's test interface, and byte 11 repeats the interface
    // number seen in the path.
    Reply i = send(*h, requests::InterfaceDescriptor, Bytes(16), 261);
    ASSERT_EQ(i.bytes.size(), 261u);
    EXPECT_EQ(i.bytes[8], e.bulkByte) << e.path;
    EXPECT_EQ(i.bytes[11], e.number) << e.path;
  }
  EXPECT_FALSE(s->interfaceAt(classes::Phone, n));
  EXPECT_FALSE(s->interfaceAt(classes::Modem, 0));
  EXPECT_FALSE(s->interfaceAt(classes::Network, 0));

  uint32_t error = 0;
  // Interface 9 does not exist on the control phone, so the open fails with FileNotFound.
  EXPECT_EQ(s->open("\\\\?\\usb#vid_2e5a&pid_4d30&mi_09#9&1&0&0009#" + phone, &error), nullptr);
  EXPECT_EQ(error, syserr::FileNotFound);
  // Paths are compared in lower case, as the link library keeps them.
  EXPECT_NE(s->open("\\\\?\\USB#VID_2E5A&PID_4D30&MI_08#9&1&0&0008#" + phone), nullptr);

  // The device's own strings.
  auto h = s->open(expected[2].path);
  // String descriptors 1, 2 and 3 give the maker, product and serial. The device descriptor gives
  // the product name, while an unknown string index or descriptor type 0 fails.
  EXPECT_EQ(text(send(*h, requests::GetDescriptor, {0x03, 0x01}, 261)), "Quorvane");
  EXPECT_EQ(text(send(*h, requests::GetDescriptor, {0x03, 0x02}, 261)), "Quorvane Phone");
  EXPECT_EQ(text(send(*h, requests::GetDescriptor, {0x03, 0x03}, 261)), "SIM0001");
  EXPECT_EQ(text(send(*h, requests::GetDescriptor, {0x01, 0x00}, 261)), "Quorvane Phone");
  EXPECT_EQ(send(*h, requests::GetDescriptor, {0x03, 0x09}, 261).result.status, IoStatus::Failed);
  EXPECT_EQ(send(*h, requests::GetDescriptor, {0x00, 0x01}, 261).result.status, IoStatus::Failed);
  // A request kind the phone does not handle fails with InvalidFunction.
  EXPECT_EQ(send(*h, requests::ScsiPassThrough, Bytes(44), 0).result.systemError,
            syserr::InvalidFunction);
}

TEST(SimControl, TestCommandsGoThroughStatusAndFetch) {
  auto s = makeSim("control");
  auto h = openInterface(*s, "Quorvane Test Command");
  ASSERT_TRUE(h);

  // Nothing waits yet: status says 0.
  Reply status = send(*h, requests::Control, controlIn(0x00, 0, 8, 8), 12);
  ASSERT_EQ(status.result.status, IoStatus::Ok);
  // The header is the little-endian count of the bytes after it, 8 here. A zero in the first
  // status byte means no reply waits.
  EXPECT_EQ(status.bytes, (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Reply r = controlCommand(*h, z3rFrame(opcodeOf(*s, "VERSION"), {}));
  ASSERT_EQ(r.result.status, IoStatus::Ok);
  // Driver header, then the message: byte 9 (after the header) is the
  // response byte, the data starts at byte 15.
  ASSERT_GT(r.bytes.size(), 4u + 14u);
  // The response byte's upper four bits must be 8 for the reply to count as accepted here.
  EXPECT_EQ(r.bytes[4 + 8] >> 4, 8);
  std::string version(r.bytes.begin() + 4 + 14, r.bytes.end());
  EXPECT_EQ(version, s->phone(0).softwareVersion());
  // The driver header is read little-endian and must equal the reply's size less its own four
  // bytes.
  uint32_t header = r.bytes[0] | (r.bytes[1] << 8) | (r.bytes[2] << 16) | (r.bytes[3] << 24);
  EXPECT_EQ(header, r.bytes.size() - 4);

  // An element written over USB is in the phone.
  Bytes store = {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
  r = controlCommand(*h, z3rFrame(opcodeOf(*s, "STELEM"), store));
  ASSERT_EQ(r.result.status, IoStatus::Ok);
  Bytes element;
  // Reading element 1, 1 from offset 0 for three bytes must give back the bytes the frame carried.
  EXPECT_EQ(s->phone(0).readElement(1, 1, 0, 3, element), 0);
  EXPECT_EQ(element, (Bytes{'a', 'b', 'c'}));

  // A fetch with nothing waiting gives the header alone.
  Reply empty = send(*h, requests::Control, controlIn(0x01, 1, 8, 8), 12);
  ASSERT_EQ(empty.result.status, IoStatus::Ok);
  EXPECT_EQ(empty.bytes, (Bytes{0, 0, 0, 0}));
}

// A control transfer goes to the interface its wIndex names, whichever
// interface's handle carries it: another interface number is refused, and
// the frame is accepted through the handle of a datalog interface too.
TEST(SimControl, WIndexChoosesTheInterface) {
  auto s = makeSim("control");
  auto test = openInterface(*s, "Quorvane Test Command");
  auto mcu = openInterface(*s, "Quorvane MCU Data Logger");
  uint16_t version = opcodeOf(*s, "VERSION");
  // This phone has no interface 3, so a frame whose wIndex names it is refused even through a
  // valid handle.
  EXPECT_EQ(send(*test, requests::Control, z3rFrame(version, {}, 3), 128).result.status,
            IoStatus::Failed);
  // Asking the status of interface 0, a datalog interface, fails, because only the test-command
  // interface answers status.
  EXPECT_EQ(send(*test, requests::Control, controlIn(0x00, 0, 0, 8), 12).result.status,
            IoStatus::Failed);
  // The frame names interface 8, so it is accepted even though the handle is the MCU datalog
  // interface's.
  Reply r = controlCommand(*mcu, z3rFrame(version, {}));
  EXPECT_EQ(r.result.status, IoStatus::Ok);

  // The maker's configuration request goes to the device.
  auto setup = encodeSetup({0x40, 0x01, 0, 8, 0});
  Bytes config(setup.begin(), setup.end());
  config.push_back(0);
  EXPECT_EQ(send(*test, requests::Control, config, 5).result.status, IoStatus::Ok);
  // The configuration number travels in wIndex, so the request with index 8 leaves phone 0 in
  // configuration 8.
  EXPECT_EQ(s->configuration(0), 8);

  // Bulk requests on the control interface are refused.
  EXPECT_EQ(send(*test, requests::BulkRead, bulkReadRequest(4096), 4101).result.systemError,
            syserr::InvalidFunction);
}

TEST(SimBulk, TestCommandsGoOutAndComeBackInBulkTransfers) {
  auto s = makeSim("bulk");
  auto h = openInterface(*s, "Quorvane Test Command");
  ASSERT_TRUE(h);
  Bytes body = z3r05Body(opcodeOf(*s, "VERSION"), 0x2A, {});
  // The bulk write returns no bytes: its Ok status alone confirms that the body was taken.
  Reply w = send(*h, requests::BulkWrite, bulkWriteRequest(body), 0);
  ASSERT_EQ(w.result.status, IoStatus::Ok);
  EXPECT_EQ(w.result.bytesReturned, 0u);

  // The reply is the 4-byte driver header, the 12-byte message header and the version text.
  Reply r = send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, kLong);
  ASSERT_EQ(r.result.status, IoStatus::Ok);
  ASSERT_GE(r.bytes.size(), 4u + 12u);
  const uint8_t* h12 = r.bytes.data() + 4;
  EXPECT_EQ(h12[1], 0x2A);  // the sequence byte comes back
  EXPECT_EQ(h12[5], 0x06);  // accepted
  // The data length sits big-endian in the last four bytes of the message header.
  uint32_t n = (h12[8] << 24) | (h12[9] << 16) | (h12[10] << 8) | h12[11];
  EXPECT_EQ(std::string(r.bytes.begin() + 16, r.bytes.end()), s->phone(0).softwareVersion());
  EXPECT_EQ(n, r.bytes.size() - 16);

  // A read with nothing to come ends at its time-out.
  Reply none = send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, 30ms);
  // The read fails after 30 ms with TimedOut, and the system error is SemTimeout.
  EXPECT_EQ(none.result.status, IoStatus::TimedOut);
  EXPECT_EQ(none.result.systemError, syserr::SemTimeout);

  // A read wanting less than the reply gets it in parts.
  send(*h, requests::BulkWrite, bulkWriteRequest(z3r05Body(opcodeOf(*s, "VERSION"), 1, {})), 0);
  Reply first = send(*h, requests::BulkRead, bulkReadRequest(5), 4101, kLong);
  // A 5-byte read returns the driver header plus five bytes, and the next read gets the remainder.
  // Together they make the whole reply.
  ASSERT_EQ(first.bytes.size(), 9u);
  Reply rest = send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, kLong);
  EXPECT_EQ(rest.bytes.size() - 4, r.bytes.size() - 4 - 5);
  // A read wanting zero bytes returns at once with only a header counting zero.
  EXPECT_EQ(send(*h, requests::BulkRead, bulkReadRequest(0), 4101).bytes, (Bytes{0, 0, 0, 0}));
}

TEST(SimDatalog, StreamsTheModelsDatalogWithoutGapsOrOverlaps) {
  auto s = makeSim("control");
  struct Channel {
    const char* text;
    sim::DatalogChannel channel;
  };
  // Each channel is opened fresh and read until at least 6000 bytes have arrived. Every read must
  // carry data within the buffer. The joined payloads are compared with the expected stream from
  // offset 0, so any gap, repeat or reordering between reads fails.
  for (auto c : {Channel{"Quorvane MCU Data Logger", sim::DatalogChannel::Mcu},
                 Channel{"Quorvane DSP Data Logger", sim::DatalogChannel::Dsp}}) {
    auto h = openInterface(*s, c.text);
    ASSERT_TRUE(h);
    Bytes got;
    while (got.size() < 6000) {
      Reply r = send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, kLong);
      ASSERT_EQ(r.result.status, IoStatus::Ok);
      ASSERT_GT(r.bytes.size(), 4u);
      ASSERT_LE(r.bytes.size(), 4101u);
      got.insert(got.end(), r.bytes.begin() + 4, r.bytes.end());
    }
    EXPECT_EQ(got, sim::DatalogStream::expected(c.channel, 0, got.size())) << c.text;
  }
}

TEST(SimRequests, CancelEndsAWaitingRequestAndTheHandleStaysUsable) {
  auto s = makeSim("bulk");
  auto h = openInterface(*s, "Quorvane Test Command");
  auto waiting = std::async(std::launch::async, [&] {
    // The 60-second time-out is longer than kLong, so only the cancel can end this read within the
    // test's wait.
    return send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, 60s);
  });
  auto until = std::chrono::steady_clock::now() + kLong;
  // Waiting until the backend counts the read as outstanding keeps the cancel from landing before
  // the read has started.
  while (s->outstandingRequests() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  h->cancel();
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  Reply r = waiting.get();
  EXPECT_EQ(r.result.status, IoStatus::Failed);
  EXPECT_EQ(r.result.systemError, syserr::OperationAborted);
  // A cancelled read is no longer counted once it has ended.
  EXPECT_EQ(s->outstandingRequests(), 0u);

  // After the cancel, the same handle still carries a full command and reply.
  send(*h, requests::BulkWrite, bulkWriteRequest(z3r05Body(opcodeOf(*s, "VERSION"), 7, {})), 0);
  EXPECT_EQ(send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, kLong).result.status,
            IoStatus::Ok);
}

// A phone pulled out while a request waits: the request ends with Gone,
// the handle stays dead even after the phone is back, removal and arrival
// events name every interface, and a fresh handle works again.
TEST(SimRemoval, EndsOutstandingRequestsWithGoneAndAnnouncesItself) {
  auto s = makeSim("bulk");
  EventLog log;
  auto token = s->subscribe(log.listener());
  // The paths are taken while the phone is present, so they can be checked against the removal
  // events afterwards.
  auto paths = s->interfacesOf(0);
  auto h = openInterface(*s, "Quorvane Test Command");
  auto mcu = openInterface(*s, "Quorvane MCU Data Logger");

  auto waiting = std::async(std::launch::async, [&] {
    return send(*h, requests::BulkRead, bulkReadRequest(4096), 4101, 60s);
  });
  auto until = std::chrono::steady_clock::now() + kLong;
  while (s->outstandingRequests() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(s->leave(0));
  // A second leave reports false, because the phone is already gone.
  EXPECT_FALSE(s->leave(0));
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting.get().result.status, IoStatus::Gone);

  // Every handle on the removed phone fails with Gone, not just the one that had a request
  // waiting.
  EXPECT_EQ(send(*mcu, requests::BulkRead, bulkReadRequest(16), 4101).result.status,
            IoStatus::Gone);
  EXPECT_FALSE(s->interfaceAt(classes::Phone, 0));
  uint32_t error = 0;
  EXPECT_EQ(s->open(paths[0].path, &error), nullptr);
  EXPECT_EQ(error, syserr::FileNotFound);
  // Events come on the backend's thread, so waitForEvents must run before the log is taken.
  s->waitForEvents();
  auto removed = log.take();
  // There is one removal event per interface, in the same order as interfacesOf listed them.
  ASSERT_EQ(removed.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(removed[i].kind, DeviceEvent::Kind::Removal);
    EXPECT_EQ(removed[i].path, paths[i].path);
    EXPECT_EQ(removed[i].classGuid, classes::Phone);
  }

  EXPECT_TRUE(s->arrive(0));
  s->waitForEvents();
  auto arrived = log.take();
  ASSERT_EQ(arrived.size(), paths.size());
  EXPECT_EQ(arrived[0].kind, DeviceEvent::Kind::Arrival);
  // A handle opened before the removal stays dead even though the phone has arrived again.
  EXPECT_EQ(send(*h, requests::InterfaceDescriptor, Bytes(16), 261).result.status, IoStatus::Gone);
  auto fresh = openInterface(*s, "Quorvane Test Command");
  ASSERT_TRUE(fresh);
  send(*fresh, requests::BulkWrite, bulkWriteRequest(z3r05Body(opcodeOf(*s, "VERSION"), 3, {})), 0);
  EXPECT_EQ(send(*fresh, requests::BulkRead, bulkReadRequest(4096), 4101, kLong).result.status,
            IoStatus::Ok);

  // A listener that has gone hears nothing more.
  token.reset();
  s->leave(0);
  s->waitForEvents();
  EXPECT_TRUE(log.take().empty());
}

TEST(SimFaults, SwitchesReachThePhoneAndRemoveUnplugsItMidCommand) {
  auto s = makeSim("control,bulk");
  auto control = openInterface(*s, "Quorvane Test Command");  // the first phone's
  uint16_t version = opcodeOf(*s, "VERSION");

  // no_answer: the frame is taken, no reply ever waits.
  s->phone(0).faults().apply("no_answer");
  EXPECT_EQ(send(*control, requests::Control, z3rFrame(version, {}), 128).result.status,
            IoStatus::Ok);
  // The pause gives a reply time to appear if one were coming, so the zero status shows that the
  // frame really went unanswered.
  std::this_thread::sleep_for(50ms);
  Reply status = send(*control, requests::Control, controlIn(0x00, 0, 8, 8), 12);
  EXPECT_EQ(status.bytes[4], 0);
  // The switches are cleared so that later commands to this phone behave normally.
  s->phone(0).faults().clear();

  // remove, on the bulk phone: the send succeeds, the waiting read ends
  // with Gone when the phone is pulled.
  std::unique_ptr<DeviceHandle> bulk;
  // Only the bulk phone has an interface 3, so matching &mi_03# opens its test-command interface.
  for (std::size_t n = 0; auto info = s->interfaceAt(classes::Phone, n); ++n) {
    if (info->path.find("&mi_03#") != std::string::npos) bulk = s->open(info->path);
  }
  ASSERT_TRUE(bulk);
  ASSERT_TRUE(s->phone(1).faults().apply("remove"));
  EXPECT_EQ(send(*bulk, requests::BulkWrite, bulkWriteRequest(z3r05Body(version, 1, {})), 0)
                .result.status,
            IoStatus::Ok);
  // The write before the fault's trigger is still Ok. The read then ends with Gone when the phone
  // is pulled.
  Reply r = send(*bulk, requests::BulkRead, bulkReadRequest(4096), 4101, kLong);
  EXPECT_EQ(r.result.status, IoStatus::Gone);
  EXPECT_FALSE(s->present(1));
  EXPECT_TRUE(s->present(0));
  EXPECT_FALSE(s->phone(1).faults().current().removeDevice);  // it acts once
  // The removed phone can be brought back, and arrive reports true because it was absent.
  EXPECT_TRUE(s->arrive(1));
}

TEST(SimState, ElementsWrittenOverUsbSurviveANewBackend) {
  TempFolder state("corvel-simdev");
  Bytes store = {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'o', 'k'};
  {
    auto s = makeSim("control,control", state.path());
    auto h = openInterface(*s, "Quorvane Test Command");
    ASSERT_EQ(controlCommand(*h, z3rFrame(opcodeOf(*s, "STELEM"), store)).result.status,
              IoStatus::Ok);
  }
  auto s = makeSim("control,control", state.path());
  Bytes first;
  Bytes second;
  EXPECT_EQ(s->phone(0).readElement(1, 1, 0, 2, first), 0);
  EXPECT_EQ(first, (Bytes{'o', 'k'}));
  // The second phone keeps its own state.
  EXPECT_EQ(s->phone(1).readElement(1, 1, 0, 2, second), 0);
  // Both phones share the folder, but only the first phone was written, so the second phone's
  // element differs.
  EXPECT_NE(second, first);
}

TEST(SimAbsent, APhoneThatStartsUnpluggedArrivesOnRequest) {
  auto s = makeSim("control+absent");
  EventLog log;
  auto token = s->subscribe(log.listener());
  // An absent phone shows no interfaces until it arrives.
  EXPECT_FALSE(s->interfaceAt(classes::Phone, 0));
  EXPECT_FALSE(s->present(0));
  EXPECT_TRUE(s->arrive(0));
  // A second arrive reports false, because the phone is already present.
  EXPECT_FALSE(s->arrive(0));
  s->waitForEvents();
  // There is one arrival event for each of the control phone's three interfaces.
  EXPECT_EQ(log.take().size(), 3u);
  EXPECT_TRUE(s->interfaceAt(classes::Phone, 2));
}

// The way the link library gets it: by name through the seam, made by the
// library's C entry, steered through the C test hooks.
TEST(SimThroughTheSeam, LoadsByNameAndAnswersTheCHooks) {
  ScopedEnv phones("ZENLO_SIM_PHONES", std::string("control,bulk+absent"));
  ScopedEnv state("ZENLO_SIM_STATE", std::nullopt);
  auto b = backend("simulated", kVendor);
  ASSERT_NE(b, nullptr);
  // The name is matched without regard to case, and the same settings return the same instance.
  EXPECT_EQ(b, backend("Simulated", kVendor));
  auto s = sim::latestSimulatedDevices();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(static_cast<DeviceBackend*>(s.get()), b.get());

  // With the bulk phone absent, index 2 is the control phone's test-command interface.
  auto info = b->interfaceAt(classes::Phone, 2);
  ASSERT_TRUE(info);
  // The vendor id is the one the caller passes.
  EXPECT_NE(info->path.find("vid_2e5a&"), std::string::npos);
  auto h = b->open(info->path);
  ASSERT_TRUE(h);
  Reply r = controlCommand(*h, z3rFrame(opcodeOf(*s, "VERSION"), {}));
  EXPECT_EQ(r.result.status, IoStatus::Ok);

  // The count includes the absent phone.
  EXPECT_EQ(CorvelSimPhoneCount(), 2);
  // Arrive returns 0 when the phone comes in and 1 when it is already present. Leave answers the
  // same way, and an index out of range gives -1.
  EXPECT_EQ(CorvelSimPhoneArrive(1), 0);
  EXPECT_EQ(CorvelSimPhoneArrive(1), 1);
  // Once the bulk phone is present, its three interfaces follow the control phone's three, so
  // index 5 exists.
  EXPECT_TRUE(b->interfaceAt(classes::Phone, 5));
  EXPECT_EQ(CorvelSimPhoneFault(0, "delay=10"), 0);
  EXPECT_EQ(s->phone(0).faults().current().delay, 10ms);
  EXPECT_EQ(CorvelSimPhoneFault(0, "clear"), 0);
  EXPECT_FALSE(s->phone(0).faults().current().any());
  // An unknown fault name and a null string are both refused with -1.
  EXPECT_EQ(CorvelSimPhoneFault(0, "no_such_fault"), -1);
  EXPECT_EQ(CorvelSimPhoneFault(0, nullptr), -1);
  EXPECT_EQ(CorvelSimPhoneLeave(0), 0);
  EXPECT_EQ(CorvelSimPhoneLeave(0), 1);
  EXPECT_EQ(CorvelSimPhoneLeave(2), -1);
  // The handle opened earlier on phone 0 is dead after the leave.
  EXPECT_EQ(send(*h, requests::InterfaceDescriptor, Bytes(16), 261).result.status, IoStatus::Gone);
}

// The library watches its own settings: the backend it hands out stays the
// same until the phones, the state folder or the vendor id change.
TEST(SimThroughTheSeam, MakesANewBackendWhenWhatItShowsChanges) {
  ScopedEnv phones("ZENLO_SIM_PHONES", std::string("control"));
  ScopedEnv state("ZENLO_SIM_STATE", std::nullopt);
  auto first = backend("simulated", kVendor);
  ASSERT_NE(first, nullptr);
  // Unchanged settings return the same backend.
  EXPECT_EQ(backend("simulated", kVendor), first);
  {
    // Each ScopedEnv puts the variable back when its block ends, so the later checks see the
    // original phones again.
    ScopedEnv more("ZENLO_SIM_PHONES", std::string("control,bulk"));
    auto second = backend("simulated", kVendor);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    ASSERT_NE(sim::latestSimulatedDevices(), nullptr);
    EXPECT_EQ(sim::latestSimulatedDevices()->phoneCount(), 2u);
  }
  {
    ScopedEnv none("ZENLO_SIM_PHONES", std::string(""));
    // An empty phones variable still yields a backend, one that shows no interfaces.
    auto empty = backend("simulated", kVendor);
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->interfaceAt(classes::Phone, 0));
  }
  auto other = backend("simulated", 0x1234);
  ASSERT_NE(other, nullptr);
  auto info = other->interfaceAt(classes::Phone, 0);
  ASSERT_TRUE(info);
  // A different vendor id makes a new backend whose paths carry that id in lower case.
  EXPECT_NE(info->path.find("vid_1234&"), std::string::npos);
}
