// The test-command road: find a slot, send a command given as hex text on
// the slot's transport, collect the reply as hex text. Every send and
// receive works on its own copy of what it needs of the slot; the device
// handle of a USB interface is opened once and kept in the table's slot
// for the commands after it (a removal, a new record in the slot or the
// stop lets it go).
//
// A reply is received into the library's own buffer and held to the size
// the export promises before anything is written into the caller's.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "corvel/clock/clock.h"
#include "exports/activity.h"
#include "hex/hex_text.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "instance/testcmd_log.h"
#include "results/link_errors.h"
#include "zenlo.h"

namespace zenlo {

namespace {

// The largest reply the test-command path hands back, and its receive
// area: larger, so that an oversized reply is seen as such.
constexpr int32_t kTestReplyLimit = 4096;
// Modem replies are gathered in the 8192-byte reply area.
constexpr size_t kReceiveArea = kReplyAreaSize;
// A command text longer than this cannot be converted (65536 with its NUL).
constexpr size_t kMaxCommandText = 65536;

std::atomic<int64_t> gSendActivity{0};
std::atomic<int64_t> gRecvActivity{0};

int64_t MonotonicMs(corvel::clock::SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// `now`: the export's one reading of the clock for its start.
void NoteActivity(LinkInstance& link, std::atomic<int64_t>& last, Notice notice,
                  corvel::clock::SteadyTime now) {
  if (ActivityDue(last, MonotonicMs(now))) PostToMainWindow(link, notice);
}

// GetUSBTransport's last answer on a thread, given again while the table
// has not changed since it was found: a command asks before every send.
struct TransportAnswer {
  const SUI* owner = nullptr;
  uint64_t generation = 0;
  int32_t deviceType = 0;
  int32_t deviceCount = 0;
  int32_t transportType = SUID_DATA_NONE;
  int32_t seqId = -1;
  int32_t deviceProtocol = SUID_FRAME_NONE;
};

// What the calling thread keeps between test commands. Each export reaches
// it once and passes it down.
struct ThreadCommands {
  // The device layer last given to this thread (LinkInstance::Sui).
  std::weak_ptr<SUI> layer;
  // The slot last taken (SUI::TakeCommandSlot).
  RememberedSlot slot;
  TransportAnswer answer;
  // The scratch for command texts; kept, so that a command allocates
  // nothing once it has grown.
  std::vector<char> scratch;
  // The receive area for the reply's bytes (their hex text is written
  // straight to the caller). Kept between commands and never cleared as a
  // whole: only what a receive wrote, or what is cleared after it, is read
  // back.
  std::vector<uint8_t> area = std::vector<uint8_t>(kReceiveArea);
};

ThreadCommands& ThisThread() {
  thread_local ThreadCommands commands;
  return commands;
}

// The command text and its bytes, converted in a copy of the caller's text.
struct Command {
  std::vector<char>& buffer;
  int32_t count = 0;
  std::span<uint8_t> bytes() {
    return {reinterpret_cast<uint8_t*>(buffer.data()), static_cast<size_t>(count)};
  }
};

// 0, 268 when the conversion fails (a text too long for it), or `noMemory`
// when there is no room for the bytes. The caller's text is decoded
// straight into the thread's scratch, once.
int32_t ConvertCommand(const char* text, size_t length, Command& command, int32_t noMemory) {
  if (length >= kMaxCommandText) return rc::ConversionFailed;
  try {
    command.buffer.resize(length / 2 + 1);
  } catch (...) {
    return noMemory;
  }
  DecodeHexPairs(text, length, reinterpret_cast<uint8_t*>(command.buffer.data()));
  command.buffer[length / 2] = '\0';
  command.count = static_cast<int32_t>(length / 2);
  return rc::Ok;
}

// `written`: how many bytes at the front of `buffer` the transfer wrote,
// whatever its result. `begun`: the export's reading of the clock, from
// which the time-out counts.
int32_t ReceiveTestCmdReply(SUI& sui, CommandSlot& copy, uint8_t* buffer, size_t capacity,
                            int32_t* length, int32_t* written, int32_t* messages, int32_t timeOut,
                            corvel::clock::SteadyTime begun) {
  if (!buffer || !length || !messages || !written) return rc::NullPointer;
  *length = 0;
  *written = 0;
  const corvel::devices::DeviceHandle* used = copy.handle.get();
  const std::span<uint8_t> area(buffer, capacity);
  int32_t result;
  if (copy.dataProtocol == SUID_DATA_BULK) {
    uint32_t count = kTestReplyLimit;
    result = copy.framing == SUID_FRAME_HDR12
                 ? sui.SUIRecvBulkReply(copy.handle, area, &count, timeOut, copy.replies, begun)
                 : sui.SUIRecvBulk(copy.handle, area, &count, timeOut);
    *written = static_cast<int32_t>(std::min<uint32_t>(count, static_cast<uint32_t>(capacity)));
    if (result == rc::Ok) {
      if (count > static_cast<uint32_t>(kTestReplyLimit)) {
        result = rc::ReplyTooLarge;
      } else if (copy.framing != SUID_FRAME_FLASH) {
        result = CountReplyMessages(buffer, static_cast<int32_t>(count), messages);
        if (result == rc::Ok) *length = static_cast<int32_t>(count);
      }
    }
  } else if (copy.dataProtocol == SUID_DATA_CTRL || copy.dataProtocol == SUID_DATA_SOCK) {
    int32_t count = 0;
    if (copy.dataProtocol == SUID_DATA_CTRL) {
      const int32_t iface = copy.interfaceNumber == -1 ? 8 : (copy.interfaceNumber & 0xFF);
      result = sui.SUICtlRecv(copy.handle, area, iface, &count,
                              static_cast<uint32_t>(std::max(0, timeOut)), 1, copy.replies, begun);
    } else {
      result = sui.SUIRecvSock(copy.socket.get(), area, &count, timeOut, copy.framing, copy.replies,
                               begun);
    }
    *written = std::clamp<int32_t>(count, 0, static_cast<int32_t>(capacity));
    if (result == rc::Ok) {
      if (count > 0) *messages = 1;
      if (count > kTestReplyLimit) {
        result = rc::ReplyTooLarge;
      } else if (copy.dataProtocol == SUID_DATA_CTRL && count > 0 &&
                 copy.framing == SUID_FRAME_HDR8) {
        // A reply whose length field announces more than it carries is
        // refused, as the socket path refuses it.
        result = CheckControlReply(area.first(static_cast<size_t>(count)),
                                   static_cast<size_t>(kTestReplyLimit));
        if (result == rc::Ok) *length = count;
      } else {
        *length = count;
      }
    }
  } else {
    result = rc::BadDataProtocol;
  }
  // A handle the transfer gave up on is not kept for the next command.
  if (used && !copy.handle) sui.ForgetKeptHandle(copy, used);
  return result;
}

// One command on the slot's USB interface. A handle kept from an earlier
// command may have gone stale since (the device left, and its removal is
// still on its way): when a transfer gives up on it, the slot lets it go
// and the command goes once more on a handle opened for it, as every
// command went before handles were kept; an interface that cannot be
// opened then answers as it did.
int32_t SendOnInterface(SUI& sui, int32_t seqId, CommandSlot& copy, Command& command,
                        RememberedSlot& remembered) {
  auto send = [&] {
    if (copy.dataProtocol == SUID_DATA_BULK) {
      return copy.framing == SUID_FRAME_HDR12
                 ? sui.SUISendBulkCommand(copy.handle, command.bytes(), copy.replies)
                 : sui.SUISendBulk(copy.handle, command.bytes());
    }
    // The set-up packet's wIndex carries the interface the slot had before
    // its text reclassified it.
    if (copy.interfaceNumber != -1 && command.count >= 5) {
      command.bytes()[4] = static_cast<uint8_t>(copy.interfaceNumber & 0xFF);
    }
    return sui.SUISendCtrl(copy.handle, command.bytes(), copy.replies);
  };
  const corvel::devices::DeviceHandle* used = copy.handle.get();
  int32_t result = send();
  if (copy.handle) return result;
  sui.ForgetKeptHandle(copy, used);
  if (!copy.kept || sui.ShuttingDown()) return result;

  const int32_t protocol = copy.dataProtocol;
  if (!sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, static_cast<uint32_t>(seqId), &copy,
                           remembered) ||
      copy.dataProtocol != protocol) {
    return result;
  }
  if (!sui.OpenCommandSlot(&copy)) return rc::OpenFailed;
  used = copy.handle.get();
  result = send();
  if (!copy.handle) sui.ForgetKeptHandle(copy, used);
  return result;
}

int32_t SendTestCmd(const char* dataToSend, int32_t seqId, int32_t commandType) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  if (!dataToSend) return rc::NullSendData;
  if (!link->Started.load()) return rc::NotStarted;
  if (!link->InterfacePresent.load() && commandType != SUID_TYPE_FLASH &&
      commandType != SUID_TYPE_RF_TRAY) {
    return rc::NoTestInterface;
  }
  ThreadCommands& thread = ThisThread();
  const std::shared_ptr<SUI> sui = link->Sui(thread.layer);
  if (!sui) return rc::NoDeviceLayer;

