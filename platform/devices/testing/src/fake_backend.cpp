/*
 * Implements the fake phone, its recorder interfaces and the pseudo-terminal modem declared in the
 * header. FakeBackend keeps interfaces per class GUID under its own mutex, and open() wraps a
 * matching, openable interface in a FakeHandle that forwards every request to the shared
 * FakeInterface and wakes its waiting reads when closed or cancelled. FakeInterface::request logs
 * each request, then answers Gone after removal, the fixed `answer` status if one is set, or else
 * emulates the phone. In that emulation, commands sent by control frame or bulk write pass through
 * `responder` into a reply queue, which status frames report and fetch frames or bulk reads drain.
 * PtyModem owns both ends of a raw pseudo-terminal until HangUp closes them.
 */
#include "corvel/devices/fake_backend.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "corvel/testing/read_until.h"

namespace corvel::devices::testing {

namespace {

// Shorthands for the results the fake gives: only ok() carries a byte count, and the other three
// return no bytes with a system error.
IoResult ok(std::size_t n) { return {IoStatus::Ok, n, 0}; }
IoResult failed(uint32_t error) { return {IoStatus::Failed, 0, error}; }
IoResult removed() { return {IoStatus::Gone, 0, syserr::DeviceNotConnected}; }
IoResult timedOut() { return {IoStatus::TimedOut, 0, syserr::SemTimeout}; }

// Handle given out by FakeBackend::open. It shares ownership of the interface, so requests on a
// handle still reach the interface after unplug() drops it from the backend's list, and there they
// get Gone.
class FakeHandle final : public DeviceHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeInterface> device) : device_(std::move(device)) {}
  // Closing the handle bumps the interface's wake count, so a bulk read blocked on this interface
  // returns early, and times out if nothing is queued.
  ~FakeHandle() override { device_->wake(); }
  IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   std::chrono::milliseconds timeout) override {
    return device_->request(code, in, out, timeout);
  }
  void cancel() override { device_->wake(); }

 private:
  std::shared_ptr<FakeInterface> device_;
};

}  // namespace

std::string phonePath(uint16_t productId, int iface, std::string_view instance, uint16_t vendorId) {
  // A negative iface gives no interface number, as for a device that is not composite; otherwise
  // the value is cast, so 8 becomes interface number 8.
  const std::optional<uint8_t> number =
      iface < 0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(iface));
  return interfacePath(vendorId, productId, number, instance, classes::Phone);
}

Bytes h12Reply(const Bytes& data) {
  // The length is stored big-endian in bytes 8-11. For data {'h','i'}, bytes 0-10 are zero, byte
  // 11 is 2 and the two data bytes follow, 14 bytes in all.
  Bytes reply(12, 0);
  const auto n = static_cast<uint32_t>(data.size());
  reply[8] = static_cast<uint8_t>(n >> 24);
  reply[9] = static_cast<uint8_t>(n >> 16);
  reply[10] = static_cast<uint8_t>(n >> 8);
  reply[11] = static_cast<uint8_t>(n);
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

// --- FakeInterface ----------------------------------------------------------

std::vector<Bytes> FakeInterface::commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<RecordedRequest> FakeInterface::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeInterface::requestsOf(uint32_t code) {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const RecordedRequest& r) { return r.code == code; }));
}

// Notifies so that a bulk read waiting on an empty queue picks the reply up at once.
void FakeInterface::queueReply(Bytes reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
  changed_.notify_all();
}

