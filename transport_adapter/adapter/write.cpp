// A write: hex text from the command library becomes bytes for the phone's
// interface.

#include <cstring>

#include "adapter/adapter.h"
#include "corvel/outside/kjw.h"

namespace kjw {

namespace {

// The most a write carries: the size of the transfer buffer.
constexpr std::size_t kMaxWriteBytes = 5120;
// The USB set-up header of a test-command frame, which an interface with
// endpoints does not take.
constexpr std::size_t kSetupHeaderBytes = 8;
constexpr int32_t kWriteTimeoutMs = 8000;

}  // namespace

int32_t Adapter::writeData(const char* hex, int32_t count) {
  if (int32_t r = acquireFor(kTransferCodes); r != code::SetupOk) return r;
  auto write = state_.kjwLibrary->lookup<decltype(&KJWWriteData)>("KJWWriteData");
  if (write == nullptr) return code::EntryMissing;

  const std::size_t n = static_cast<uint16_t>(count);  // the low 16 bits count
  const bool withEndpoints = state_.endpointCount != 0;
  std::vector<uint8_t> bytes;
  if (n > 0) {
    // The count must be backed by the text, fit the transfer buffer and,
    // with endpoints, cover the header that is left out.
    const std::size_t skip = withEndpoints ? kSetupHeaderBytes : 0;
    if (hex == nullptr || n > kMaxWriteBytes || n < skip || ::strnlen(hex, 2 * n) < 2 * n) {
      return code::DoesNotFit;
    }
    bytes = bytesFromHex(hex, skip, n - skip);
    state_.atCommandFlag = bytes.size() >= 2 && bytes[0] == 'A' && bytes[1] == 'T' ? 1 : 0;
  }
  // A reply that an earlier read gave up on is not left to answer this
  // write.
  drainLateReply();
  auto length = static_cast<int32_t>(bytes.size());
  int32_t r = write(state_.currentDevice, state_.interfaceHandle,
                    withEndpoints ? KJW_TRANSFER_BULK : KJW_TRANSFER_CONTROL, bytes.data(), &length,
                    kWriteTimeoutMs);
  return r == 0 ? code::TransferOk : failureOf(r);
}

}  // namespace kjw
