// An outside transport library scripted by the test: every entry point
// records its call and answers what the test set up. The adapter under test
// finds the entry points by name, as it finds those of the real library.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "corvel/outside/kjw.h"

namespace kjw::testing {

struct ScriptedKjw {
  // Entry points the library lacks.
  std::set<std::string> missing;
  // Non-zero results by entry point (0 when absent).
  std::map<std::string, int32_t> results;

  std::vector<uint16_t> deviceIds{7};
  intptr_t handleToGive = 0x4A11;
  // Interface-handle calls that fail still leave this handle behind.
  int32_t endpoints = 0;

  // Control reads: status bytes answered in turn (the last one repeats) and
  // the bytes a fetch delivers.
  std::deque<uint8_t> statuses{1};
  std::vector<uint8_t> fetched{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
  // A length the library claims after a fetch (nullopt: the bytes above).
  std::optional<int32_t> claimedFetchLength;

  // Plain reads: pieces answered in turn; each read also fails with the
  // result of `plainReadResults` in turn (0 when empty).
  std::deque<std::vector<uint8_t>> pieces;
  std::deque<int32_t> plainReadResults;

  const char* ipText = nullptr;       // nullptr: the text is left alone
  const char* productText = nullptr;  // nullptr: the text is left alone
  int32_t port = 11000;

  // What the adapter sent.
  std::vector<std::string> calls;
  struct Transfer {
    int32_t device;
    intptr_t handle;
    int32_t kind;
    std::vector<uint8_t> bytes;  // written bytes, or the first 8 of a read buffer
    int32_t length;
    int32_t timeoutMs;
  };
  std::vector<Transfer> writes;
  std::vector<Transfer> reads;
  int32_t lastFetchValue = -1;

  int32_t result(const std::string& entry) const {
    auto it = results.find(entry);
    return it == results.end() ? 0 : it->second;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// The library the current test scripts.
inline ScriptedKjw* g_kjw = nullptr;

extern "C" {

inline int32_t scriptedInitializeEx(int32_t a, int32_t b, int32_t c) {
  g_kjw->calls.push_back("KJWInitializeEx " + std::to_string(a) + " " + std::to_string(b) + " " +
                         std::to_string(c));
  return g_kjw->result("KJWInitializeEx");
}

inline int32_t scriptedUninitialize(void) {
  g_kjw->calls.push_back("KJWUninitialize");
  return g_kjw->result("KJWUninitialize");
}

inline int32_t scriptedRefresh(void) {
  g_kjw->calls.push_back("KJWRefreshConnections");
  return g_kjw->result("KJWRefreshConnections");
}

inline int32_t scriptedDeviceList(KjwIdList* list) {
  g_kjw->calls.push_back("KJWGetDeviceList");
  // Grown with the C allocator, as the real library does.
  const auto n = static_cast<int32_t>(g_kjw->deviceIds.size());
  if (n > list->capacity) {
    void* grown = std::realloc(list->ids, sizeof(uint16_t) * static_cast<std::size_t>(n));
    if (grown == nullptr) return 8;
    list->ids = static_cast<uint16_t*>(grown);
    list->capacity = n;
  }
  if (n > 0)
    std::memcpy(list->ids, g_kjw->deviceIds.data(), sizeof(uint16_t) * g_kjw->deviceIds.size());
  list->count = n;
  return g_kjw->result("KJWGetDeviceList");
}

inline int32_t scriptedHandle(const char* entry, int32_t device, const char* name,
                              intptr_t* handle) {
  g_kjw->calls.push_back(std::string(entry) + " " + std::to_string(device) + " " + name);
  *handle = g_kjw->handleToGive;
  return g_kjw->result(entry);
}

inline int32_t scriptedGetHandle(int32_t device, const char* name, intptr_t* handle) {
  return scriptedHandle("KJWGetInterfaceHandle", device, name, handle);
}

inline int32_t scriptedFindHandle(int32_t device, const char* name, intptr_t* handle) {
  return scriptedHandle("KJWFindInterfaceHandle", device, name, handle);
}

inline int32_t scriptedEndpoints(int32_t device, const char* name, int32_t* count) {
  g_kjw->calls.push_back("KJWGetNumberofEndpoints " + std::to_string(device) + " " + name);
  *count = g_kjw->endpoints;
  return g_kjw->result("KJWGetNumberofEndpoints");
}

inline int32_t scriptedWrite(int32_t device, intptr_t handle, int32_t kind, const uint8_t* bytes,
                             int32_t* length, int32_t timeoutMs) {
  g_kjw->calls.push_back("KJWWriteData");
  std::vector<uint8_t> sent;
  if (*length > 0) sent.assign(bytes, bytes + *length);
  g_kjw->writes.push_back({device, handle, kind, sent, *length, timeoutMs});
  return g_kjw->result("KJWWriteData");
}

inline int32_t scriptedRead(int32_t device, intptr_t handle, int32_t kind, uint8_t* buffer,
                            int32_t* length, int32_t timeoutMs) {
  g_kjw->calls.push_back("KJWReadData");
  std::vector<uint8_t> head(buffer, buffer + 8);
  g_kjw->reads.push_back({device, handle, kind, head, *length, timeoutMs});
  const bool statusRequest = head[0] == 0xC1 && head[1] == 0x00;
  const bool fetch = head[0] == 0xC1 && head[1] == 0x01;
  if (statusRequest) {
    if (int32_t r = g_kjw->result("status"); r != 0) return r;
    std::memset(buffer, 0, 8);
    buffer[1] = g_kjw->statuses.front();
    if (g_kjw->statuses.size() > 1) g_kjw->statuses.pop_front();
    *length = 8;
    return 0;
  }
  if (fetch) {
    if (int32_t r = g_kjw->result("fetch"); r != 0) return r;
    g_kjw->lastFetchValue = head[2] | (head[3] << 8);
    std::memcpy(buffer, g_kjw->fetched.data(), g_kjw->fetched.size());
    *length = g_kjw->claimedFetchLength.value_or(static_cast<int32_t>(g_kjw->fetched.size()));
    return 0;
  }
  int32_t r = 0;
  if (!g_kjw->plainReadResults.empty()) {
    r = g_kjw->plainReadResults.front();
    g_kjw->plainReadResults.pop_front();
  }
  if (r != 0) return r;
  if (g_kjw->pieces.empty()) {
    // Nothing comes: the library waits a while, as a real read would.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *length = 0;
    return 0;
  }
  auto piece = g_kjw->pieces.front();
  g_kjw->pieces.pop_front();
  std::memcpy(buffer, piece.data(), piece.size());
  *length = static_cast<int32_t>(piece.size());
  return 0;
}

inline int32_t scriptedIp(int32_t, const char** text) {
  g_kjw->calls.push_back(std::string("KJWGetBLANDeviceIPAddress ") + *text);
  if (g_kjw->ipText != nullptr) *text = g_kjw->ipText;
  return g_kjw->result("KJWGetBLANDeviceIPAddress");
}

inline int32_t scriptedPort(int32_t, const char* name, int32_t* port) {
  g_kjw->calls.push_back(std::string("KJWGetBLANDevicePortNumber ") + name + " " +
                         std::to_string(*port));
  int32_t r = g_kjw->result("KJWGetBLANDevicePortNumber");
  if (r == 0) *port = g_kjw->port;
  return r;
}

inline int32_t scriptedProduct(int32_t, const char** text) {
  g_kjw->calls.push_back("KJWGetProductStringDescriptor");
  if (g_kjw->productText != nullptr) *text = g_kjw->productText;
  return g_kjw->result("KJWGetProductStringDescriptor");
}

}  // extern "C"

class ScriptedLibrary final : public OutsideLibrary {
 public:
  void* entry(const char* name) const noexcept override {
    if (g_kjw->missing.count(name) != 0) return nullptr;
    static const std::map<std::string, void*> entries{
        {"KJWInitializeEx", asEntry<decltype(&KJWInitializeEx)>(&scriptedInitializeEx)},
        {"KJWUninitialize", asEntry<decltype(&KJWUninitialize)>(&scriptedUninitialize)},
        {"KJWRefreshConnections", asEntry<decltype(&KJWRefreshConnections)>(&scriptedRefresh)},
        {"KJWGetDeviceList", asEntry<decltype(&KJWGetDeviceList)>(&scriptedDeviceList)},
        {"KJWGetInterfaceHandle", asEntry<decltype(&KJWGetInterfaceHandle)>(&scriptedGetHandle)},
        {"KJWFindInterfaceHandle", asEntry<decltype(&KJWFindInterfaceHandle)>(&scriptedFindHandle)},
        {"KJWGetNumberofEndpoints",
         asEntry<decltype(&KJWGetNumberofEndpoints)>(&scriptedEndpoints)},
        {"KJWWriteData", asEntry<decltype(&KJWWriteData)>(&scriptedWrite)},
        {"KJWReadData", asEntry<decltype(&KJWReadData)>(&scriptedRead)},
        {"KJWGetBLANDeviceIPAddress", asEntry<decltype(&KJWGetBLANDeviceIPAddress)>(&scriptedIp)},
        {"KJWGetBLANDevicePortNumber",
         asEntry<decltype(&KJWGetBLANDevicePortNumber)>(&scriptedPort)},
        {"KJWGetProductStringDescriptor",
         asEntry<decltype(&KJWGetProductStringDescriptor)>(&scriptedProduct)},
    };
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second;
  }
};

}  // namespace kjw::testing
