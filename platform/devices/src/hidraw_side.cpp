// The HID side on Linux: the kernel's hidraw nodes. The class folder lists
// one entry per node ("hidrawN"); its device's uevent names the bus, vendor
// and product ("HID_ID=0003:000004D8:00000032"), its name and where it is
// plugged in. The node itself gives the report descriptor (or the class
// entry's report_descriptor file does) and carries one report per read and
// write.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "corvel/devices/hid.h"
#include "corvel/devices/wire.h"

namespace corvel::devices {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The node number of a "hidrawN" name; -1 for any other name.
long nodeNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "hidraw";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > 12) return -1;
  long n = 0;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct NodeInfo {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string name;
  std::string phys;
};

// "HID_ID=bbbb:vvvvvvvv:pppppppp" and the other lines of a uevent file.
std::optional<NodeInfo> readUevent(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  NodeInfo info;
  bool haveId = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("HID_ID=")) {
      unsigned bus = 0;
      unsigned long vendor = 0;
      unsigned long product = 0;
      if (std::sscanf(line.c_str() + 7, "%x:%lx:%lx", &bus, &vendor, &product) == 3 &&
          vendor <= 0xFFFF && product <= 0xFFFF) {
        info.vendorId = static_cast<uint16_t>(vendor);
        info.productId = static_cast<uint16_t>(product);
        haveId = true;
      }
    } else if (line.starts_with("HID_NAME=")) {
      info.name = line.substr(9, 255);
    } else if (line.starts_with("HID_PHYS=")) {
      info.phys = line.substr(9, 255);
    }
  }
  if (!haveId) return std::nullopt;
  return info;
}

IoResult result(IoStatus status, std::size_t n, uint32_t error) { return {status, n, error}; }

uint32_t openError(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return syserr::AccessDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return syserr::FileNotFound;
    default:
      return syserr::GenFailure;
  }
}

class HidrawHandle final : public HidHandle {
 public:
  // The descriptor is read once, at the open: reads need to know whether
  // the device numbers its reports before anyone asks for it.
  HidrawHandle(int fd, int wake, const fs::path& descriptorFile)
      : fd_(fd), wake_(wake), descriptor_(readDescriptor(fd, descriptorFile)) {
    numbered_ = parseReportDescriptor(descriptor_).value_or(HidCaps{}).numberedReports;
  }
  ~HidrawHandle() override {
    cancel();
    ::close(wake_);
    ::close(fd_);
  }

  std::vector<uint8_t> reportDescriptor() override { return descriptor_; }

  IoResult write(std::span<const uint8_t> report, milliseconds timeout) override {
    if (report.empty()) return result(IoStatus::Failed, 0, syserr::InvalidParameter);
    Busy busy(*this);
    if (auto waited = wait(POLLOUT, timeout)) return *waited;
    // hidraw takes the report id first, 0 for a device without numbered
    // reports, as the HID library does.
    const ssize_t n = ::write(fd_, report.data(), report.size());
    if (n < 0) return failure(errno);
    return result(IoStatus::Ok, static_cast<std::size_t>(n), 0);
  }

  IoResult read(std::span<uint8_t> out, milliseconds timeout) override {
    if (out.empty()) return result(IoStatus::Failed, 0, syserr::InsufficientBuffer);
    Busy busy(*this);
    if (auto waited = wait(POLLIN, timeout)) return *waited;
    // Without numbered reports hidraw gives the report's bytes alone; the
    // seam puts the id 0 in front, as the HID library does.
    const std::size_t skip = numbered_ ? 0 : 1;
    if (skip) out[0] = 0;
    const ssize_t n = ::read(fd_, out.data() + skip, out.size() - skip);
    if (n < 0) return failure(errno);
    return result(IoStatus::Ok, static_cast<std::size_t>(n) + skip, 0);
  }

