// A read: the phone's reply comes back as hex text appended to the caller's
// buffer. An interface without endpoints answers through vendor control
// requests (a status request that tells how many replies wait, then a
// fetch); one with endpoints, and the modem, through plain reads.

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "adapter/adapter.h"
#include "corvel/outside/kjw.h"

namespace kjw {

namespace {

using Clock = std::chrono::steady_clock;
using ReadEntry = decltype(&KJWReadData);

constexpr int32_t kStatusRequests = 10000;
constexpr std::size_t kStatusCell = 18;
constexpr int32_t kStatusLength = 16;
constexpr std::size_t kFetchCell = 4106;
constexpr int32_t kFetchLength = 4104;
constexpr std::size_t kPlainBuffer = 4096;
// The longest a write waits for the reply a read gave up on, whatever that
// read's own time-out.
constexpr std::chrono::milliseconds kMostOwedWait{5000};
// The pause after a poll that found nothing, where the library may answer at
// once.
constexpr std::chrono::milliseconds kPollPause{1};

constexpr std::array<uint8_t, 8> kStatusSetup{0xC1, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00};

// What the library says it delivered, within what the buffer can hold.
std::size_t delivered(int32_t length, std::size_t capacity) {
  if (length <= 0) return 0;
  return std::min(static_cast<std::size_t>(length), capacity);
}

// Milliseconds left until `deadline`, none once it has passed.
int32_t msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, std::numeric_limits<int32_t>::max()));
}

// The pause between polls, cut short at `deadline`.
void pauseBefore(Clock::time_point deadline) {
  std::this_thread::sleep_for(std::min(kPollPause, std::chrono::milliseconds(msUntil(deadline))));
}

// One status request: how many replies wait, in *waiting.
int32_t askStatus(ReadEntry read, const AdapterState& s, int32_t timeoutMs, uint8_t* waiting) {
  std::array<uint8_t, kStatusCell> cell{};
  std::copy(kStatusSetup.begin(), kStatusSetup.end(), cell.begin());
  int32_t length = kStatusLength;
  int32_t r = read(s.currentDevice, s.interfaceHandle, KJW_TRANSFER_CONTROL, cell.data(), &length,
                   timeoutMs);
  if (r == 0) *waiting = cell[1];
  return r;
}

// A fetch of the next reply into `cell` (kFetchCell bytes), told how many
// wait; the bytes delivered in *got.
int32_t fetchReply(ReadEntry read, const AdapterState& s, uint8_t waiting, int32_t timeoutMs,
                   std::vector<uint8_t>& cell, std::size_t* got) {
  cell.assign(kFetchCell, 0);
  const uint8_t setup[8] = {0xC1, 0x01, waiting, 0x00, 0x08, 0x00, 0x00, 0x10};
  std::copy(std::begin(setup), std::end(setup), cell.begin());
  int32_t length = kFetchLength;
  int32_t r = read(s.currentDevice, s.interfaceHandle, KJW_TRANSFER_CONTROL, cell.data(), &length,
                   timeoutMs);
  *got = r == 0 ? delivered(length, kFetchLength) : 0;
  return r;
}

}  // namespace

int32_t Adapter::readData(char* out, int32_t capacity, int32_t seconds, int32_t readType) {
  // A modem takes no vendor control requests: its replies are read as they
  // come, whatever the read type.
  const bool control = readType == 1 && state_.endpointCount <= 0 && state_.interfaceMode != 2;
  if (!control && readType != 1 && readType != 2) return code::OtherReadType;

  OutputText text(out, capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
  if (!text.usable()) return code::DoesNotFit;
  const int64_t ms = int64_t{seconds} * 1000;
  const auto timeoutMs =
      static_cast<int32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int32_t>::max()));
  return control ? controlRead(text, timeoutMs) : plainRead(text, timeoutMs);
}

int32_t Adapter::controlRead(OutputText& out, int32_t timeoutMs) {
  if (int32_t r = acquireFor(kControlReadCodes); r != code::SetupOk) return r;
  auto read = state_.kjwLibrary->lookup<ReadEntry>("KJWReadData");
  if (read == nullptr) return code::ReadEntryMissing;

  // Ask until a reply waits, without a pause (the library's own request
  // takes its time): at most kStatusRequests times, and no longer than the
  // time-out.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t status = 0;
  for (int32_t request = 0; request < kStatusRequests && status == 0; ++request) {
    if (request > 0 && Clock::now() >= deadline) break;
    if (int32_t r = askStatus(read, state_, timeoutMs, &status); r != 0) {
      oweReply(LateReply::Control, KJW_TRANSFER_CONTROL, timeoutMs);
      out.clear();
      return failureOf(r);
    }
  }

  std::vector<uint8_t> fetch;
  std::size_t got = 0;
  int32_t r = fetchReply(read, state_, status, timeoutMs, fetch, &got);
  // A fetch that found nothing leaves the reply to come later.
  if (got == 0) {
    oweReply(LateReply::Control, KJW_TRANSFER_CONTROL, timeoutMs);
  } else {
    state_.owedReply = {};
  }
  if (r != 0) {
    out.clear();
    return failureOf(r);
  }
  if (!out.appendHex(std::span(fetch).first(got))) {
    out.clear();
    return code::DoesNotFit;
  }
  return code::TransferOk;
}