std::size_t FakeInterface::repliesWaiting() {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

// Sets gone under the lock and wakes the waiters, so a blocked bulk read returns Gone rather than
// waiting out its time-out.
void FakeInterface::remove() {
  std::lock_guard lock(mutex_);
  gone = true;
  changed_.notify_all();
}

// wakeups_ is a counter and not a flag. Each bulkRead remembers its value on entry and stops
// waiting once it differs, so one wake ends every read waiting at that moment, but not reads that
// start later.
void FakeInterface::wake() {
  std::lock_guard lock(mutex_);
  ++wakeups_;
  changed_.notify_all();
}

IoResult FakeInterface::request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The request is recorded before any fault check, so requests() and requestsOf() count removed,
  // answered and emulated requests alike. Removal is checked before answer, so it overrides any
  // forced answer.
  requests_.push_back({code, Bytes(in.begin(), in.end()), out.size(), timeout});
  if (gone) return removed();
  if (answer) {
    // A forced answer returns no bytes. Only Ok gets system error 0; any other status carries
    // GenFailure, so a forced TimedOut has GenFailure and not SemTimeout.
    return {*answer, 0, *answer == IoStatus::Ok ? 0u : syserr::GenFailure};
  }
  // The lock is handed on so that bulkRead can release it while it waits.
  return phoneRequest(lock, code, in, out, timeout);
}

IoResult FakeInterface::phoneRequest(std::unique_lock<std::mutex>& lock, uint32_t code,
                                     std::span<const uint8_t> in, std::span<uint8_t> out,
                                     std::chrono::milliseconds timeout) {
  switch (code) {
    case requests::InterfaceDescriptor: {
      // Interface information needs a buffer of at least 12 bytes. Byte 8 is 2 for a bulk
      // interface and 1 otherwise, and byte 11 is the interface number. The reported length is
      // capped at kInterfaceReplySize even when the buffer is larger.
      if (out.size() < 12) return failed(syserr::InsufficientBuffer);
      std::fill(out.begin(), out.end(), uint8_t{0});
      out[8] = bulk ? 2 : 1;
      out[11] = number;
      return ok(std::min(out.size(), kInterfaceReplySize));
    }
    case requests::GetDescriptor: {  // the interface's text
      std::fill(out.begin(), out.end(), uint8_t{0});
      // The text goes after the reply header as two bytes per character, the character and then 0,
      // and stops before a pair that would not fit. The length adds two zero bytes as a
      // terminator, capped at the buffer size: text "t" fills header+0 and header+1 and reports
      // header+4.
      std::size_t at = kReplyHeaderSize;
      for (char c : text) {
        if (at + 2 > out.size()) break;
        out[at++] = static_cast<uint8_t>(c);
        out[at++] = 0;
      }
      return ok(std::min(out.size(), at + 2));
    }
    case requests::Control:
      return control(in, out);
    case requests::BulkWrite: {
      // A bulk write is a five-byte prefix, whose bytes 1-4 hold the little-endian payload length
      // and whose byte 0 is not read here, followed by the payload. A declared length past the end
      // is cut to the bytes present, so {2,2,0,0,0,'h','i'} gives the payload "hi".
      if (in.size() < 5) return failed(syserr::InvalidParameter);
      const uint32_t n = in[1] | (in[2] << 8) | (in[3] << 16) | (uint32_t{in[4]} << 24);
      const Bytes payload(
          in.begin() + 5,
          in.begin() + 5 + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, in.size() - 5)));
      // A hanging write is neither recorded nor answered, and it returns through waitOut() at once
      // without waiting for its time-out.
      if (hangWrites) return waitOut();
      commands_.push_back(payload);
      // The responder's reply is queued for later status, fetch or bulk-read requests, and the
      // notify wakes a bulk read that is already waiting.
      if (auto reply = responder(payload)) replies_.push_back(std::move(*reply));
      changed_.notify_all();
      return ok(0);
    }
    case requests::BulkRead:
      return bulkRead(lock, out, timeout);
    default:
      return failed(syserr::InvalidFunction);
  }
}

// A write the phone never takes: reported as its time-out having passed.
IoResult FakeInterface::waitOut() const { return gone ? removed() : timedOut(); }