  void cancel() override {
    std::unique_lock lock(mutex_);
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The counter is full: a wake-up is pending already.
    }
    idle_.wait(lock, [this] { return busy_ == 0; });
    uint64_t drained = 0;
    if (::read(wake_, &drained, sizeof drained) < 0) {
      // Nothing was pending.
    }
  }

 private:
  // Counts an operation in progress, so that cancel() can wait for it.
  struct Busy {
    explicit Busy(HidrawHandle& h) : handle(h) {
      std::lock_guard lock(handle.mutex_);
      ++handle.busy_;
    }
    ~Busy() {
      {
        std::lock_guard lock(handle.mutex_);
        --handle.busy_;
      }
      handle.idle_.notify_all();
    }
    HidrawHandle& handle;
  };

  static std::vector<uint8_t> readDescriptor(int fd, const fs::path& descriptorFile) {
    std::vector<uint8_t> bytes;
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
      hidraw_report_descriptor d{};
      d.size = static_cast<uint32_t>(size);
      if (::ioctl(fd, HIDIOCGRDESC, &d) == 0) bytes.assign(d.value, d.value + d.size);
    }
    if (bytes.empty()) {
      // The class entry keeps the same bytes, readable without the node.
      std::ifstream in(descriptorFile, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (bytes.size() > HID_MAX_DESCRIPTOR_SIZE) bytes.clear();
    }
    return bytes;
  }

  static IoResult failure(int error) {
    if (error == ENODEV || error == EPIPE || error == EIO) {
      return result(IoStatus::Gone, 0, syserr::DeviceNotConnected);
    }
    return result(IoStatus::Failed, 0, syserr::GenFailure);
  }

  // Waits until the node is ready for `events`; a result when it will not be.
  std::optional<IoResult> wait(short events, milliseconds timeout) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    const int limit = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 0x7FFFFFFF));
    int r;
    do {
      r = ::poll(fds, 2, limit);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return failure(errno);
    if (fds[1].revents & POLLIN) return result(IoStatus::Failed, 0, syserr::OperationAborted);
    if (r == 0) return result(IoStatus::TimedOut, 0, syserr::SemTimeout);
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return result(IoStatus::Gone, 0, syserr::DeviceNotConnected);
    }
    return std::nullopt;
  }

  int fd_;
  int wake_;
  std::vector<uint8_t> descriptor_;
  bool numbered_ = false;
  std::mutex mutex_;
  std::condition_variable idle_;
  int busy_ = 0;
};

class HidrawSide final : public HidSide {
 public:
  HidrawSide(fs::path classFolder, fs::path deviceFolder)
      : classFolder_(std::move(classFolder)), deviceFolder_(std::move(deviceFolder)) {}

  std::optional<InterfaceInfo> hidAt(std::size_t n) override {
    std::vector<std::pair<long, std::string>> nodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(classFolder_, error)) {
      const std::string name = entry.path().filename().string();
      if (const long number = nodeNumber(name); number >= 0) nodes.emplace_back(number, name);
    }
    std::sort(nodes.begin(), nodes.end());
    for (const auto& [number, name] : nodes) {
      auto info = readUevent(classFolder_ / name / "device" / "uevent");
      if (!info) continue;
      if (n-- > 0) continue;
      InterfaceInfo out;
      out.path = hidPath(info->vendorId, info->productId, name);
      char hardware[40];
      std::snprintf(hardware, sizeof hardware, "HID\\VID_%04X&PID_%04X", unsigned{info->vendorId},
                    unsigned{info->productId});
      out.properties = {"", info->phys, hardware, info->name, "hidraw\\" + name, ""};
      return out;
    }
    return std::nullopt;
  }

  std::unique_ptr<HidHandle> openHid(std::string_view path, uint32_t* systemError) override {
    auto fail = [&](uint32_t error) -> std::unique_ptr<HidHandle> {
      if (systemError) *systemError = error;
      return nullptr;
    };
    // The node's name is the path's instance, between its second and third
    // '#'; nothing else of the path reaches the file system.
    const auto first = path.find('#');
    const auto second = first == std::string_view::npos ? first : path.find('#', first + 1);
    const auto third = second == std::string_view::npos ? second : path.find('#', second + 1);
    if (third == std::string_view::npos) return fail(syserr::FileNotFound);
    const std::string name(path.substr(second + 1, third - second - 1));
    if (nodeNumber(name) < 0) return fail(syserr::FileNotFound);
    const int fd =
        ::open((deviceFolder_ / name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(openError(errno));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      ::close(fd);
      return fail(syserr::GenFailure);
    }
    return std::make_unique<HidrawHandle>(fd, wake,
                                          classFolder_ / name / "device" / "report_descriptor");
  }

 private:
  fs::path classFolder_;
  fs::path deviceFolder_;
};

}  // namespace

std::shared_ptr<HidSide> createHidrawSide(fs::path classFolder, fs::path deviceFolder) {
  return std::make_shared<HidrawSide>(std::move(classFolder), std::move(deviceFolder));
}

}  // namespace corvel::devices
