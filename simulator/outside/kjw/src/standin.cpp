#include "standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "corvel/dynlib/dynlib.h"
#include "corvel/sim/hex.h"
#include "corvel/sim/phone.h"

namespace kjw_sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The library's own failure codes.
namespace failure {
constexpr int32_t InvalidFunction = 1;  // no bulk endpoints on that interface
constexpr int32_t NoDevice = 2;
constexpr int32_t NoInterface = 3;
constexpr int32_t IoFailed = 5;
constexpr int32_t InvalidHandle = 6;
constexpr int32_t NotStarted = 21;
constexpr int32_t Stalled = 31;
constexpr int32_t NotNetwork = 50;
constexpr int32_t PeerClosed = 64;
constexpr int32_t InvalidParameter = 87;
// Returned by an empty bulk read and by a socket read that sees nothing in time; a modem read that
// times out succeeds with 0 bytes instead.
constexpr int32_t TimedOut = 121;
}  // namespace failure

// Only in USB mode do writeData and readData send this value to the control and bulk interfaces;
// otherwise it is checked against the modem and socket descriptors like any other handle.
constexpr intptr_t kUsbTestHandle = 0x5E57;  // the USB test-command interface (no descriptor)
// Interface names are matched byte for byte; a null name arrives as "(null)" from str() and
// matches neither.
constexpr std::string_view kTestCommand = "Quorvane Test Command";
constexpr std::string_view kCommunication = "Quorvane Communication Interface";
constexpr const char* kProduct = "Quorvane Simulated Phone";
// How long controlRead waits for a reply before a status request when none is waiting; the request
// goes ahead either way.
constexpr milliseconds kBusRequest{1};
// The gap after which socketRead counts a reply as complete; a longer pause inside one reply
// splits it across reads.
constexpr milliseconds kSocketQuiet{20};

// The mode initializeEx chose; No makes every device call fail with NotStarted through
// checkDevice.
enum class Started { No, Usb, Network };