  const corvel::clock::SteadyTime begun = corvel::clock::now();
  link->ExecTimeMs.store(ElapsedMsAt(*link, begun), std::memory_order_relaxed);
  NoteActivity(*link, gSendActivity,
               commandType == SUID_TYPE_RF_TRAY ? Notice::TrayActivity : Notice::Activity, begun);
  const size_t length = strnlen(dataToSend, kMaxCommandText + 1);
  Command command{thread.scratch};

  if (commandType == SUID_TYPE_RF_TRAY) {
    if (const int32_t r = ConvertCommand(dataToSend, length, command, rc::NullPointer); r) return r;
    return SendRfTrayCmd(*link, command.bytes().data(), command.count, seqId);
  }

  auto failed = [&](int32_t code) {
    FinishExecTime(*link);
    return code;
  };

  CommandSlot copy;
  const auto index = static_cast<uint32_t>(seqId);
  if (commandType == SUID_TYPE_MODEM) {
    if (!sui->TakeCommandSlot(SUID_TYPE_MODEM, SUID_TYPE_MODEM_ALT, index, &copy, thread.slot)) {
      return failed(rc::BadModemSlot);
    }
    if (link->TcLoggerOn.load()) WriteTestCmdLog(*link, dataToSend, copy.dataProtocol, 0);
    if (const int32_t r = ConvertCommand(dataToSend, length, command, rc::NullPointer); r) {
      return failed(r);
    }
    int32_t result;
    if (copy.dataProtocol == SUID_DATA_SOCK) {
      // As on the modem port: a reply a receive gave up on is awaited, and
      // then what came unasked or too late goes.
      if (copy.socket) {
        sui->AwaitOwedSockReply(copy.socket.get(), copy.framing, copy.replies);
        copy.socket->DiscardWaiting();
      }
      result = sui->SUISendSock(copy.socket.get(), command.bytes(), copy.replies);
    } else if (!copy.modem) {
      return failed(rc::ModemHandleInvalid);
    } else {
      result = sui->SUISendModem(copy.modem.get(), command.bytes(), copy.replies);
    }
    return result == rc::Ok ? result : failed(result);
  }

