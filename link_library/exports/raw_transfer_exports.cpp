// Exports: raw transfers on a slot's own transport (bulk pipes or a USB LAN
// socket), and the slot's descriptors. No output buffer receives more than
// the size its export promises, and no exception leaves an export.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "exports/export_guard.h"
#include "instance/link_instance.h"
#include "results/link_errors.h"
#include "zenlo.h"

namespace zenlo {

namespace {

constexpr size_t kChunk = 4096;

// The slot copy behind the descriptor exports: 0, 258, 39 or 28.
int32_t SlotForQuery(LinkInstance* link, uint32_t index, std::shared_ptr<SUI>& sui, SUID& copy) {
  sui = link->Sui();
  if (!sui || !sui->HasSlotTable()) return rc::NoDeviceLayer;
  if (index > 127) return rc::BadDeviceIndex;
  if (sui->GetSuidByType(&copy, 0, index) != 1) return rc::NoRecord;
  return rc::Ok;
}

int32_t GetConfigDescriptor(uint32_t index, int32_t* out, int32_t value, int32_t type) {
  LinkInstance* link = Instance();
  if (!out || !link) return rc::NullPointer;
  std::shared_ptr<SUI> sui;
  SUID copy;
  if (const int32_t r = SlotForQuery(link, index, sui, copy); r != rc::Ok) return r;
  *out = -1;
  if (type == 3) {
    *out = copy.interfaceInfo;
  } else if (type == 4) {
    for (size_t i = 0; i < copy.endpointAddresses.size(); ++i) {
      if (copy.endpointAddresses[i] == value && copy.maxPacketSizes[i] != 0) {
        *out = copy.maxPacketSizes[i];
        break;
      }
    }
  } else if (type == 6) {
    *out = copy.pid;
  }
  return rc::Ok;
}

int32_t GetDevStringDescr(int32_t seqId, char* descriptor, int32_t descriptorType) {
  LinkInstance* link = Instance();
  if (!descriptor || !link) return rc::NullPointer;
  std::shared_ptr<SUI> sui;
  SUID copy;
  // A negative SeqID is far above 127 as an index.
  if (const int32_t r = SlotForQuery(link, static_cast<uint32_t>(seqId), sui, copy); r) return r;
  if (copy.dataProtocol == SUID_DATA_MODEM) {
    const int32_t which = descriptorType >= 0 && descriptorType <= 3 ? descriptorType : 1;
    const std::string_view property = copy.properties[static_cast<size_t>(which)].View();
    if (property.empty()) return rc::NullPointer;
    CopyText(descriptor, 256, property);
    return rc::Ok;
  }
  // The descriptor is read into a buffer of the export's 256 bytes; a
  // code that reads nothing leaves the caller's text as it was.
  char text[256];
  int32_t code = descriptorType;
  if (copy.dataProtocol != SUID_DATA_SOCK) {
    switch (descriptorType) {
      case 0:
        code = 0x300;
        break;
      case 1:
      case 2:
        code = 0x302;
        break;
      case 3:
        code = 0x100;
        break;
      case 4:
        code = 0x200;
        break;
      default:
        code = 1;
        break;
    }
  }
  std::memcpy(text, descriptor, 256);
  text[255] = '\0';
  const int32_t result = sui->ReadDevDescriptor(&copy, text, code);
  CopyText(descriptor, 256, std::string_view(text, strnlen(text, 255)));
  return result;
}

int32_t SendBinData(const unsigned char* data, uint32_t count, uint32_t index) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  std::lock_guard lock(link->SendLock);
  if (!data) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui) return rc::NoDeviceLayer;
  if (index > 127) return rc::NullPointer;
  SUID copy;
  bool opened = true;
  const bool found = sui->WithSlot(index, [&](SUID& slot) {
    if (slot.dataProtocol == SUID_DATA_BULK && !slot.handle) opened = sui->OpenSuid(&slot, false);
    copy.CopySuid(slot);
  });
  if (!found) return rc::NullPointer;
  if (copy.dataProtocol == SUID_DATA_NONE) return rc::NoBinTransport;
  if (count == 0) return rc::Ok;
  const std::span<const uint8_t> bytes(data, count);
  if (copy.dataProtocol == SUID_DATA_BULK) {
    if (!opened) return rc::OpenFailed;
    // A bulk request holds at most 4090 data bytes: the chunks are cut to fit.
    for (size_t at = 0; at < bytes.size(); at += kMaxBulkData) {
      const auto chunk = bytes.subspan(at, std::min(kMaxBulkData, bytes.size() - at));
      if (const int32_t r = sui->SUISendBulk(copy.handle, chunk); r != rc::Ok) return r;
    }
    return rc::Ok;
  }
  if (!copy.socket) return rc::BadStreamKind;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const auto chunk = bytes.subspan(at, std::min(kChunk, bytes.size() - at));
    if (copy.socket->Send(chunk) != rc::Ok) return rc::SocketSendFailed;
  }
  return rc::Ok;
}

