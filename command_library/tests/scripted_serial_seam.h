// The serial seam's scripted far end, a manual library clock (so that
// time-outs pass at once) and a recording notifier, installed for the life
// of one object: a test fixture holds one.
#pragma once

#include <memory>

#include "corvel/clock/clock.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/fake_line.h"

namespace talvix::testing {

struct ScriptedSerialSeam {
  ScriptedSerialSeam() {
    corvel::clock::install(&clock);
    corvel::serial::installBackend(backend);
    corvel::notify::install(notifier);
  }
  ~ScriptedSerialSeam() {
    corvel::notify::install(nullptr);
    corvel::serial::installBackend(nullptr);
    corvel::clock::install(nullptr);
  }
  ScriptedSerialSeam(const ScriptedSerialSeam&) = delete;
  ScriptedSerialSeam& operator=(const ScriptedSerialSeam&) = delete;

  corvel::serial::FakePeer& peer() { return backend->peer(); }

  corvel::clock::ManualClock clock;
  std::shared_ptr<corvel::serial::FakeBackend> backend =
      std::make_shared<corvel::serial::FakeBackend>();
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier =
      std::make_shared<corvel::notify::RecordingNotifier>();
};

}  // namespace talvix::testing
