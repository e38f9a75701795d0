// The tests' double of a device backend: interfaces of a fake phone (and of
// its modem, disk or network adapter) that record every request made on
// them and answer it from a script the test sets, with switches for the
// faults a test injects (silence, forced lengths, writes that never
// complete, refused opens, removal, one status for every request). Paths
// come from interfacePath(), as a real backend makes them.
//
// A modem of the fake phone names its terminal in its LOCATION property;
// PtyModem is such a terminal on a real pseudo-terminal whose far end the
// test holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/devices/backend.h"
#include "corvel/devices/wire.h"

namespace corvel::devices::testing {

using Bytes = std::vector<uint8_t>;

// The path of interface `iface` (negative: a device that is not composite)
// of a phone of the maker, in the phone driver's class.
std::string phonePath(uint16_t productId, int iface, std::string_view instance,
                      uint16_t vendorId = kDefaultPhoneVendorId);

// The reply the fake phone gives to a command by default: a 12-byte header
// whose bytes 8-11 hold the data length, then the data.
Bytes h12Reply(const Bytes& data);

struct RecordedRequest {
  uint32_t code = 0;
  Bytes in;
  std::size_t outCapacity = 0;
  std::chrono::milliseconds timeout{0};
};

// One interface. Without `answer` it behaves as the phone driver's
// interface: descriptor text, interface information, control frames (41 02
// command, C1 00 status, C1 01 fetch) and bulk writes and reads.
class FakeInterface {
 public:
  std::string path;
  DeviceProperties properties;
  bool bulk = false;
  uint8_t number = 0;
  std::string text = "interface";  // descriptor text for 0x200
  // The reply to a command (a control frame after its set-up packet, or a
  // bulk payload); nullopt: the phone stays silent.
  std::function<std::optional<Bytes>(const Bytes&)> responder = [](const Bytes& command) {
    return std::optional<Bytes>(h12Reply(command));
  };

  // Fault switches.
  std::optional<IoStatus> answer;   // every request ends so, with no bytes
  std::optional<int> forcedLength;  // status announces this length
  bool hangWrites = false;          // writes never complete (time out)
  bool openable = true;             // false: open() fails
  bool gone = false;                // set by remove()

  // What the link sent: the commands (frames and payloads), and every
  // request in order.
  std::vector<Bytes> commands();
  std::vector<RecordedRequest> requests();
  int requestsOf(uint32_t code);
  void queueReply(Bytes reply);
  std::size_t repliesWaiting();
  void remove();
  // Ends requests that wait (a handle was closed or cancelled).
  void wake();

  IoResult request(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                   std::chrono::milliseconds timeout);

  Bytes lastSetup;
  std::size_t lastFetchLength = 0;
  std::size_t lastFetchCapacity = 0;

 private:
  IoResult phoneRequest(std::unique_lock<std::mutex>& lock, uint32_t code,
                        std::span<const uint8_t> in, std::span<uint8_t> out,
                        std::chrono::milliseconds timeout);
  IoResult control(std::span<const uint8_t> in, std::span<uint8_t> out);
  IoResult bulkRead(std::unique_lock<std::mutex>& lock, std::span<uint8_t> out,
                    std::chrono::milliseconds timeout);
  IoResult waitOut() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> commands_;
  std::vector<RecordedRequest> requests_;
  std::deque<Bytes> replies_;
  int wakeups_ = 0;
};

class FakeBackend final : public DeviceBackend {
 public:
  // A phone driver's interface.
  std::shared_ptr<FakeInterface> add(std::string classGuid, std::string path, bool bulk,
                                     uint8_t number, std::string text);
  // An interface that answers every request with OK and no bytes (set
  // `answer` for another status); `location` is its LOCATION property.
  std::shared_ptr<FakeInterface> addRecorder(std::string classGuid, std::string path,
                                             std::string location = "");
  // Pulls every interface of that path: they leave the list, and requests
  // on their handles give Gone.
  void unplug(const std::string& path);
  // Calls of open(), whether they succeeded or not.
  int opens();

  std::optional<InterfaceInfo> interfaceAt(std::string_view classGuid, std::size_t n) override;
  std::unique_ptr<DeviceHandle> open(std::string_view path, uint32_t* systemError) override;
  // No events: tests hand arrivals and removals to the code under test.
  std::unique_ptr<Subscription> subscribe(Listener listener) override;

 private:
  std::shared_ptr<FakeInterface> insert(std::string classGuid,
                                        std::shared_ptr<FakeInterface> device);

  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<FakeInterface>>> devices_;
  int opens_ = 0;
};

// A modem on a pseudo-terminal: the code under test opens `path()`, the
// test reads and answers on the far end.
class PtyModem {
 public:
  PtyModem();
  ~PtyModem();
  PtyModem(const PtyModem&) = delete;
  PtyModem& operator=(const PtyModem&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // What was written to the modem, read until `until` shows or the
  // time-out has passed.
  std::string ReadUntil(std::string_view until,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Write(std::string_view text);
  // The modem is pulled out: the far end goes away.
  void HangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace corvel::devices::testing
