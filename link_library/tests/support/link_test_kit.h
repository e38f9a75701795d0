// The link library's test kit: the scratch folder and environment of one
// test (its own settings registry and data home, both restored when the test
// ends) and the wait for a condition with a generous deadline.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvel/testing/scoped.h"

namespace zenlo::testing {

// A scratch folder of its own, with CORVEL_REGISTRY and XDG_DATA_HOME
// pointing into it while the scratch lives.
class LinkScratch {
 public:
  explicit LinkScratch(const std::string& stem = "zenlo-test")
      : folder_(stem),
        registry_("CORVEL_REGISTRY", (folder_.path() / "registry.ini").string()),
        dataHome_("XDG_DATA_HOME", (folder_.path() / "data").string()) {}
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  corvel::testing::TempFolder folder_;
  corvel::testing::ScopedEnv registry_;
  corvel::testing::ScopedEnv dataHome_;
};

// Polls `done` until it holds or `limit` has passed; whether it held.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
             std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// While it lives, no file of the process grows beyond `bytes`, as on a full
// disk: a write gets in what fits and the next one fails (with EFBIG; the
// signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &signal_);
    ::getrlimit(RLIMIT_FSIZE, &before_);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::sigaction(SIGXFSZ, &signal_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  struct sigaction signal_ {};
};

}  // namespace zenlo::testing
