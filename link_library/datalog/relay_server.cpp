// The relay server: one local TCP client at a time receives the MCU datalog
// chunks as raw bytes. The server listens on the loopback address only.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "config/link_settings.h"
#include "datalog/datalogger.h"
#include "instance/link_instance.h"
#include "instance/link_parts.h"
#include "results/link_errors.h"
#include "usb_lan/tcp_connection.h"

namespace zenlo {

namespace {

using std::chrono::milliseconds;

// After a failed accept the server is made again after this pause.
constexpr milliseconds kAcceptRetryPause{2000};
// While no chunk comes, whether the client is still there is looked at this
// often.
constexpr milliseconds kClientLook{1000};

bool Stopping(LinkInstance& link, const std::stop_token& stop) {
  return stop.stop_requested() || link.DataLoggerStop.load() != 0;
}

// A pause that the stop or the datalogger's end cuts short.
void Pause(const std::stop_token& stop, milliseconds d, LinkInstance& link) {
  std::unique_lock lock(link.RelayLock);
  link.Datalog->relayChanged.wait_for(lock, stop, d,
                                      [&] { return link.DataLoggerStop.load() != 0; });
}

// A listening server on the loopback address; nullptr when it cannot be
// made (the port is taken, say).
std::shared_ptr<TcpConnection> MakeServer(LinkInstance& link, int32_t port,
                                          const std::stop_token& stop) {
  const std::string ip = link.RelayIp();
  auto server = std::make_shared<TcpConnection>(ip.c_str(), nullptr, port, 0,
                                                TcpConnection::kServer, 1, stop);
  if (server->Error() != TcpConnection::kOk) return nullptr;
  DatalogState& state = *link.Datalog;
  std::lock_guard lock(state.serverLock);
  state.server = server;
  // A stop that came while it was made finds it now.
  if (Stopping(link, stop)) server->Close();
  return server;
}

void DropServer(LinkInstance& link, std::shared_ptr<TcpConnection>& server) {
  DatalogState& state = *link.Datalog;
  {
    std::lock_guard lock(state.serverLock);
    if (state.server == server) state.server.reset();
  }
  if (server) server->Close();
  server.reset();
}

// Serves one client until a send fails or the stop: each chunk the
// datalogger leaves is sent at once; meanwhile the thread sleeps on the
// chunk's condition.
void Serve(LinkInstance& link, TcpConnection& client, const std::stop_token& stop) {
  DatalogState& state = *link.Datalog;
  link.RelayBufEvent.Set();
  for (;;) {
    bool ready = false;
    {
      std::unique_lock lock(link.RelayLock);
      ready = state.relayChanged.wait_for(lock, stop, kClientLook, [&] {
        return link.RelayChunkLength.load() > 0 || link.DataLoggerStop.load() != 0;
      });
    }
    if (Stopping(link, stop)) break;
    // With nothing to send a client that left is only seen by looking:
    // the next one waiting is served instead.
    if (!ready) {
      if (client.ClientGone()) break;
      continue;
    }
    // A client that takes nothing for the send time-out is dropped.
    if (ExchangeRelayChunk(link, &client, nullptr, 0) != 0) break;
  }
  link.RelayBufEvent.Reset();
}

void RelayServerBody(const std::stop_token& stop, LinkInstance& link) {
  DatalogState& state = *link.Datalog;
  int32_t port = link.RelayPort.load();
  auto server = MakeServer(link, port, stop);
  if (!server) {
    link.RelayRunning.store(0);
    return;
  }
  // Later servers keep the port the first one got, so that a client can
  // come back to it.
  port = server->LocalPort();
  state.relayBoundPort.store(port);
  while (!Stopping(link, stop)) {
    if (!server) {
      Pause(stop, kAcceptRetryPause, link);
      if (Stopping(link, stop)) break;
      server = MakeServer(link, port, stop);
      continue;
    }
    if (!server->ListenAccept(stop)) {
      link.RelayBufEvent.Reset();
      DropServer(link, server);
      continue;
    }
    state.relayClients.fetch_add(1);
    Serve(link, *server, stop);
    // The client is let go (a stuck one too); the next is taken on the same
    // listening socket.
    server->EndClient();
  }
  DropServer(link, server);
  state.relayBoundPort.store(0);
  link.RelayBufEvent.Reset();
  link.RelayRunning.store(0);
}

}  // namespace

int32_t ExchangeRelayChunk(LinkInstance& link, SocketLink* connection, const uint8_t* bytes,
                           int32_t count) {
  DatalogState& state = *link.Datalog;
  if (!connection) {
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(0, count)),
                                      link.RelayBuffer.size());
    {
      std::lock_guard lock(link.RelayLock);
      if (n > 0 && bytes) std::memcpy(link.RelayBuffer.data(), bytes, n);
      link.RelayChunkLength.store(bytes ? static_cast<int32_t>(n) : 0);
    }
    state.relayChanged.notify_all();
    return 0;
  }
  std::array<uint8_t, 4096> chunk;
  size_t n = 0;
  {
    std::lock_guard lock(link.RelayLock);
    n = std::min(static_cast<size_t>(std::max(0, link.RelayChunkLength.load())), chunk.size());
    std::memcpy(chunk.data(), link.RelayBuffer.data(), n);
    link.RelayChunkLength.store(0);
  }
  // Sent outside the lock: the datalogger never waits on a slow client.
  if (n == 0) return 0;
  return connection->Send(std::span<const uint8_t>(chunk.data(), n));
}

int32_t RelayBoundPort(LinkInstance& link) { return link.Datalog->relayBoundPort.load(); }

bool RelayClientConnected(LinkInstance& link) { return link.RelayBufEvent.IsSet(); }

int32_t StartRelayServerThread(LinkInstance& link) {
  link.RelayPort.store(RelayPortSetting());
  link.RelayRunning.store(1);
  try {
    link.RelayThread =
        std::jthread([&link](const std::stop_token& stop) { RelayServerBody(stop, link); });
  } catch (...) {
    link.RelayRunning.store(0);
    return rc::RelayThreadFailed;
  }
  return rc::Ok;
}

void ReleaseRelayServer(LinkInstance& link) {
  DatalogState& state = *link.Datalog;
  {
    std::lock_guard lock(link.RelayLock);
  }
  state.relayChanged.notify_all();
  std::shared_ptr<TcpConnection> server;
  {
    std::lock_guard lock(state.serverLock);
    server = state.server;
  }
  if (server) server->Close();
}

}  // namespace zenlo