IoResult FakeInterface::control(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // A control frame is an 8-byte set-up packet (byte 0 the request type, byte 1 the request),
  // followed by the command data for a command.
  if (in.size() < 8) return failed(syserr::InvalidParameter);
  const uint8_t type = in[0];
  const uint8_t req = in[1];
  if (type == 0x41 && req == 0x02) {
    // The set-up packet is kept even for a hanging write, so a test can check it whatever the
    // outcome.
    lastSetup.assign(in.begin(), in.begin() + 8);
    if (hangWrites) return waitOut();
    const Bytes command(in.begin() + 8, in.end());
    commands_.push_back(command);
    if (auto reply = responder(command)) replies_.push_back(std::move(*reply));
    return ok(0);
  }
  if (type == 0xC1 && req == 0x00) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    if (out.size() < 12) return failed(syserr::InsufficientBuffer);
    // Byte 4 reports up to 255 queued replies, and bytes 5-6 hold the front reply's length
    // big-endian, or 0 when nothing is queued; forcedLength replaces that length. A 300-byte reply
    // gives 0x01, 0x2C, and only the low 16 bits of any length are sent.
    const std::size_t length = forcedLength ? static_cast<std::size_t>(*forcedLength)
                                            : (replies_.empty() ? 0 : replies_.front().size());
    out[4] = static_cast<uint8_t>(std::min<std::size_t>(replies_.size(), 255));
    out[5] = static_cast<uint8_t>(length >> 8);
    out[6] = static_cast<uint8_t>(length);
    return ok(12);
  }
  if (type == 0xC1 && req == 0x01) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    // The wanted length is read little-endian from set-up bytes 6-7 and kept with the buffer size
    // for tests to check; neither value limits what is copied.
    lastFetchLength = static_cast<std::size_t>(in[6] | (in[7] << 8));
    lastFetchCapacity = out.size();
    if (replies_.empty()) return ok(kReplyHeaderSize);
    // The reply is placed behind an 8-byte zeroed header, after the reply header. forcedLength
    // pads the reply with 0x5A or cuts it short, and the reply leaves the queue even when the
    // buffer truncates it.
    Bytes message(8, 0);  // the reply message's own header
    const Bytes& front = replies_.front();
    message.insert(message.end(), front.begin(), front.end());
    if (forcedLength) message.resize(8 + static_cast<std::size_t>(*forcedLength), 0x5A);
    replies_.pop_front();
    const std::size_t n = std::min(message.size(), out.size() - kReplyHeaderSize);
    std::memcpy(out.data() + kReplyHeaderSize, message.data(), n);
    return ok(n + kReplyHeaderSize);
  }
  // Any other type and request pair fails with GenFailure.
  return failed(syserr::GenFailure);
}