int32_t RecvBinData(char* buffer, uint32_t* length, int32_t timeout, uint32_t index) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  std::lock_guard lock(link->RecvLock);
  if (!buffer || !length) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui) return rc::NoDeviceLayer;
  if (index > 127) return rc::NullPointer;
  SUID copy;
  if (!sui->WithSlot(index, [&](SUID& slot) { copy.CopySuid(slot); })) return rc::NullPointer;
  *length = static_cast<uint32_t>(kChunk);
  if (copy.dataProtocol == SUID_DATA_BULK) {
    // The driver's reply needs room for its header: it is read here and
    // only the data go to the caller's 4096 bytes.
    std::vector<uint8_t> area(kBulkReadBufferSize);
    const int32_t r = sui->SUIRecvBulk(copy.handle, area, length, timeout);
    std::memcpy(buffer, area.data(), std::min<size_t>(*length, kChunk));
    return r;
  }
  if (!copy.socket) return rc::NullPointer;
  // One deadline for the whole message: each byte waits only for what is
  // left of the time-out.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeout));
  uint32_t stored = 0;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    copy.socket->SetReceiveTimeout(std::max(left, std::chrono::milliseconds(0)));
    uint8_t byte = 0;
    if ((timeout > 0 && left.count() <= 0) ||
        copy.socket->ReceiveExact(std::span<uint8_t>(&byte, 1)) != rc::Ok) {
      *length = stored;
      return rc::SocketReceiveFailed;
    }
    // A leading ETX closes the previous message: it is not part of this one.
    if (stored == 0 && byte == 0x03) continue;
    buffer[stored++] = static_cast<char>(byte);
    if (byte == 0x03 || stored == kChunk) break;
  }
  *length = stored;
  return rc::Ok;
}

// The checks of the handle exports (0-127, a started link with its slot
// table); `work` runs on the device layer once they pass.
template <typename F>
int32_t WithHandleSlot(uint32_t index, F&& work) {
  if (index > 127) return rc::BadDeviceIndex;
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  const auto sui = link->Sui();
  if (!sui) return rc::NoDeviceLayer;
  if (!sui->HasSlotTable()) return rc::NullPointer;
  return work(*sui);
}

}  // namespace

}  // namespace zenlo

using namespace zenlo;

extern "C" {

ZENLO_API int32_t ZenloOpenBinHandle(uint32_t index) {
  return Guarded([&] {
    return WithHandleSlot(index, [&](SUI& sui) {
      bool opened = false;
      sui.WithSlot(index, [&](SUID& slot) { opened = sui.OpenSuid(&slot, false); });
      return opened ? rc::Ok : rc::OpenFailed;
    });
  });
}

ZENLO_API int32_t ZenloCloseBinHandle(uint32_t index) {
  return Guarded([&] {
    return WithHandleSlot(index, [&](SUI& sui) {
      sui.WithSlot(index, [&](SUID& slot) { sui.CloseSuid(&slot); });
      return rc::Ok;
    });
  });
}

ZENLO_API int32_t ZenloSendBinData(const unsigned char* data, uint32_t count, uint32_t index) {
  return Guarded([&] { return SendBinData(data, count, index); });
}

ZENLO_API int32_t ZenloRecvBinData(char* buffer, uint32_t* length, int32_t timeout,
                                   uint32_t index) {
  return Guarded([&] { return RecvBinData(buffer, length, timeout, index); });
}

ZENLO_API int32_t ZenloGetConfigDescriptor(uint32_t index, int32_t* out, int32_t value,
                                           int32_t type) {
  return Guarded([&] { return GetConfigDescriptor(index, out, value, type); });
}

ZENLO_API int32_t ZenloGetDevStringDescr(int32_t SeqID, char* Descriptor, int32_t DescriptorType) {
  return Guarded([&] { return GetDevStringDescr(SeqID, Descriptor, DescriptorType); });
}

}  // extern "C"