  if (!sui->TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, index, &copy, thread.slot)) {
    return failed(rc::NoTestInterface);
  }
  if (copy.dataProtocol != SUID_DATA_SOCK && !sui->OpenCommandSlot(&copy)) {
    return failed(rc::OpenFailed);
  }
  if (link->TcLoggerOn.load()) WriteTestCmdLog(*link, dataToSend, copy.dataProtocol, 0);
  int32_t result = ConvertCommand(dataToSend, length, command, rc::NoMemory);
  if (result == rc::Ok) {
    switch (copy.dataProtocol) {
      case SUID_DATA_BULK:
      case SUID_DATA_CTRL:
        result = SendOnInterface(*sui, seqId, copy, command, thread.slot);
        break;
      case SUID_DATA_SOCK:
        // A reply that comes after its receive gave up is awaited and
        // dropped, and so is one that came already, so that the next reply
        // read answers this command.
        if (copy.socket) sui->AwaitOwedSockReply(copy.socket.get(), copy.framing, copy.replies);
        if (copy.socket && (copy.framing == SUID_FRAME_HDR8 || copy.framing == SUID_FRAME_HDR12)) {
          copy.socket->DiscardWaiting();
        }
        result = sui->SUISendSock(copy.socket.get(), command.bytes(), copy.replies);
        break;
      default:
        result = rc::BadDataProtocol;
        break;
    }
  }
  return result == rc::Ok ? result : failed(result);
}