// Retries after EINTR with only the time left, so a signal does not restart the whole time-out.
// True when poll reports any event, error and hang-up flags included.
bool waitFor(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Writes everything within the time-out; false when the line fails or
// stays full.
bool writeAll(int fd, const uint8_t* bytes, std::size_t n, milliseconds timeout, bool socket) {
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT makes a
    // full buffer return EAGAIN; the modem descriptor is already non-blocking from openModem.
    ssize_t w = socket ? ::send(fd, bytes + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    // A zero-byte write or a retryable error falls through to waiting for room; any other error
    // fails at once.
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // One deadline covers the whole buffer: with 100 ms, if 60 ms pass waiting for room, only 40
    // ms remain for the rest.
    if (left.count() <= 0 || !waitFor(fd, POLLOUT, left)) return false;
  }
  return true;
}

// A switched-on failure: the code its entry returns and how many more calls it applies to.
struct Failure {
  int32_t code = 0;
  int remaining = -1;  // negative: every call
};

class StandIn {
 public:
  // The library's folder is found from the address of a constant inside it and is the default
  // folder for the tables. KJW_SIM_CONTROL holds ';'-separated control commands, applied in order
  // with their results ignored.
  StandIn() {
    folder_ = corvel::dynlib::folderOf(&kProduct);
    if (const char* log = std::getenv("KJW_SIM_LOG"); log != nullptr) {
      log_.open(log, std::ios::app);
    }
    if (const char* switches = std::getenv("KJW_SIM_CONTROL"); switches != nullptr) {
      std::stringstream in(switches);
      std::string one;
      while (std::getline(in, one, ';')) {
        if (!one.empty()) control(one);
      }
    }
  }
  ~StandIn() { stopInterfaces(); }

  // Guards all state below; entry(), control() and calls() take it, and the member functions
  // assume it is held.
  std::mutex mutex;

  // --- Records and switches ------------------------------------------------

  void record(const std::string& line) {
    // The record keeps the latest calls only: a caller that polls for a
    // phone that never comes must not make it grow without end.
    if (calls_.size() >= kCallsKept) calls_.pop_front();
    calls_.push_back(line);
    // Unlike the record, the log file keeps every line and is flushed at once, so a test can read
    // it while the library is loaded.
    if (log_.is_open()) log_ << line << '\n' << std::flush;
  }
  std::string calls() const {
    std::string out;
    for (const auto& c : calls_) out += c + '\n';
    return out;
  }

  // A failure the test asked for, counted.
  std::optional<int32_t> failing(const std::string& entry) {
    // A failure with a count N applies to N calls and is then removed: with "fail KJWReadData 121
    // 2", two reads fail, the second erases the entry and the third does the work. A count of 0 or
    // less never reaches the erase, so it stays until reset or replaced.
    auto it = failures_.find(entry);
    if (it == failures_.end()) return std::nullopt;
    int32_t code = it->second.code;
    if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
    return code;
  }

  // The first word is the verb and the rest of the line, leading spaces skipped, is its argument;
  // the result is 0 when the command is understood and -1 otherwise.
  int32_t control(const std::string& command) {
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    // Returns every switch to its default and empties the record; the mode, the interfaces and the
    // phone stay, apart from the phone's faults.
    if (verb == "reset") {
      failures_.clear();
      noHandle_.clear();
      endpoints_ = 0;
      devices_ = 1;
      statusZero_ = false;
      ip_.reset();
      keepIp_ = false;
      product_ = kProduct;
      calls_.clear();
      if (phone_) phone_->faults().clear();
      return 0;
    }
    // Form "fail <entry> <code> [count]", where entry is the exported name such as KJWReadData; a
    // missing count means every call, and a second fail for the same entry replaces the first.
    if (verb == "fail") {
      std::istringstream args(rest);
      std::string entry;
      Failure f;
      if (!(args >> entry >> f.code)) return -1;
      if (!(args >> f.remaining)) f.remaining = -1;
      failures_[entry] = f;
      return 0;
    }
    // The handle lookup still opens the modem or socket, so the real descriptor works for later
    // reads and writes, but that entry hands back 0. Names stay until reset.
    if (verb == "nohandle" && !rest.empty()) {
      noHandle_.insert(rest);
      return 0;
    }
    // Takes a whole decimal number from 0 to 1000: "devices 3" makes ids 1 to 3 valid, while
    // "endpoints 5x" is refused because strtol stops at the x.
    if (verb == "endpoints" || verb == "devices") {
      char* end = nullptr;
      long n = std::strtol(rest.c_str(), &end, 10);
      if (rest.empty() || *end != '\0' || n < 0 || n > 1000) return -1;
      (verb == "endpoints" ? endpoints_ : devices_) = static_cast<int32_t>(n);
      return 0;
    }
    // Status reads in controlRead then answer eight zero bytes without asking the phone; only
    // reset turns this off.
    if (verb == "status_zero") {
      statusZero_ = true;
      return 0;
    }
    // "ip -" makes ipAddress succeed without touching the caller's pointer; any other text, even
    // empty, becomes the address handed out.
    if (verb == "ip") {
      keepIp_ = rest == "-";
      if (!keepIp_) ip_ = rest;
      return 0;
    }
    if (verb == "product") {
      product_ = rest;
      return 0;
    }
    // Makes the phone if needed, even before initializeEx, so faults can be set in advance.
    if (verb == "phone") {
      if (!ensurePhone()) return -1;
      if (rest == "clear") {
        phone_->faults().clear();
        return 0;
      }
      return phone_->faults().apply(rest) ? 0 : -1;
    }
    return -1;
  }

  // --- The library ---------------------------------------------------------

  int32_t initializeEx(int32_t a, int32_t b, int32_t c) {
    // Two argument sets are accepted: (1, 0, 0 or 1) for USB and (9, 0, 1) for network. Anything
    // else fails with InvalidParameter and leaves the earlier mode and interfaces as they were.
    Started kind = Started::No;
    if (a == 1 && b == 0 && (c == 0 || c == 1)) kind = Started::Usb;
    if (a == 9 && b == 0 && c == 1) kind = Started::Network;
    if (kind == Started::No) return failure::InvalidParameter;
    if (!ensurePhone()) return failure::NoDevice;
    // A repeated initialize closes the old descriptors and links first, so handles given out
    // earlier stop matching; the phone and its state are kept.
    stopInterfaces();
    started_ = kind;
    // Made in both modes, but readData and writeData use them only in USB mode.
    control_ = std::make_unique<corvel::sim::UsbControlInterface>(*phone_);
    bulk_ = std::make_unique<corvel::sim::UsbBulkInterface>(*phone_);
    return 0;
  }

  int32_t uninitialize() {
    stopInterfaces();
    started_ = Started::No;
    return 0;
  }

  int32_t refreshConnections() { return started_ == Started::No ? failure::NotStarted : 0; }

  // Device ids run from 1 to devices_. The array is reallocated only when too small and never
  // shrinks: devices 3 with capacity 2 grows it to 3 and writes 1, 2, 3.
  int32_t getDeviceList(KjwIdList* list) {
    if (started_ == Started::No) return failure::NotStarted;
    if (list == nullptr) return failure::InvalidParameter;
    if (devices_ > list->capacity) {
      // The C allocator, so that the list's holder can release it.
      void* grown = std::realloc(list->ids, sizeof(uint16_t) * static_cast<std::size_t>(devices_));
      if (grown == nullptr) return failure::IoFailed;
      list->ids = static_cast<uint16_t*>(grown);
      list->capacity = devices_;
      list->growBy = 4;
    }
    for (int32_t i = 0; i < devices_; ++i) list->ids[i] = static_cast<uint16_t>(i + 1);
    list->count = devices_;
    return 0;
  }

  // In network mode only the test-command interface exists, and its handle is a connected loopback
  // socket. In USB mode the test-command interface gets the fixed handle and the communication
  // interface a pty descriptor. Repeated calls hand back the same descriptor.
  int32_t interfaceHandle(const std::string& entry, int32_t device, std::string_view name,
                          intptr_t* handle) {
    if (handle == nullptr) return failure::InvalidParameter;
    if (int32_t r = checkDevice(device); r != 0) return r;
    intptr_t found = 0;
    if (started_ == Started::Network) {
      if (name != kTestCommand) return failure::NoInterface;
      if (int32_t r = connectNetwork(); r != 0) return r;
      found = socketFd_;
    } else if (name == kTestCommand) {
      found = kUsbTestHandle;
    } else if (name == kCommunication) {
      if (int32_t r = openModem(); r != 0) return r;
      found = modemFd_;
    } else {
      return failure::NoInterface;
    }
    *handle = noHandle_.count(entry) != 0 ? 0 : found;
    return 0;
  }

  // The test-command interface reports the endpoints switch in USB mode and 0 in network mode. The
  // communication interface exists only in USB mode, with 2.
  int32_t numberOfEndpoints(int32_t device, std::string_view name, int32_t* count) {
    if (count == nullptr) return failure::InvalidParameter;
    if (int32_t r = checkDevice(device); r != 0) return r;
    if (name == kTestCommand) {
      *count = started_ == Started::Network ? 0 : endpoints_;
    } else if (name == kCommunication && started_ == Started::Usb) {
      *count = 2;
    } else {
      return failure::NoInterface;
    }
    return 0;
  }

  // A zero length with null bytes is allowed and writes nothing. In USB mode the test-command
  // handle takes a control frame, or a bulk write when endpoints is non-zero; any other handle
  // must be the open socket or modem and is written within the time-out.
  int32_t writeData(int32_t device, intptr_t handle, int32_t kind, const uint8_t* bytes,
                    int32_t* length, milliseconds timeout) {
    if (length == nullptr || *length < 0 || (*length > 0 && bytes == nullptr)) {
      return failure::InvalidParameter;
    }
    if (int32_t r = checkDevice(device); r != 0) return r;
    corvel::sim::ByteView data(bytes, static_cast<std::size_t>(*length));
    if (started_ == Started::Usb && handle == kUsbTestHandle) {
      if (kind == KJW_TRANSFER_CONTROL) {
        // A stalled control frame is the only USB write failure; the bulk write's result is not
        // looked at.
        if (control_->writeFrame(data).stalled) return failure::Stalled;
        return 0;
      }
      if (kind != KJW_TRANSFER_BULK) return failure::InvalidParameter;
      if (endpoints_ == 0) return failure::InvalidFunction;
      bulk_->write(data);
      return 0;
    }
    // A handle of -1 never matches, since both descriptors must also be open.
    const bool socket = handle == socketFd_ && socketFd_ >= 0;
    if (!socket && !(handle == modemFd_ && modemFd_ >= 0)) return failure::InvalidHandle;
    if (!writeAll(static_cast<int>(handle), data.data(), data.size(), timeout, socket)) {
      return failure::IoFailed;
    }
    return 0;
  }

  // *length is the buffer size on entry and the byte count on success; buffer must be given even
  // for length 0, since a control read takes its set-up packet from it.
  int32_t readData(int32_t device, intptr_t handle, int32_t kind, uint8_t* buffer, int32_t* length,
                   milliseconds timeout) {
    if (length == nullptr || *length < 0 || buffer == nullptr) return failure::InvalidParameter;
    if (int32_t r = checkDevice(device); r != 0) return r;
    const auto capacity = static_cast<std::size_t>(*length);
    if (started_ == Started::Usb && handle == kUsbTestHandle) {
      if (kind == KJW_TRANSFER_CONTROL) return controlRead(buffer, capacity, length);
      if (kind != KJW_TRANSFER_BULK) return failure::InvalidParameter;
      if (endpoints_ == 0) return failure::InvalidFunction;
      corvel::sim::Bytes got = bulk_->read(capacity, timeout);
      if (got.empty()) return failure::TimedOut;
      std::memcpy(buffer, got.data(), got.size());
      *length = static_cast<int32_t>(got.size());
      return 0;
    }
    // A time-out is a success with 0 bytes on the modem but TimedOut on the socket.
    if (handle == modemFd_ && modemFd_ >= 0) return modemRead(buffer, capacity, length, timeout);
    if (handle == socketFd_ && socketFd_ >= 0) return socketRead(buffer, capacity, length, timeout);
    return failure::InvalidHandle;
  }

  // The text points into text_, valid until ipAddress or productString refills it; without an ip
  // switch it is 127.0.0.1.
  int32_t ipAddress(int32_t device, const char** text) {
    if (text == nullptr) return failure::InvalidParameter;
    if (int32_t r = checkDevice(device); r != 0) return r;
    if (started_ != Started::Network) return failure::NotNetwork;
    if (keepIp_) return 0;
    text_ = ip_.value_or("127.0.0.1");
    *text = text_.c_str();
    return 0;
  }

  // Starts the LAN phone if no handle has yet; its ports are bound as 0, so the number is whatever
  // the system chose.
  int32_t portNumber(int32_t device, std::string_view name, int32_t* port) {
    if (port == nullptr) return failure::InvalidParameter;
    if (int32_t r = checkDevice(device); r != 0) return r;
    if (started_ != Started::Network) return failure::NotNetwork;
    if (name != kTestCommand) return failure::NoInterface;
    if (int32_t r = ensureLan(); r != 0) return r;
    *port = lan_->boundPorts().testCommand;
    return 0;
  }

  int32_t productString(int32_t device, const char** text) {
    if (text == nullptr) return failure::InvalidParameter;
    if (int32_t r = checkDevice(device); r != 0) return r;
    text_ = product_;
    *text = text_.c_str();
    return 0;
  }

 private:
  // KJW_SIM_TCI_DIR overrides the library's folder for the tables; a failed construction leaves
  // phone_ empty so the next call tries again.
  bool ensurePhone() {
    if (phone_) return true;
    corvel::sim::PhoneConfig config;
    const char* tci = std::getenv("KJW_SIM_TCI_DIR");
    config.tciDir = tci != nullptr ? std::filesystem::path(tci) : folder_;
    try {
      phone_ = std::make_unique<corvel::sim::PhoneModel>(config);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The shared precondition of every device call: started first, then a device id from 1 to
  // devices_.
  int32_t checkDevice(int32_t device) const {
    if (started_ == Started::No) return failure::NotStarted;
    if (device < 1 || device > devices_) return failure::NoDevice;
    return 0;
  }

  // Opens the pty once per initialization; raw mode keeps the line discipline from echoing or
  // rewriting bytes, and a failing tcgetattr leaves the settings as they are.
  int32_t openModem() {
    if (modemFd_ >= 0) return 0;
    try {
      pty_ = std::make_unique<corvel::sim::PtyPhone>(*phone_);
    } catch (const std::exception&) {
      return failure::IoFailed;
    }
    int fd = ::open(pty_->devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure::IoFailed;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
    modemFd_ = fd;
    return 0;
  }

  int32_t ensureLan() {
    if (lan_) return 0;
    corvel::sim::LanPhone::Options options;
    options.address = "127.0.0.1";
    options.ports = corvel::sim::LanPorts{0, 0, 0, 0, 0, 0};
    try {
      lan_ = std::make_unique<corvel::sim::LanPhone>(*phone_, options);
    } catch (const std::exception&) {
      return failure::IoFailed;
    }
    return 0;
  }

  // Connects to the LAN phone's test-command port on loopback; a refused connection closes the new
  // socket and is reported as NoDevice.
  int32_t connectNetwork() {
    if (socketFd_ >= 0) return 0;
    if (int32_t r = ensureLan(); r != 0) return r;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure::IoFailed;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(lan_->boundPorts().testCommand);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return failure::NoDevice;
    }
    socketFd_ = fd;
    return 0;
  }

  // Sets both descriptors to -1 so that later handle checks fail instead of matching closed
  // numbers.
  void stopInterfaces() {
    if (modemFd_ >= 0) ::close(modemFd_);
    if (socketFd_ >= 0) ::close(socketFd_);
    modemFd_ = -1;
    socketFd_ = -1;
    pty_.reset();
    lan_.reset();
    control_.reset();
    bulk_.reset();
  }

  // The caller's first 8 bytes are the USB set-up packet. For a request starting C1 00 the answer
  // is 8 bytes: a zero completion byte and up to 7 status bytes, so a status a b c gives 00 a b c
  // 00 00 00 00. Other requests copy their data stage as far as the buffer holds.
  int32_t controlRead(uint8_t* buffer, std::size_t capacity, int32_t* length) {
    if (capacity < 8) return failure::InvalidParameter;
    const corvel::sim::Bytes setup(buffer, buffer + 8);
    if (setup[0] == 0xC1 && setup[1] == 0x00) {
      std::fill(buffer, buffer + 8, uint8_t{0});
      *length = 8;
      if (statusZero_) return 0;
      // Gives a reply a moment to arrive before asking for status; the result of the wait is
      // ignored.
      if (control_->repliesWaiting() == 0) control_->waitForReply(kBusRequest);
      auto answer = control_->control(setup);
      if (answer.stalled) return failure::Stalled;
      // The library's form: a completion byte, then the device's status.
      for (std::size_t i = 0; i < answer.in.size() && i + 1 < 8; ++i) buffer[i + 1] = answer.in[i];
      return 0;
    }
    auto answer = control_->control(setup);
    if (answer.stalled) return failure::Stalled;
    const std::size_t n = std::min(answer.in.size(), capacity);
    if (n > 0) std::memcpy(buffer, answer.in.data(), n);
    *length = static_cast<int32_t>(n);
    return 0;
  }

  // A quiet line is not an error: a time-out, zero capacity, EAGAIN or end of file all give
  // success with 0 bytes.
  int32_t modemRead(uint8_t* buffer, std::size_t capacity, int32_t* length, milliseconds timeout) {
    *length = 0;
    if (capacity == 0 || !waitFor(modemFd_, POLLIN, timeout)) return 0;
    ssize_t r = ::read(modemFd_, buffer, capacity);
    if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : failure::IoFailed;
    *length = static_cast<int32_t>(r);
    return 0;
  }

  // Waits up to the time-out for the first byte, then reads until the buffer is full or the line
  // stays quiet for kSocketQuiet. A closed peer is PeerClosed only when nothing was read.
  int32_t socketRead(uint8_t* buffer, std::size_t capacity, int32_t* length, milliseconds timeout) {
    *length = 0;
    if (!waitFor(socketFd_, POLLIN, timeout)) return failure::TimedOut;
    std::size_t got = 0;
    while (got < capacity) {
      ssize_t r = ::recv(socketFd_, buffer + got, capacity - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0) {
        if (got == 0) return failure::PeerClosed;
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return failure::IoFailed;
      // The reply is complete once the line has been quiet a while.
      if (!waitFor(socketFd_, POLLIN, kSocketQuiet)) break;
    }
    *length = static_cast<int32_t>(got);
    return 0;
  }

  std::filesystem::path folder_;
  // Once 100000 lines are kept, each new one drops the oldest.
  static constexpr std::size_t kCallsKept = 100000;
  std::ofstream log_;
  std::deque<std::string> calls_;
  std::map<std::string, Failure> failures_;
  std::set<std::string> noHandle_;
  // Bulk transfers fail with InvalidFunction until an endpoints switch sets this.
  int32_t endpoints_ = 0;
  int32_t devices_ = 1;
  bool statusZero_ = false;
  std::optional<std::string> ip_;
  bool keepIp_ = false;
  std::string product_ = kProduct;
  std::string text_;  // text handed out, valid until the next call

  Started started_ = Started::No;
  // Made once and kept across initialize, uninitialize and reset.
  std::unique_ptr<corvel::sim::PhoneModel> phone_;
  std::unique_ptr<corvel::sim::UsbControlInterface> control_;
  std::unique_ptr<corvel::sim::UsbBulkInterface> bulk_;
  std::unique_ptr<corvel::sim::PtyPhone> pty_;
  std::unique_ptr<corvel::sim::LanPhone> lan_;
  // -1 when closed; the open values double as the handles given to callers.
  int modemFd_ = -1;
  int socketFd_ = -1;
};

StandIn& standIn() {
  static StandIn instance;
  return instance;
}

// Runs one entry point under the lock, records it with its result (and
// what it handed back), and honours the failure switches.
template <typename Body>
int32_t entry(const std::string& line, const std::string& name, Body body) {
  StandIn& s = standIn();
  std::lock_guard lock(s.mutex);
  std::string after;
  int32_t r = 0;
  // A switched failure skips the body entirely, so output pointers stay untouched and the record
  // shows only the code.
  if (auto f = s.failing(name)) {
    r = *f;
  } else {
    r = body(s, after);
  }
  // Written after the body, so it carries the outcome, for example "KJWGetDeviceList = 0 ids 3".
  s.record(line + " = " + std::to_string(r) + after);
  return r;
}

// A null interface name thus reaches the lookups as "(null)" and matches no interface.
std::string str(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

int32_t initializeEx(int32_t a, int32_t b, int32_t c) {
  return entry(
      "KJWInitializeEx " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c),
      "KJWInitializeEx", [&](StandIn& s, std::string&) { return s.initializeEx(a, b, c); });
}

int32_t uninitialize() {
  return entry("KJWUninitialize", "KJWUninitialize",
               [](StandIn& s, std::string&) { return s.uninitialize(); });
}

int32_t refreshConnections() {
  return entry("KJWRefreshConnections", "KJWRefreshConnections",
               [](StandIn& s, std::string&) { return s.refreshConnections(); });
}

int32_t getDeviceList(KjwIdList* list) {
  return entry("KJWGetDeviceList", "KJWGetDeviceList", [&](StandIn& s, std::string& after) {
    int32_t r = s.getDeviceList(list);
    if (r == 0) after = " ids " + std::to_string(list->count);
    return r;
  });
}

// Serves both handle entries; the entry name is passed on so that failure and nohandle switches
// can target either one.
int32_t interfaceHandle(const char* name, int32_t device, const char* interfaceName,
                        intptr_t* handle) {
  const std::string entryName = name;
  return entry(entryName + " " + std::to_string(device) + " " + str(interfaceName), entryName,
               [&](StandIn& s, std::string& after) {
                 int32_t r = s.interfaceHandle(entryName, device, str(interfaceName), handle);
                 if (r == 0) after = " handle " + std::to_string(*handle);
                 return r;
               });
}

int32_t numberOfEndpoints(int32_t device, const char* interfaceName, int32_t* count) {
  return entry("KJWGetNumberofEndpoints " + std::to_string(device) + " " + str(interfaceName),
               "KJWGetNumberofEndpoints", [&](StandIn& s, std::string& after) {
                 int32_t r = s.numberOfEndpoints(device, str(interfaceName), count);
                 if (r == 0) after = " count " + std::to_string(*count);
                 return r;
               });
}

int32_t writeData(int32_t device, intptr_t handle, int32_t kind, const uint8_t* bytes,
                  int32_t* length, int32_t timeoutMs) {
  // The line holds the whole payload as hex, so large writes make long record lines.
  std::string line = "KJWWriteData " + std::to_string(device) + " " + std::to_string(handle) + " " +
                     std::to_string(kind) + " " +
                     (length != nullptr ? std::to_string(*length) : "(null)");
  if (length != nullptr && bytes != nullptr && *length > 0) {
    line += " " + corvel::sim::toHex({bytes, static_cast<std::size_t>(*length)});
  }
  return entry(line, "KJWWriteData", [&](StandIn& s, std::string&) {
    return s.writeData(device, handle, kind, bytes, length, milliseconds(timeoutMs));
  });
}

int32_t readData(int32_t device, intptr_t handle, int32_t kind, uint8_t* buffer, int32_t* length,
                 int32_t timeoutMs) {
  std::string line = "KJWReadData " + std::to_string(device) + " " + std::to_string(handle) + " " +
                     std::to_string(kind) + " " +
                     (length != nullptr ? std::to_string(*length) : "(null)");
  // The buffer's first 8 bytes, which for a control read are the set-up packet the caller placed
  // there.
  if (buffer != nullptr && length != nullptr && *length >= 8)
    line += " " + corvel::sim::toHex({buffer, 8});
  return entry(line, "KJWReadData", [&](StandIn& s, std::string& after) {
    int32_t r = s.readData(device, handle, kind, buffer, length, milliseconds(timeoutMs));
    if (r == 0) after = " got " + std::to_string(*length);
    return r;
  });
}

// The line shows what *text pointed to before the call; with "ip -" that is also what the caller
// keeps.
int32_t ipAddress(int32_t device, const char** text) {
  return entry("KJWGetBLANDeviceIPAddress " + std::to_string(device) + " " +
                   (text != nullptr ? str(*text) : "(null)"),
               "KJWGetBLANDeviceIPAddress",
               [&](StandIn& s, std::string&) { return s.ipAddress(device, text); });
}

int32_t portNumber(int32_t device, const char* interfaceName, int32_t* port) {
  return entry("KJWGetBLANDevicePortNumber " + std::to_string(device) + " " + str(interfaceName) +
                   " " + (port != nullptr ? std::to_string(*port) : "(null)"),
               "KJWGetBLANDevicePortNumber", [&](StandIn& s, std::string&) {
                 return s.portNumber(device, str(interfaceName), port);
               });
}

int32_t productString(int32_t device, const char** text) {
  return entry("KJWGetProductStringDescriptor " + std::to_string(device),
               "KJWGetProductStringDescriptor",
               [&](StandIn& s, std::string&) { return s.productString(device, text); });
}

// Neither recorded nor subject to failure switches; a null command is refused with -1.
int32_t control(const char* command) {
  StandIn& s = standIn();
  std::lock_guard lock(s.mutex);
  return command != nullptr ? s.control(command) : -1;
}

// Copied under the lock so that a concurrent call cannot change the record mid-copy.
std::string calls() {
  StandIn& s = standIn();
  std::lock_guard lock(s.mutex);
  return s.calls();
}

}  // namespace kjw_sim
