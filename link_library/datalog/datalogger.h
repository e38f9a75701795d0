// The datalogger: one thread that reads the phone's MCU and DSP datalog
// interfaces into the ring buffer and writes ".bin" files from it, and the
// relay server that hands the MCU chunks to one local TCP client.
//
// Ownership and threads: the datalog state belongs to its link instance.
// The datalogger thread is the only writer of the ring, its position and
// wrap flag, the byte count of the file and the datalog files. The datalog
// handles are handed over under `handlesLock`: a reader works on its own
// copy, so a change of interfaces never closes a handle under a read, and
// the handles replaced are released with their last copy. The relay chunk
// (RelayBuffer, RelayChunkLength) is guarded by the instance's RelayLock;
// the datalogger raises `relayChunk` after it leaves one, and the stop (or
// the datalogger's own end) raises `relayStop`.
//
// The relay server listens on 127.0.0.1 only, on the port of the setting
// "RelayPort" (5200 by default; 0 lets the system choose, as tests do), and
// holds the port from the start to the stop. A start that cannot listen
// there fails with 292 (and says why on standard error): otherwise another
// program holding the port would feed the viewer. The relay has no
// authentication: any local user can read the datalog stream while it runs.
//
// Result codes: WriteDataLog 1 written, 0 failed; ExchangeRelayChunk 0 or
// the send's connection code.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "datalog/wake_signal.h"
#include "device/suid.h"

namespace zenlo {

class LinkInstance;
class SocketLink;

struct DatalogState {
  std::mutex handlesLock;
  DeviceHandlePtr McuLogHandle;
  DeviceHandlePtr DspLogHandle;
  std::shared_ptr<SocketLink> McuLogSocket;
  std::shared_ptr<SocketLink> DspLogSocket;

  // The stem and name of the last file name made, so that a rotation swaps
  // only the date and time it appended; the plain name (without a counter)
  // and the counter it last took, so that the next name of the same second
  // looks no further back; and where the local time comes from (tests put a
  // clock of their own).
  std::mutex namesLock;
  std::string stem;
  std::string lastName;
  std::string lastPlainName;
  unsigned lastCounter = 0;
  std::function<std::tm()> localTime;

  // Where each read since the last write of a continuous file ended in the
  // ring: a write that gathered several reads starts the next file after
  // the read that brought the file to its size, as a write after every read
  // would. The datalogger thread's own.
  std::vector<size_t> readEnds;

  WakeSignal relayChunk;
  WakeSignal relayStop;
  std::atomic<int32_t> relayBoundPort{0};
  std::atomic<int32_t> relayClients{0};  // clients accepted since the start
};

std::shared_ptr<DatalogState> MakeDatalogState();

// The ring of a started link with a datalog mode, taking `bytes` as a read
// would: each piece never past the ring's end, the position wrapping
// exactly at it. The datalogger's reads land here.
void PutInRing(LinkInstance& link, std::span<const uint8_t> bytes);
int32_t WriteDataLog(LinkInstance& link);
// No connection: the bytes become the latest chunk (a chunk not yet sent is
// replaced). With the connection: the latest chunk, when there is one, is
// sent on it and taken away.
int32_t ExchangeRelayChunk(LinkInstance& link, SocketLink* connection, const uint8_t* bytes,
                           int32_t count);
// Where the file names take their local time from; nullptr for the
// computer's.
void SetDatalogClock(LinkInstance& link, std::function<std::tm()> localTime);
// The port the relay server is bound to (0 while it is not).
int32_t RelayBoundPort(LinkInstance& link);
// Whether a relay client is being served.
bool RelayClientConnected(LinkInstance& link);

}  // namespace zenlo