IoResult FakeInterface::bulkRead(std::unique_lock<std::mutex>& lock, std::span<uint8_t> out,
                                 std::chrono::milliseconds timeout) {
  // Waits until a reply is queued, the interface is removed, or wake() has run since entry.
  // wait_until releases the lock meanwhile, so other threads can queue replies.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int wakeups = wakeups_;
  changed_.wait_until(lock, deadline,
                      [&] { return !replies_.empty() || gone || wakeups_ != wakeups; });
  // Removal wins over replies that are still queued.
  if (gone) return removed();
  if (replies_.empty()) return timedOut();
  Bytes& front = replies_.front();
  // At most the room after the header and kBulkReadMaxData are copied, with the count
  // little-endian in bytes 0-1. A longer reply stays queued minus the sent bytes, so the next read
  // continues it; a 14-byte reply gives 14, 0 and leaves the queue.
  const std::size_t n = std::min({front.size(), out.size() - kReplyHeaderSize, kBulkReadMaxData});
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  if (n) std::memcpy(out.data() + kReplyHeaderSize, front.data(), n);
  if (n == front.size()) {
    replies_.pop_front();
  } else {
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return ok(n + kReplyHeaderSize);
}

// --- FakeBackend ------------------------------------------------------------

std::shared_ptr<FakeInterface> FakeBackend::insert(std::string classGuid,
                                                   std::shared_ptr<FakeInterface> device) {
  std::lock_guard lock(mutex_);
  // Interfaces of one class keep the order they were added in, which is the index interfaceAt()
  // uses.
  devices_[std::move(classGuid)].push_back(device);
  return device;
}

std::shared_ptr<FakeInterface> FakeBackend::add(std::string classGuid, std::string path, bool bulk,
                                                uint8_t number, std::string text) {
  auto device = std::make_shared<FakeInterface>();
  device->path = std::move(path);
  device->bulk = bulk;
  device->number = number;
  device->text = std::move(text);
  return insert(std::move(classGuid), std::move(device));
}

std::shared_ptr<FakeInterface> FakeBackend::addRecorder(std::string classGuid, std::string path,
                                                        std::string location) {
  auto device = std::make_shared<FakeInterface>();
  device->path = std::move(path);
  // The location is stored under property key 1, where tests read it back as properties[1].
  device->properties[1] = std::move(location);
  // With answer set to Ok, every request succeeds with no bytes and never reaches the phone
  // emulation.
  device->answer = IoStatus::Ok;
  return insert(std::move(classGuid), std::move(device));
}

void FakeBackend::unplug(const std::string& path) {
  // remove() marks each matching interface, so handles that are already open get Gone. Every class
  // is searched, so a path listed under two classes is pulled from both.
  std::lock_guard lock(mutex_);
  for (auto& [cls, list] : devices_) {
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->path == path) {
        (*it)->remove();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
}

int FakeBackend::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::optional<InterfaceInfo> FakeBackend::interfaceAt(std::string_view classGuid, std::size_t n) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(std::string(classGuid));
  if (it == devices_.end() || n >= it->second.size()) return std::nullopt;
  return InterfaceInfo{it->second[n]->path, it->second[n]->properties};
}

std::unique_ptr<DeviceHandle> FakeBackend::open(std::string_view path, uint32_t* systemError) {
  std::lock_guard lock(mutex_);
  // Every call counts, failed ones too. The first openable interface with the path is used. An
  // unknown path and a refused one both give FileNotFound, written only when systemError is
  // non-null.
  ++opens_;
  for (auto& [cls, list] : devices_) {
    for (auto& device : list) {
      if (device->path == path && device->openable) return std::make_unique<FakeHandle>(device);
    }
  }
  if (systemError) *systemError = syserr::FileNotFound;
  return nullptr;
}

// No subscription is returned, so no arrival or removal is ever reported.
std::unique_ptr<DeviceBackend::Subscription> FakeBackend::subscribe(Listener) { return nullptr; }

// --- PtyModem ---------------------------------------------------------------

PtyModem::PtyModem() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On any failure the constructor returns early with a descriptor still at -1, so ok() is false;
  // path_ can already be set when the slave fails to open.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  char name[128] = {};
  if (::ptsname_r(master_, name, sizeof name) != 0) return;
  path_ = name;
  // Raw, so that what is written arrives as it is.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return;
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  // The slave stays open until HangUp, and ok() turns true only once it is stored here.
  slave_ = slave;
}

PtyModem::~PtyModem() {
  // HangUp closes both ends and sets them to -1, so the slave check after it finds nothing left to
  // close.
  HangUp();
  if (slave_ >= 0) ::close(slave_);
}

std::string PtyModem::ReadUntil(std::string_view until, std::chrono::milliseconds timeout) {
  // The far end is read, so this returns what the code under test wrote to path().
  return corvel::testing::readUntil(master_, until, timeout);
}

void PtyModem::Write(std::string_view text) {
  // Writes once to the far end and drops the returned count.
  [[maybe_unused]] const ssize_t n = ::write(master_, text.data(), text.size());
}

void PtyModem::HangUp() {
  // Closing the master is what the code under test sees as the modem being pulled out. Both
  // descriptors are reset to -1, so a second call or the destructor closes nothing twice.
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

}  // namespace corvel::devices::testing
