// The hidden windows of each started link instance: their loops, their
// threads and the device notifications that feed the main window.
#include "windows/hidden_windows.h"

#include <map>
#include <mutex>
#include <system_error>

#include "corvel/clock/clock.h"
#include "corvel/messages/messages.h"
#include "corvel/text/ascii.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"
#include "windows/device_window.h"
#include "windows/main_window.h"
#include "windows/window_messages.h"

namespace zenlo {

namespace {

struct HiddenWindows {
  std::shared_ptr<MainLoop> mainLoop;
  std::shared_ptr<DeviceLoop> deviceLoop;
  std::unique_ptr<SUI::Backend::Subscription> notifications;
};

// The windows of each running link instance. The library starts and stops
// its instance from its load and unload, before and after the statics of
// this file live; so the registry is made on first use and never destroyed.
struct WindowRegistry {
  std::mutex mutex;
  std::map<const LinkInstance*, std::shared_ptr<HiddenWindows>> windows;
};

WindowRegistry& Registry() {
  static auto* registry = new WindowRegistry;
  return *registry;
}

std::shared_ptr<HiddenWindows> WindowsOf(const LinkInstance& link) {
  auto& r = Registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.windows.find(&link);
  return it == r.windows.end() ? nullptr : it->second;
}

template <typename Loop>
std::shared_ptr<Loop> MakeLoop() {
  // The loops keep the library's clock, so a test's manual clock moves
  // their timers too.
  return std::make_shared<Loop>([] { return corvel::clock::current().now(); });
}

// Runs a window's procedure on its loop; a message whose handling fails is
// dropped and the window goes on.
template <typename Window>
void RunWindow(std::stop_token stop, Window& window, typename Window::Loop& loop) {
  window.SetStopToken(stop);
  window.OnCreate();
  loop.run(stop, [&window](const auto& message) {
    try {
      window.Handle(message);
    } catch (...) {
    }
  });
  window.OnDestroy();
}

}  // namespace

bool SameGuid(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view g) {
    if (g.size() >= 2 && g.front() == '{' && g.back() == '}') g = g.substr(1, g.size() - 2);
    return g;
  };
  a = bare(a);
  b = bare(b);
  if (a.empty()) return false;
  return corvel::text::equalsCaseless(a, b);
}

void BroadcastRegistered(const char* name, uintptr_t wParam, intptr_t lParam) {
  try {
    corvel::messages::broadcast(corvel::messages::registerMessage(name), wParam, lParam);
  } catch (...) {
    // A listener that fails must not stop the window.
  }
}

void MainWindowThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                      std::shared_ptr<MainLoop> self, std::shared_ptr<DeviceLoop> deviceWindow) {
  try {
    MainWindow window(link, std::move(sui), self, std::move(deviceWindow));
    RunWindow(stop, window, *self);
  } catch (...) {
    // A window that cannot be made leaves the link without tray and
    // notifications; the exports go on.
  }
  link.MainThreadAlive.store(0);
}

void DeviceWindowThread(std::stop_token stop, LinkInstance& link, std::shared_ptr<SUI> sui,
                        std::shared_ptr<DeviceLoop> self) {
  try {
    DeviceWindow window(link, std::move(sui), self);
    RunWindow(stop, window, *self);
  } catch (...) {
  }
  link.DeviceThreadAlive.store(0);
}

int RegisterDeviceNotifications(LinkInstance& link, SUI& sui,
                                std::shared_ptr<MainLoop> mainWindow) {
  auto windows = WindowsOf(link);
  if (!windows) return 0;
  std::weak_ptr<MainLoop> target = mainWindow;
  auto subscription = sui.SubscribeEvents([target](const corvel::devices::DeviceEvent& event) {
    auto loop = target.lock();
    if (!loop) return;
    try {
      loop->post(DeviceChanged{event});
    } catch (...) {
      // Out of memory: this event is lost, the next one is not.
    }
  });
  std::lock_guard lock(Registry().mutex);
  windows->notifications = std::move(subscription);
  return windows->notifications ? 1 : 0;
}

void UnregisterDeviceNotifications(LinkInstance& link) {
  std::unique_ptr<SUI::Backend::Subscription> notifications;
  if (auto windows = WindowsOf(link)) {
    std::lock_guard lock(Registry().mutex);
    notifications = std::move(windows->notifications);
  }
  // Ending the subscription waits for an event being delivered; that is
  // done outside our lock.
  notifications.reset();
}

int32_t StartWindowThreads(LinkInstance& link) {
  StopWindowThreads(link);
  // Threads of an earlier start end before the flags are set for the new
  // ones: each clears its flag as its last act.
  for (auto* thread : {&link.MainWindowThread, &link.DeviceWindowThread}) {
    if (thread->joinable()) thread->join();
  }
  const std::shared_ptr<SUI> sui = link.Sui();
  auto windows = std::make_shared<HiddenWindows>();
  try {
    windows->mainLoop = MakeLoop<MainLoop>();
    windows->deviceLoop = MakeLoop<DeviceLoop>();
  } catch (...) {
    return rc::MainThreadFailed;
  }
  {
    auto& r = Registry();
    std::lock_guard lock(r.mutex);
    r.windows[&link] = windows;
  }
  // The loops exist before their threads run: what is posted meanwhile
  // waits in their queues. Each flag is set before its thread starts, so a
  // caller that looks once the start has returned sees it set; the thread
  // clears it as its last act.
  link.MainThreadAlive.store(1);
  try {
    link.MainWindowThread =
        std::jthread(MainWindowThread, std::ref(link), sui, windows->mainLoop, windows->deviceLoop);
  } catch (...) {
    link.MainThreadAlive.store(0);
    StopWindowThreads(link);
    return rc::MainThreadFailed;
  }
  link.DeviceThreadAlive.store(1);
  try {
    link.DeviceWindowThread =
        std::jthread(DeviceWindowThread, std::ref(link), sui, windows->deviceLoop);
  } catch (...) {
    link.DeviceThreadAlive.store(0);
    StopWindowThreads(link);
    return rc::DeviceThreadFailed;
  }
  if (sui) RegisterDeviceNotifications(link, *sui, windows->mainLoop);
  return rc::Ok;
}

void StopWindowThreads(LinkInstance& link) {
  UnregisterDeviceNotifications(link);
  std::shared_ptr<HiddenWindows> windows;
  {
    auto& r = Registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.windows.find(&link);
    if (it != r.windows.end()) {
      windows = std::move(it->second);
      r.windows.erase(it);
    }
  }
  link.MainWindowThread.request_stop();
  link.DeviceWindowThread.request_stop();
  // Each window runs its destruction on its own thread once its loop ends;
  // the caller joins the threads.
  if (windows) {
    windows->mainLoop->wake();
    windows->deviceLoop->wake();
  }
}

void PostToMainWindow(LinkInstance& link, Notice notice) {
  if (auto windows = WindowsOf(link)) windows->mainLoop->post(notice);
}

}  // namespace zenlo