int32_t RecvTestCmd(char* dataReceived, int32_t* dataLength, int32_t timeOut,
                    int32_t* numberMessages, int32_t seqId, int32_t commandType) {
  LinkInstance* link = Instance();
  if (!link) return rc::NullPointer;
  ThreadCommands& thread = ThisThread();
  const std::shared_ptr<SUI> sui = link->Sui(thread.layer);
  if (!sui) return rc::NullPointer;
  if (!numberMessages) return rc::NullMessageCount;
  if (!dataReceived || !dataLength) return rc::NullReceiveBuffer;
  *dataLength = 0;
  *numberMessages = 0;
  if (!link->Started.load()) return rc::NotStarted;

  if (commandType == SUID_TYPE_RF_TRAY) {
    uint8_t tray[33] = {};
    CopyTrayReply(*link, tray);
    if (!BinaryToHexText(reinterpret_cast<char*>(tray), 16)) return rc::ConversionFailed;
    std::memcpy(dataReceived, tray, 33);
    *dataLength = 16;
    return rc::Ok;
  }

  if (!link->InterfacePresent.load() && commandType != SUID_TYPE_FLASH) {
    FinishExecTime(*link);
    return rc::NoTestInterface;
  }
  // One reading for the activity post and the start of the time-out.
  const corvel::clock::SteadyTime begun = corvel::clock::now();
  NoteActivity(*link, gRecvActivity, Notice::Activity, begun);

  // The reply's bytes land here.
  std::vector<uint8_t>& area = thread.area;
  int32_t length = 0;
  int32_t written = 0;
  int32_t result;
  CommandSlot copy;
  const auto index = static_cast<uint32_t>(seqId);
  if (commandType == SUID_TYPE_MODEM) {
    if (!sui->TakeCommandSlot(SUID_TYPE_MODEM, SUID_TYPE_MODEM_ALT, index, &copy, thread.slot)) {
      FinishExecTime(*link);
      return rc::BadModemSlot;
    }
    const auto receive = std::span<uint8_t>(area);
    if (copy.dataProtocol == SUID_DATA_SOCK) {
      result = sui->SUIRecvSock(copy.socket.get(), receive, &length, timeOut, copy.framing,
                                copy.replies, begun);
    } else if (!copy.modem) {
      FinishExecTime(*link);
      return rc::ModemHandleInvalid;
    } else {
      result = sui->SUIRecvModem(copy.modem.get(), receive, &length, timeOut, copy.replies);
      if (result == rc::Ok) *numberMessages = 1;
    }
    written = length;
  } else {
    if (!sui->TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, index, &copy, thread.slot)) {
      FinishExecTime(*link);
      return rc::NoTestInterface;
    }
    if (copy.dataProtocol != SUID_DATA_SOCK && !sui->OpenCommandSlot(&copy)) {
      FinishExecTime(*link);
      return rc::OpenFailed;
    }
    result = ReceiveTestCmdReply(*sui, copy, area.data(), kReceiveArea, &length, &written,
                                 numberMessages, timeOut, begun);
    if (result == rc::ReplyTooLarge) length = kTestReplyLimit;
  }
  FinishExecTime(*link);

  length = std::clamp<int32_t>(length, 0, static_cast<int32_t>(kReceiveArea));
  // The area is reused: what the receive did not write reads as zeros, as
  // in a fresh area.
  written = std::clamp<int32_t>(written, 0, length);
  std::fill(area.begin() + written, area.begin() + length, uint8_t{0});
  // The hex text goes straight into the caller's buffer.
  BytesToHexText(area.data(), static_cast<size_t>(length), dataReceived);
  *dataLength = length;
  if (link->TcLoggerOn.load()) WriteTestCmdLog(*link, dataReceived, copy.dataProtocol, 1);
  return result;
}

