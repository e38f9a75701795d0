// A test whose serial line is the scripted far end: the fake serial backend,
// a manual library clock (time-outs pass at once) and a recording notifier,
// installed for the test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "corvel/clock/clock.h"
#include "corvel/notify/notify.h"
#include "corvel/serial/fake_line.h"

namespace talvix::testing {

class FakeSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvel::clock::install(&clock);
    corvel::serial::installBackend(backend);
    corvel::notify::install(notifier);
  }
  void TearDown() override {
    corvel::notify::install(nullptr);
    corvel::serial::installBackend(nullptr);
    corvel::clock::install(nullptr);
  }
  corvel::serial::FakePeer& peer() { return backend->peer(); }

  corvel::clock::ManualClock clock;
  std::shared_ptr<corvel::serial::FakeBackend> backend =
      std::make_shared<corvel::serial::FakeBackend>();
  std::shared_ptr<corvel::notify::RecordingNotifier> notifier =
      std::make_shared<corvel::notify::RecordingNotifier>();
};

}  // namespace talvix::testing