int32_t Adapter::plainRead(OutputText& out, int32_t timeoutMs) {
  if (int32_t r = acquireFor(kPlainReadCodes); r != code::SetupOk) return r;
  auto read = state_.kjwLibrary->lookup<ReadEntry>("KJWReadData");
  if (read == nullptr) return code::ReadEntryMissing;

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<uint8_t> received;  // everything this read appended
  // One read into a fresh buffer, waiting up to `waitMs`; false (with the
  // export's code in *result) when the library fails or the caller's buffer
  // has no room left.
  auto readOnce = [&](int32_t kind, int32_t waitMs, int32_t* result) {
    std::vector<uint8_t> buffer(kPlainBuffer);
    int32_t length = static_cast<int32_t>(kPlainBuffer);
    int32_t r =
        read(state_.currentDevice, state_.interfaceHandle, kind, buffer.data(), &length, waitMs);
    if (r != 0) {
      // Whatever was asked for may still come.
      oweReply(LateReply::Plain, kind, timeoutMs, received);
      *result = failureOf(r);
      return false;
    }
    auto got = std::span(buffer).first(delivered(length, kPlainBuffer));
    if (!out.appendHex(got)) {
      *result = code::DoesNotFit;
      return false;
    }
    received.insert(received.end(), got.begin(), got.end());
    return true;
  };

  const int32_t firstKind = state_.endpointCount > 0 ? KJW_TRANSFER_BULK : KJW_TRANSFER_CONTROL;
  state_.owedReply = {};
  int32_t result = code::TransferOk;
  if (!readOnce(firstKind, timeoutMs, &result)) {
    out.clear();
    return result;
  }
  if (state_.atCommandFlag == 1) {
    // A modem answers an AT command in pieces; gather them until its "OK".
    // A phone that answers otherwise ("ERROR") or not at all is given what
    // is left of the caller's time-out, and the caller judges what came.
    for (int32_t left = msUntil(deadline); !containsOk(received) && left > 0;
         left = msUntil(deadline)) {
      const std::size_t before = received.size();
      if (!readOnce(KJW_TRANSFER_CONTROL, left, &result)) {
        out.clear();
        return result;
      }
      // A library that answers at once with nothing is not asked again
      // without a pause.
      if (received.size() == before) pauseBefore(deadline);
    }
  }
  if (received.empty() || (state_.atCommandFlag == 1 && !containsOk(received))) {
    // Nothing, or not all, came within the time-out: the rest may come yet.
    oweReply(LateReply::Plain, firstKind, timeoutMs, received);
  }
  return code::TransferOk;
}

void Adapter::oweReply(LateReply path, int32_t readKind, int32_t waitMs,
                       std::span<const uint8_t> received) {
  state_.owedReply = {path, readKind, waitMs, state_.atCommandFlag == 1,
                      std::vector<uint8_t>(received.begin(), received.end())};
}

void Adapter::drainLateReply() {
  OwedReply owed = std::exchange(state_.owedReply, {});
  if (owed.path == LateReply::None) return;
  auto read = state_.kjwLibrary->lookup<ReadEntry>("KJWReadData");
  if (read == nullptr) return;

  const auto deadline =
      Clock::now() + std::min(std::chrono::milliseconds(std::max(owed.waitMs, 0)), kMostOwedWait);
  std::vector<uint8_t> buffer(kPlainBuffer);
  std::vector<uint8_t>& answer = owed.received;  // an AT command's answer so far
  for (int32_t left = msUntil(deadline); left > 0; left = msUntil(deadline)) {
    std::size_t got = 0;
    // A failure (the library's time-out among them) ends the wait.
    if (owed.path == LateReply::Control) {
      uint8_t waiting = 0;
      if (askStatus(read, state_, left, &waiting) != 0) return;
      if (waiting != 0 && fetchReply(read, state_, waiting, left, buffer, &got) != 0) return;
      // A fetch takes one whole reply.
      if (got > 0) return;
    } else {
      buffer.assign(kPlainBuffer, 0);
      int32_t length = static_cast<int32_t>(kPlainBuffer);
      if (read(state_.currentDevice, state_.interfaceHandle, owed.readKind, buffer.data(), &length,
               left) != 0) {
        return;
      }
      got = delivered(length, kPlainBuffer);
      if (got > 0) {
        // What one plain read brings is one reply, as a read takes it; an
        // AT command's answer goes on to its "OK".
        if (!owed.untilOk) return;
        answer.insert(answer.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (containsOk(answer)) return;
        // Only the last byte can still start the "OK".
        answer.erase(answer.begin(), answer.end() - 1);
      }
    }
    if (got == 0) pauseBefore(deadline);
  }
}

}  // namespace kjw