int32_t GetUSBTransport(int32_t* transportType, int32_t* seqId, int32_t deviceType,
                        int32_t deviceCount, int32_t* deviceProtocol) {
  if (!transportType || !seqId || !deviceProtocol) return rc::NullPointer;
  *transportType = SUID_DATA_NONE;
  *seqId = -1;
  *deviceProtocol = SUID_FRAME_NONE;
  LinkInstance* link = Instance();
  if (!link) return rc::NotStarted;
  if (!link->InterfacePresent.load() && deviceType != SUID_TYPE_FLASH) {
    return rc::NoTestInterface;
  }
  ThreadCommands& thread = ThisThread();
  TransportAnswer& last = thread.answer;
  // The same question to the running layer, with no table changed since in
  // any layer, has the same answer; the layer is then not even taken (its
  // address is only compared: a layer made where an earlier one lay took a
  // new generation).
  if (last.owner != nullptr && last.owner == link->RunningLayer() &&
      last.generation == SUI::LatestGeneration() && last.deviceType == deviceType &&
      last.deviceCount == deviceCount) {
    *transportType = last.transportType;
    *seqId = last.seqId;
    *deviceProtocol = last.deviceProtocol;
    return rc::Ok;
  }
  const std::shared_ptr<SUI> sui = link->Sui(thread.layer);
  if (!sui) return rc::NotStarted;
  if (!sui->HasSlotTable()) return rc::NullPointer;

  // Taken before the scan: a change that the scan may already see leaves
  // the answer unremembered.
  const uint64_t seen = SUI::LatestGeneration();
  int32_t matches = 0;
  sui->ScanSlots([&](size_t index, const SUID& slot) {
    const bool match = static_cast<uint32_t>(deviceType) == kFirstOfType ? !slot.path.Empty()
                                                                         : slot.type == deviceType;
    if (!match) return false;
    *transportType = slot.dataProtocol;
    *seqId = static_cast<int32_t>(index);
    *deviceProtocol = slot.framing;
    if (static_cast<uint32_t>(deviceType) == kFirstOfType) return true;
    ++matches;
    return deviceCount < 2 || matches >= deviceCount;
  });
  last = {sui.get(), seen, deviceType, deviceCount, *transportType, *seqId, *deviceProtocol};
  return rc::Ok;
}

}  // namespace

}  // namespace zenlo

using namespace zenlo;

extern "C" {

ZENLO_API int32_t ZenloGetUSBTransport(int32_t* TransportType, int32_t* SeqID, int32_t DeviceType,
                                       int32_t DeviceCount, int32_t* DeviceProtocol) {
  try {
    return GetUSBTransport(TransportType, SeqID, DeviceType, DeviceCount, DeviceProtocol);
  } catch (...) {
    return rc::NullPointer;
  }
}

ZENLO_API int32_t ZenloSendTestCmd(const char* DataToSend, int32_t SeqID, int32_t CommandType) {
  try {
    return SendTestCmd(DataToSend, SeqID, CommandType);
  } catch (...) {
    return rc::NoMemory;
  }
}

ZENLO_API int32_t ZenloRecvTestCmd(char* DataReceived, int32_t* DataLength, int32_t TimeOut,
                                   int32_t* NumberMessages, int32_t SeqID, int32_t CommandType) {
  try {
    return RecvTestCmd(DataReceived, DataLength, TimeOut, NumberMessages, SeqID, CommandType);
  } catch (...) {
    return rc::NoMemory;
  }
}

}  // extern "C"
