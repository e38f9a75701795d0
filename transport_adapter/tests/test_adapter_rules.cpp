// The adapter's rules against a scripted outside library: start and stop,
// interface acquisition, the conversions of writes and reads, the modem
// set-up, the queries, and the result code of every failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "adapter/adapter.h"
#include "corvel/messages/messages.h"
#include "scripted_kjw.h"

namespace kjw {
namespace {

using testing::g_kjw;
using testing::ScriptedKjw;
using testing::ScriptedLibrary;

// Each character of the view becomes one byte, with no terminator added. The tests use it to
// script library pieces and fetch replies as text, and bytesOf("AT") is {0x41, 0x54}.
std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Each test owns a script that g_kjw points at, a ScriptedLibrary that the loader hands out, and
// switches that the loader and modem-port lambdas read through `this` when they are called.
// Flipping `loadable` or `purgeOk` after the adapter exists therefore changes what it sees on its
// next call.
class AdapterRules : public ::testing::Test {
 protected:
  // Every scripted entry point dereferences g_kjw, so it has to point at a live script before the
  // adapter makes any call. Clearing it on teardown keeps later tests away from this fixture's
  // script.
  AdapterRules() { g_kjw = &kjw; }
  ~AdapterRules() override { g_kjw = nullptr; }

  // The lambda checks `loadable` each time it is called. AFailedLoadSilencesEveryExport relies on
  // this: after a good start, a later initialize can fail to load.
  LibraryLoader loader() {
    return [this]() -> const OutsideLibrary* { return loadable ? &library : nullptr; };
  }
  // The adapter calls these three callbacks with the interface handle, and each one answers with
  // its switch. ModemSetupSteps expects a false from purge, time-outs or clear to give -75, -74 or
  // -73.
  ModemPort modemPort() {
    return {[this](intptr_t) { return purgeOk; }, [this](intptr_t) { return timeoutsOk; },
            [this](intptr_t) { return clearOk; }};
  }

  // An adapter started in `mode` with its interface found.
  void startAndAcquire(int32_t mode = 1) {
    // An ASSERT in a void helper returns only from the helper. The calling test carries on after a
    // failed start, but the fatal failure is still recorded.
    ASSERT_EQ(adapter.initialize(mode), 1);
    ASSERT_EQ(adapter.getInterfaceHandle(), 1);
    // Only the call log is cleared, so the test sees just its own step's calls. Recorded writes
    // and reads stay.
    kjw.calls.clear();
  }

  // The buffer starts with `existing` so a test can see that the adapter appends its hex text
  // after what is already there rather than overwriting it. For example, "PRE" plus a reply of 01
  // 00 AB gives "PRE0100AB". Failed reads are expected to come back as "", because the adapter
  // ends the text at its first character.
  std::string read(int32_t type, int32_t* result, std::size_t capacity = 30000,
                   std::string existing = "", int32_t seconds = 2) {
    std::string buffer(capacity, '\0');
    // copy() writes no terminator. The zero-filled buffer still ends the prefix, provided it is
    // shorter than `capacity`.
    existing.copy(buffer.data(), existing.size());
    *result = adapter.readData(buffer.data(), static_cast<int32_t>(capacity), seconds, type);
    // Converting through c_str() stops at the first NUL, so only the text part comes back and the
    // zero padding is dropped.
    return buffer.c_str();
  }

  // Members are built in declaration order, so the adapter is built after everything its loader
  // and modem port read, and it is destroyed before them.
  ScriptedKjw kjw;
  ScriptedLibrary library;
  bool loadable = true;
  bool purgeOk = true, timeoutsOk = true, clearOk = true;
  // LoadingRegistersTheSeventeenNamesAndAnEmptyList expects construction alone to register the
  // names and call nothing in the library.
  Adapter adapter{loader(), modemPort()};
};

// --- Load time ---------------------------------------------------------------

TEST_F(AdapterRules, LoadingRegistersTheSeventeenNamesAndAnEmptyList) {
  std::set<uint32_t> ids;
  for (std::size_t i = 0; i < kLoadTimeMessages.size(); ++i) {
    uint32_t id = adapter.state().messageIds[i];
    EXPECT_EQ(corvel::messages::messageName(id), std::string(kLoadTimeMessages[i]));
    ids.insert(id);
  }
  // Seventeen distinct ids mean that no two load-time names share a message id.
  EXPECT_EQ(ids.size(), 17u);
  // This pins entry 15 to this exact text, character for character.
  EXPECT_EQ(kLoadTimeMessages[15], "WM_KJW_FOUND NEW HARWARE WINDOW_CREATED");
  // An empty list has a count of 0 and null ids. The first KJWGetDeviceList therefore grows it
  // with realloc starting from null.
  EXPECT_EQ(adapter.state().deviceIdList.count, 0);
  EXPECT_EQ(adapter.state().deviceIdList.ids, nullptr);
  EXPECT_TRUE(kjw.calls.empty());
}

// Three ids exceed the empty list's capacity, so scriptedDeviceList reallocates the ids with the C
// allocator. The count of 3 shows that the grown list reached the adapter, and that list is
// released when `another` is destroyed.
TEST_F(AdapterRules, UnloadingReleasesTheListTheLibraryGrew) {
  // Under the leak checker, a list left behind fails the run.
  kjw.deviceIds = {3, 4, 5};
  Adapter another{loader(), modemPort()};
  ASSERT_EQ(another.initialize(1), 1);
  ASSERT_EQ(another.getInterfaceHandle(), 1);
  EXPECT_EQ(another.state().deviceIdList.count, 3);
}

// --- Start and stop ----------------------------------------------------------

TEST_F(AdapterRules, InitializeResultsAndStartArguments) {
  // `interfaceMode` is the mode expected afterwards. A null `call` means the start entry must not
  // be reached at all.
  struct Case {
    const char* what;
    int32_t mode;
    bool loadable;
    bool entryMissing;
    int32_t libraryResult;
    int32_t expected;
    const char* call;  // nullptr: KJWInitializeEx is not called
    int32_t interfaceMode;
  };
  // Modes 1, 2 and 3 start the library with (1 0 1), (1 0 0) and (9 0 1). Mode 3 keeps interface
  // mode 1. A positive library result is returned negated (5 gives -5), and a negative one is
  // returned as it is (-1 stays -1). INT32_MIN comes back unchanged, so it is never negated.
  const Case cases[] = {
      {"test-command mode", 1, true, false, 0, 1, "KJWInitializeEx 1 0 1", 1},
      {"modem mode", 2, true, false, 0, 1, "KJWInitializeEx 1 0 0", 2},
      {"network mode", 3, true, false, 0, 1, "KJWInitializeEx 9 0 1", 1},
      {"other mode", 4, true, false, 0, -1, nullptr, 0},
      {"library not loadable", 1, false, false, 0, -99, nullptr, 0},
      {"start entry missing", 1, true, true, 0, -98, nullptr, 0},
      {"library fails", 1, true, false, 5, -5, "KJWInitializeEx 1 0 1", 0},
      {"library fails with -1", 1, true, false, -1, -1, "KJWInitializeEx 1 0 1", 0},
      {"library fails with the lowest code", 1, true, false, INT32_MIN, INT32_MIN,
       "KJWInitializeEx 1 0 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKjw fresh;
    g_kjw = &fresh;
    // `loadable` is a fixture member read by the loader lambda. Setting it here affects the local
    // adapter `a`, which is built from loader() two lines below.
    loadable = c.loadable;
    if (c.entryMissing) fresh.missing.insert("KJWInitializeEx");
    fresh.results["KJWInitializeEx"] = c.libraryResult;
    Adapter a{loader(), modemPort()};
    EXPECT_EQ(a.initialize(c.mode), c.expected);
    if (c.call != nullptr) {
      EXPECT_EQ(fresh.calls, std::vector<std::string>{c.call});
    } else {
      EXPECT_TRUE(fresh.calls.empty());
    }
    // The started flag is set only when initialize returns 1. A failed library start leaves it at
    // 0.
    EXPECT_EQ(a.state().initialisedFlag, c.expected == 1 ? 1 : 0);
    EXPECT_EQ(a.state().interfaceMode, c.interfaceMode);
    // The library stays loaded even when the start fails or is never tried. The pointer follows
    // only whether loading worked.
    EXPECT_EQ(a.state().kjwLibrary != nullptr, c.loadable);
  }
  // The fixture's own script is restored, because `fresh` dies with the loop body.
  g_kjw = &kjw;
}

// Mode 4 is turned down before anything changes: the flag and the mode from the earlier mode-2
// start stay as they were.
TEST_F(AdapterRules, OtherModeLeavesAnEarlierStartAsItWas) {
  ASSERT_EQ(adapter.initialize(2), 1);
  EXPECT_EQ(adapter.initialize(4), -1);
  EXPECT_EQ(adapter.state().initialisedFlag, 1);
  EXPECT_EQ(adapter.state().interfaceMode, 2);
}

// A failed reload after a good start makes every export answer -99 without calling the library.
// The call log was cleared by startAndAcquire, so an empty log shows that nothing at all was
// called afterwards.
TEST_F(AdapterRules, AFailedLoadSilencesEveryExport) {
  startAndAcquire();
  loadable = false;
  EXPECT_EQ(adapter.initialize(1), -99);
  char text[50] = {};
  char port[50] = {};
  int32_t r = 0;
  read(1, &r);
  EXPECT_EQ(r, -99);
  EXPECT_EQ(adapter.writeData("00", 1), -99);
  EXPECT_EQ(adapter.setupModem(), -99);
  EXPECT_EQ(adapter.getIPandPort(text, port), -99);
  EXPECT_EQ(adapter.getDeviceDescriptor(text), -99);
  EXPECT_EQ(adapter.getInterfaceHandle(), -99);
  EXPECT_EQ(adapter.shutdown(), -99);
  EXPECT_TRUE(kjw.calls.empty());
}

// Shutdown codes are checked in turn: never loaded gives -99, a missing entry gives -97, and a
// library result of 3 gives -3 while the started flag stays 1. Only a successful stop returns 1
// and clears the flag.
TEST_F(AdapterRules, ShutdownResults) {
  EXPECT_EQ(adapter.shutdown(), -99);  // never loaded

  startAndAcquire();
  kjw.missing.insert("KJWUninitialize");
  EXPECT_EQ(adapter.shutdown(), -97);
  kjw.missing.clear();
  kjw.results["KJWUninitialize"] = 3;
  EXPECT_EQ(adapter.shutdown(), -3);
  EXPECT_EQ(adapter.state().initialisedFlag, 1);
  kjw.results["KJWUninitialize"] = 0;
  EXPECT_EQ(adapter.shutdown(), 1);
  EXPECT_EQ(adapter.state().initialisedFlag, 0);
  // The library stays loaded and the interface is remembered.
  EXPECT_NE(adapter.state().kjwLibrary, nullptr);
  EXPECT_EQ(adapter.state().interfaceHandle, kjw.handleToGive);
  // The write still answers -99, so here -99 follows the started flag, not whether the library is
  // loaded.
  EXPECT_EQ(adapter.writeData("00", 1), -99);
}

// --- Acquisition -------------------------------------------------------------

TEST_F(AdapterRules, FullAcquisitionSteps) {
  ASSERT_EQ(adapter.initialize(1), 1);
  // The first id of the list, 9, is used, and 4 is ignored.
  kjw.deviceIds = {9, 4};
  kjw.endpoints = 2;
  kjw.calls.clear();
  EXPECT_EQ(adapter.getInterfaceHandle(), 1);
  // A full acquisition refreshes, lists devices, gets the handle of the mode's interface name and
  // counts that interface's endpoints, in that order.
  EXPECT_EQ(kjw.calls,
            (std::vector<std::string>{"KJWRefreshConnections", "KJWGetDeviceList",
                                      "KJWGetInterfaceHandle 9 Quorvane Test Command",
                                      "KJWGetNumberofEndpoints 9 Quorvane Test Command"}));
  EXPECT_EQ(adapter.state().currentDevice, 9);
  EXPECT_EQ(adapter.state().interfaceHandle, kjw.handleToGive);
  EXPECT_EQ(adapter.state().endpointCount, 2);
}

// In mode 2 the write acquires on its own, without getInterfaceHandle. It uses the find entry with
// the communication-interface name and asks for no endpoint count.
TEST_F(AdapterRules, ModemModeFindsTheCommunicationInterfaceWithoutEndpoints) {
  ASSERT_EQ(adapter.initialize(2), 1);
  kjw.calls.clear();
  EXPECT_EQ(adapter.writeData("4154", 2), 0);
  EXPECT_EQ(kjw.calls,
            (std::vector<std::string>{"KJWRefreshConnections", "KJWGetDeviceList",
                                      "KJWFindInterfaceHandle 7 Quorvane Communication Interface",
                                      "KJWWriteData"}));
}

TEST_F(AdapterRules, FullAcquisitionFailures) {
  struct Case {
    const char* what;
    const char* missing;
    const char* failing;
    int32_t libraryResult;
    std::vector<uint16_t> ids;
    int32_t expected;
  };
  // A missing entry gives a fixed code: -96 for refresh, -95 for the list, and -94 for either the
  // handle or the endpoint count. A positive library result is negated, an empty device list gives
  // -1, and a negative code is returned as it is (-2 gives -2).
  const Case cases[] = {
      {"refresh missing", "KJWRefreshConnections", nullptr, 0, {7}, -96},
      {"refresh fails", nullptr, "KJWRefreshConnections", 4, {7}, -4},
      {"device list missing", "KJWGetDeviceList", nullptr, 0, {7}, -95},
      {"device list fails", nullptr, "KJWGetDeviceList", 6, {7}, -6},
      {"device list empty", nullptr, nullptr, 0, {}, -1},
      {"handle entry missing", "KJWGetInterfaceHandle", nullptr, 0, {7}, -94},
      {"handle entry fails", nullptr, "KJWGetInterfaceHandle", 2, {7}, -2},
      {"endpoint entry missing", "KJWGetNumberofEndpoints", nullptr, 0, {7}, -94},
      {"endpoint entry fails", nullptr, "KJWGetNumberofEndpoints", 9, {7}, -9},
      {"negative code", nullptr, "KJWGetInterfaceHandle", -2, {7}, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKjw fresh;
    g_kjw = &fresh;
    if (c.missing != nullptr) fresh.missing.insert(c.missing);
    if (c.failing != nullptr) fresh.results[c.failing] = c.libraryResult;
    fresh.deviceIds = c.ids;
    Adapter a{loader(), modemPort()};
    ASSERT_EQ(a.initialize(1), 1);
    EXPECT_EQ(a.getInterfaceHandle(), c.expected);
  }
  g_kjw = &kjw;
}

// Once a handle is held, each data export re-acquires with the find entry and an endpoint count,
// without refreshing or listing.
TEST_F(AdapterRules, ReacquisitionBeforeEveryDataExport) {
  startAndAcquire();
  ASSERT_EQ(adapter.writeData("00", 1), 0);
  EXPECT_EQ(kjw.calls, (std::vector<std::string>{"KJWFindInterfaceHandle 7 Quorvane Test Command",
                                                 "KJWGetNumberofEndpoints 7 Quorvane Test Command",
                                                 "KJWWriteData"}));

  // A failed re-acquisition forgets the handle; the next export starts from
  // the device list again.
  kjw.results["KJWFindInterfaceHandle"] = 5;
  // A failed find gives -89 and zeroes the handle. That is why the next write's full acquisition
  // shows one refresh call.
  EXPECT_EQ(adapter.writeData("00", 1), -89);
  EXPECT_EQ(adapter.state().interfaceHandle, 0);
  kjw.results.clear();
  kjw.calls.clear();
  EXPECT_EQ(adapter.writeData("00", 1), 0);
  EXPECT_EQ(kjw.count("KJWRefreshConnections"), 1u);
}

// The acquisition codes of each data export, A1 A2 B1 B2 in turn.
TEST_F(AdapterRules, AcquisitionCodesOfEachExport) {
  // `codes` holds the four acquisition results of one export. The write, the address and the
  // descriptor all expect kTransferCodes.
  struct Export {
    const char* name;
    std::function<int32_t(Adapter&)> call;
    AcquisitionCodes codes;
  };
  char text[50] = {};
  char port[50] = {};
  // `out` is captured by reference by the read lambdas, so it has to outlive the table.
  std::string out(30000, '\0');
  const Export exports[] = {
      {"write", [](Adapter& a) { return a.writeData("00", 1); }, kTransferCodes},
      {"control read", [&](Adapter& a) { return a.readData(out.data(), 30000, 1, 1); },
       kControlReadCodes},
      {"plain read", [&](Adapter& a) { return a.readData(out.data(), 30000, 1, 2); },
       kPlainReadCodes},
      {"modem set-up", [](Adapter& a) { return a.setupModem(); }, kModemCodes},
      {"address", [&](Adapter& a) { return a.getIPandPort(text, port); }, kTransferCodes},
      {"descriptor", [&](Adapter& a) { return a.getDeviceDescriptor(text); }, kTransferCodes},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.name);
    // Each run builds its own script and adapter, acquires first if asked, and only then applies
    // the setup. The scripted failure therefore hits only the acquisition that the export itself
    // performs.
    auto run = [&](auto setup, bool acquireFirst) {
      ScriptedKjw fresh;
      g_kjw = &fresh;
      Adapter a{loader(), modemPort()};
      EXPECT_EQ(a.initialize(1), 1);
      if (acquireFirst) {
        EXPECT_EQ(a.getInterfaceHandle(), 1);
      }
      setup(fresh);
      return e.call(a);
    };
    // Full acquisition that leaves no handle, or fails with one.
    EXPECT_EQ(run([](ScriptedKjw& k) { k.handleToGive = 0; }, false), e.codes.a1);
    // A failing endpoint count comes after a handle was given, so it checks the case where a
    // handle is left behind.
    EXPECT_EQ(run([](ScriptedKjw& k) { k.results["KJWGetNumberofEndpoints"] = 3; }, false),
              e.codes.a2);
    // Re-acquisition that fails (the handle is dropped), or cannot be tried.
    EXPECT_EQ(run([](ScriptedKjw& k) { k.results["KJWFindInterfaceHandle"] = 3; }, true),
              e.codes.b1);
    EXPECT_EQ(run([](ScriptedKjw& k) { k.missing.insert("KJWFindInterfaceHandle"); }, true),
              e.codes.b2);
    // Not started.
    ScriptedKjw fresh;
    g_kjw = &fresh;
    Adapter a{loader(), modemPort()};
    // An adapter that was never started gives -99 from every export, before any acquisition.
    EXPECT_EQ(e.call(a), -99);
  }
  g_kjw = &kjw;
}

// --- Write -------------------------------------------------------------------

TEST_F(AdapterRules, WriteConversions) {
  struct Case {
    const char* what;
    int32_t endpoints;
    const char* hex;
    int32_t count;
    int32_t expected;
    std::vector<uint8_t> sent;
    int32_t kind;
    int32_t atFlag;
  };
  // The frame is 40 hex characters, which is 20 bytes.
  const std::string frame20 =
      "410200000800"
      "0C00"
      "0000"
      "0020"
      "0004"
      "0000"
      "00320001";
  // `count` is in bytes, and each byte is two hex characters. Without endpoints the whole frame
  // goes out as kind 4. With endpoints the first 8 bytes are left out and kind 2 is used, so 20
  // bytes leave 12. A non-hex character is read as a zero digit: "4a5Gzz" gives 4A, 50, 00. A
  // count of 65538 acts as 2. A count of 3 over "4154" needs 6 characters and gets -72.
  const Case cases[] = {
      {"whole frame to a control interface", 0, "41020000", 4, 0, {0x41, 0x02, 0x00, 0x00}, 4, 0},
      {"AT command", 0, "41540D", 3, 0, {'A', 'T', '\r'}, 4, 1},
      {"lower case and stray characters", 0, "4a5Gzz", 3, 0, {0x4A, 0x50, 0x00}, 4, 0},
      {"header left out with endpoints",
       2,
       frame20.c_str(),
       20,
       0,
       {0x00, 0x00, 0x00, 0x20, 0x00, 0x04, 0x00, 0x00, 0x00, 0x32, 0x00, 0x01},
       2,
       0},
      {"only the header with endpoints", 2, "4102000008000800", 8, 0, {}, 2, 0},
      {"count taken modulo 65536", 0, "4154", 65536 + 2, 0, {'A', 'T'}, 4, 1},
      {"shorter than the header", 2, "41020000", 4, -72, {}, 0, 0},
      {"count beyond the text", 0, "4154", 3, -72, {}, 0, 0},
      {"more than the transfer buffer", 0, "", 5121, -72, {}, 0, 0},
      {"no text", 0, nullptr, 2, -72, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKjw fresh;
    g_kjw = &fresh;
    fresh.endpoints = c.endpoints;
    Adapter a{loader(), modemPort()};
    ASSERT_EQ(a.initialize(1), 1);
    std::string big;
    const char* hex = c.hex;
    // The 5121 case is built here as 10242 zeros, so only the count is too large, not the text's
    // length.
    if (hex != nullptr && c.count == 5121) {
      big.assign(2 * 5121, '0');
      hex = big.c_str();
    }
    EXPECT_EQ(a.writeData(hex, c.count), c.expected);
    if (c.expected == 0) {
      ASSERT_EQ(fresh.writes.size(), 1u);
      const auto& w = fresh.writes[0];
      EXPECT_EQ(w.bytes, c.sent);
      EXPECT_EQ(w.length, static_cast<int32_t>(c.sent.size()));
      EXPECT_EQ(w.kind, c.kind);
      // Every write goes out with an 8000 ms time-out to device 7, the default list's only id.
      EXPECT_EQ(w.timeoutMs, 8000);
      EXPECT_EQ(w.device, 7);
      EXPECT_EQ(w.handle, fresh.handleToGive);
      EXPECT_EQ(a.state().atCommandFlag, c.atFlag);
    } else {
      EXPECT_TRUE(fresh.writes.empty());
    }
  }
  g_kjw = &kjw;
}

// An empty write still reaches the library, with length 0, and keeps the flag at 1. A later
// non-empty write that does not begin with "AT" clears it.
TEST_F(AdapterRules, EmptyWriteKeepsTheCommandFlag) {
  startAndAcquire();
  ASSERT_EQ(adapter.writeData("4154", 2), 0);
  EXPECT_EQ(adapter.writeData("", 0), 0);
  EXPECT_EQ(adapter.state().atCommandFlag, 1);
  EXPECT_EQ(kjw.writes.back().length, 0);
  EXPECT_EQ(adapter.writeData("4142", 2), 0);
  EXPECT_EQ(adapter.state().atCommandFlag, 0);
}

// A positive result is negated (31 gives -31), a negative one is kept (-7), and a missing write
// entry gives -93.
TEST_F(AdapterRules, WriteFailures) {
  startAndAcquire();
  kjw.results["KJWWriteData"] = 31;
  EXPECT_EQ(adapter.writeData("00", 1), -31);
  kjw.results["KJWWriteData"] = -7;
  EXPECT_EQ(adapter.writeData("00", 1), -7);
  kjw.missing.insert("KJWWriteData");
  EXPECT_EQ(adapter.writeData("00", 1), -93);
}

// --- Read --------------------------------------------------------------------

TEST_F(AdapterRules, OtherReadTypeTouchesNothing) {
  // The adapter was never started, yet type 3 answers -999 and leaves "KEEP" untouched. The read
  // type is therefore checked before anything else.
  std::string buffer = "KEEP";
  buffer.resize(100, '\0');
  EXPECT_EQ(adapter.readData(buffer.data(), 100, 1, 3), -999);
  EXPECT_STREQ(buffer.c_str(), "KEEP");
  EXPECT_TRUE(kjw.calls.empty());
}

// Status requests are repeated while the status byte is 0. Here 0, 0, 3 means three requests, then
// a fetch carrying 3 in bytes 2 and 3, making four reads in all. The fetched bytes 01 00 AB are
// appended after "PRE" as upper-case hex. A time-out of 2 seconds becomes 2000 ms.
TEST_F(AdapterRules, ControlReadAsksUntilAReplyWaitsThenFetches) {
  startAndAcquire();
  kjw.statuses = {0, 0, 3};
  kjw.fetched = {0x01, 0x00, 0xAB};
  int32_t r = 0;
  EXPECT_EQ(read(1, &r, 30000, "PRE"),
            "PRE01"
            "00AB");
  EXPECT_EQ(r, 0);
  ASSERT_EQ(kjw.reads.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kjw.reads[i].bytes,
              (std::vector<uint8_t>{0xC1, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00}));
    EXPECT_EQ(kjw.reads[i].length, 16);
    EXPECT_EQ(kjw.reads[i].kind, 4);
    EXPECT_EQ(kjw.reads[i].timeoutMs, 2000);
  }
  EXPECT_EQ(kjw.reads[3].bytes,
            (std::vector<uint8_t>{0xC1, 0x01, 0x03, 0x00, 0x08, 0x00, 0x00, 0x10}));
  EXPECT_EQ(kjw.reads[3].length, 4104);
}

// The single scripted status 0 repeats. The adapter stops after 10000 requests, fetches anyway
// with the value 0 and returns 0, which makes 10001 reads.
TEST_F(AdapterRules, ControlReadGivesUpAskingAfterTenThousandRequests) {
  startAndAcquire();
  kjw.statuses = {0};
  int32_t r = 0;
  read(1, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(kjw.reads.size(), 10001u);
  EXPECT_EQ(kjw.lastFetchValue, 0);
}

TEST_F(AdapterRules, ControlReadFailures) {
  struct Case {
    const char* what;
    std::function<void(ScriptedKjw&)> setup;
    std::size_t capacity;
    int32_t expected;
  };
  // A status or fetch result is negated, and a missing read entry gives -92. A capacity of 21
  // cannot hold "OLD", the default nine bytes as 18 hex characters and a terminator, which need
  // 22, so it gets -72.
  const Case cases[] = {
      {"status request fails", [](ScriptedKjw& k) { k.results["status"] = 12; }, 30000, -12},
      {"fetch fails", [](ScriptedKjw& k) { k.results["fetch"] = 13; }, 30000, -13},
      {"read entry missing", [](ScriptedKjw& k) { k.missing.insert("KJWReadData"); }, 30000, -92},
      {"reply does not fit", [](ScriptedKjw&) {}, 3 + 18, -72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKjw fresh;
    g_kjw = &fresh;
    Adapter a{loader(), modemPort()};
    ASSERT_EQ(a.initialize(1), 1);
    c.setup(fresh);
    std::string buffer(c.capacity, '\0');
    std::string("OLD").copy(buffer.data(), 3);
    EXPECT_EQ(a.readData(buffer.data(), static_cast<int32_t>(c.capacity), 1, 1), c.expected);
    // The -92 case is skipped, so this check says nothing about a missing entry.
    if (c.expected != -92) {
      EXPECT_EQ(buffer[0], '\0');  // a failed read leaves the text empty
    }
  }
  g_kjw = &kjw;
}

TEST_F(AdapterRules, ReadLengthsAreHeldToTheBuffers) {
  startAndAcquire();
  // A library that claims more than the fetch cell holds delivers the cell.
  kjw.fetched.assign(4106, 0x11);
  // A claim of 100000 delivers the 4104-byte cell, which is 8208 hex characters. A negative claim
  // appends nothing and still returns 0.
  kjw.claimedFetchLength = 100000;
  int32_t r = 0;
  EXPECT_EQ(read(1, &r).size(), 2u * 4104);
  EXPECT_EQ(r, 0);
  kjw.claimedFetchLength = -5;
  EXPECT_EQ(read(1, &r), "");
  EXPECT_EQ(r, 0);
  // The text ends exactly at the capacity given, terminator included.
  kjw.claimedFetchLength.reset();
  kjw.fetched = {0x01, 0x02};
  // "0102" is 4 characters plus the terminator, which fits 5 exactly. A capacity of 4 gives -72
  // and an empty text.
  EXPECT_EQ(read(1, &r, 5), "0102");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(read(1, &r, 4), "");
  EXPECT_EQ(r, -72);
  std::string unterminated(8, 'X');
  // A buffer with no terminator within its capacity, or a null buffer, is refused with -72.
  EXPECT_EQ(adapter.readData(unterminated.data(), 8, 1, 1), -72);
  EXPECT_EQ(adapter.readData(nullptr, 100, 1, 1), -72);
}

TEST_F(AdapterRules, PlainReadKinds) {
  for (int32_t endpoints : {0, 2}) {
    SCOPED_TRACE(endpoints);
    ScriptedKjw fresh;
    g_kjw = &fresh;
    fresh.endpoints = endpoints;
    fresh.pieces = {{0x00, 0x01, 0x80}, {0x55}};
    Adapter a{loader(), modemPort()};
    ASSERT_EQ(a.initialize(1), 1);
    // The read's path is chosen by the endpoints already known.
    ASSERT_EQ(a.getInterfaceHandle(), 1);
    std::string buffer(100, '\0');
    // Type 1 with endpoints and type 2 read once, whatever the reply.
    EXPECT_EQ(a.readData(buffer.data(), 100, 1, endpoints > 0 ? 1 : 2), 0);
    EXPECT_STREQ(buffer.c_str(), "000180");
    ASSERT_EQ(fresh.reads.size(), 1u);
    EXPECT_EQ(fresh.reads[0].kind, endpoints > 0 ? 2 : 4);
    EXPECT_EQ(fresh.reads[0].length, 4096);
  }
  g_kjw = &kjw;
}

TEST_F(AdapterRules, AfterAnATCommandReadsGatherUntilOK) {
  startAndAcquire();
  ASSERT_EQ(adapter.writeData("41540D", 3), 0);
  // "4F4B" across the pair boundary of 34 F4 B0 is no "OK".
  kjw.pieces = {
      bytesOf("AT\r"), {0x34, 0xF4, 0xB0}, bytesOf("\r\nO"), bytesOf("K\r\n"), bytesOf("extra")};
  int32_t r = 0;
  // Gathering stops after the piece that completes "OK", which makes four reads. "extra" stays for
  // a later read.
  EXPECT_EQ(read(2, &r),
            "41540D"
            "34F4B0"
            "0D0A4F"
            "4B0D0A");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(kjw.reads.size(), 4u);
  for (const auto& rd : kjw.reads) EXPECT_EQ(rd.kind, 4);

  // A control read (type 1) does not gather.
  kjw.calls.clear();
  kjw.fetched = bytesOf("AT");
  // The control read takes a status and a fetch, two reads, even though the AT flag is still set.
  EXPECT_EQ(read(1, &r), "4154");
  EXPECT_EQ(kjw.count("KJWReadData"), 2u);
}

TEST_F(AdapterRules, GatheringEndsAtAFailureOrTheTimeOut) {
  startAndAcquire();
  ASSERT_EQ(adapter.writeData("4154", 2), 0);
  kjw.pieces = {bytesOf("AT"), bytesOf("\r\n")};
  kjw.plainReadResults = {0, 0, 21};
  int32_t r = 0;
  // The third read fails with 21. What was gathered is discarded, "OLD" included, and the result
  // is -21.
  EXPECT_EQ(read(2, &r, 30000, "OLD"), "");
  EXPECT_EQ(r, -21);

  // A phone that answers "ERROR" and then nothing: what came is returned
  // once the time-out has passed, for the caller to judge.
  kjw.pieces = {bytesOf("AT\r\r\nERROR\r\n")};
  kjw.plainReadResults.clear();
  // One piece comes, then empty reads of 20 ms each until the one-second time-out. That makes more
  // than two reads, and the text is returned with result 0.
  EXPECT_EQ(read(2, &r, 30000, "", 1), "41540D0D0A4552524F520D0A");
  EXPECT_EQ(r, 0);
  EXPECT_GT(kjw.count("KJWReadData"), 2u);

  // A buffer that fills up before the "OK" ends the read.
  kjw.pieces = {bytesOf("AT\r"), bytesOf("\r\nOK")};
  // "AT\r" and "\r\nOK" need 14 hex characters plus a terminator, which does not fit 8, so the
  // read gets -72.
  EXPECT_EQ(read(2, &r, 8), "");
  EXPECT_EQ(r, -72);
}

// The next write waits for the reply a read gave up on as long as that read
// waited (never more than five seconds), and drops that one reply only: one
// plain read's worth, or an AT command's answer up to its "OK".
TEST_F(AdapterRules, WriteWaitsForTheOneReplyAReadGaveUpOn) {
  startAndAcquire();
  struct Case {
    const char* name;
    const char* sent;
    int32_t seconds;  // the time-out of the read that gave up
    std::vector<std::vector<uint8_t>> late;
    std::size_t left;  // pieces left for the next read
  } cases[] = {
      {"a reply", "410200000800090000000000000000", 2, {bytesOf("late"), bytesOf("own")}, 1},
      {"a long time-out", "410200000800090000000000000000", 30, {bytesOf("late")}, 0},
      {"an AT answer in pieces",
       "41540D",
       2,
       {bytesOf("AT\r"), bytesOf("\r\nO"), bytesOf("K\r\n"), bytesOf("own")},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte count is half the hex length: 30 characters give 15 bytes, and "41540D" gives 3.
    const auto count = static_cast<int32_t>(std::strlen(c.sent) / 2);
    ASSERT_EQ(adapter.writeData(c.sent, count), 0);
    // The read that follows fails with 121, so it gives up with its reply still owed.
    kjw.plainReadResults = {121};
    int32_t r = 0;
    read(2, &r, 30000, "", c.seconds);
    ASSERT_EQ(r, -121);

    kjw.pieces.assign(c.late.begin(), c.late.end());
    kjw.reads.clear();
    ASSERT_EQ(adapter.writeData(c.sent, count), 0);
    EXPECT_EQ(kjw.pieces.size(), c.left);
    ASSERT_FALSE(kjw.reads.empty());
    const int32_t waited = kjw.reads.front().timeoutMs;
    // The time-out is capped at 5 seconds, so 30 seconds becomes 5000 ms. The first drain read may
    // carry up to 500 ms less, which is what remains of that wait.
    EXPECT_LE(waited, std::min(c.seconds, 5) * 1000);
    EXPECT_GT(waited, std::min(c.seconds, 5) * 1000 - 500);
    kjw.pieces.clear();
  }
}

// What comes after a read gave up is taken and dropped before the next
// write, up to a bound, so that it is not read as the next write's answer.
TEST_F(AdapterRules, WriteAfterAReadThatGaveUpDropsWhatCameLate) {
  // With endpoints, the drain reads are expected to use kind 2, the same path as the plain reads.
  kjw.endpoints = 2;
  startAndAcquire();
  const char* frame = "410200000800090000000000000000";
  ASSERT_EQ(adapter.writeData(frame, 15), 0);
  kjw.plainReadResults = {121};
  int32_t r = 0;
  EXPECT_EQ(read(2, &r), "");
  EXPECT_EQ(r, -121);

  kjw.pieces = {bytesOf("late")};
  kjw.calls.clear();
  kjw.reads.clear();
  ASSERT_EQ(adapter.writeData(frame, 15), 0);
  EXPECT_TRUE(kjw.pieces.empty());
  // The reads came before the write.
  EXPECT_GE(kjw.count("KJWReadData"), 1u);
  ASSERT_FALSE(kjw.calls.empty());
  // The write is the last call, so every drain read came before it.
  EXPECT_EQ(kjw.calls.back(), "KJWWriteData");
  for (const auto& rd : kjw.reads) EXPECT_EQ(rd.kind, 2);
  kjw.pieces = {bytesOf("own")};
  // The dropped "late" piece does not reach this read. Only "own" does, as 6F776E.
  EXPECT_EQ(read(2, &r), "6F776E");
  EXPECT_EQ(r, 0);

  // Once answered, a read leaves nothing to drop: the next write goes out
  // at once.
  kjw.calls.clear();
  ASSERT_EQ(adapter.writeData(frame, 15), 0);
  // A read that was answered leaves nothing owed, so no drain read happens.
  EXPECT_EQ(kjw.count("KJWReadData"), 0u);

  // A line that keeps talking holds the write up for a bounded number of
  // bytes only.
  kjw.plainReadResults = {121};
  read(2, &r);
  const std::vector<uint8_t> block(4096, 0x33);
  kjw.pieces.assign(100, block);
  ASSERT_EQ(adapter.writeData(frame, 15), 0);
  // At least 83 of the 100 blocks remain, so no more than 17 blocks, 69632 bytes, are dropped
  // before the write goes out.
  EXPECT_GE(kjw.pieces.size(), 100u - 17u);
}

// --- Modem set-up ------------------------------------------------------------

TEST_F(AdapterRules, ModemSetupSteps) {
  struct Case {
    bool purge, timeouts, clear;
    int32_t expected;
  };
  const Case cases[] = {{true, true, true, 1},
                        {false, true, true, -75},
                        {true, false, true, -74},
                        {true, true, false, -73}};
  // Mode 2 is started once, and each setupModem call acquires for itself.
  ASSERT_EQ(adapter.initialize(2), 1);
  for (const auto& c : cases) {
    purgeOk = c.purge;
    timeoutsOk = c.timeouts;
    clearOk = c.clear;
    EXPECT_EQ(adapter.setupModem(), c.expected);
  }
}

// --- Queries -----------------------------------------------------------------

TEST_F(AdapterRules, AddressAndPort) {
  char ip[50] = "IP:";
  char port[50] = "P:";
  // Not started: "N/A" on both.
  EXPECT_EQ(adapter.getIPandPort(ip, port), -99);
  // Even before a start, "N/A" is appended to both texts, and the result is -99.
  EXPECT_STREQ(ip, "IP:N/A");
  EXPECT_STREQ(port, "P:N/A");

  startAndAcquire(3);
  char ip2[50] = {};
  char port2[50] = {};
  // A library that leaves the text alone gives the preset.
  EXPECT_EQ(adapter.getIPandPort(ip2, port2), 0);
  // The library left the text alone, so the adapter's own preset comes back. The port call shows
  // the name and the preset 999 that were passed in.
  EXPECT_STREQ(ip2, "145.145.145.145");
  EXPECT_STREQ(port2, "11000");
  EXPECT_EQ(kjw.calls.back(), "KJWGetBLANDevicePortNumber Quorvane Test Command 999");

  // Text of its own, cut at 15 characters.
  kjw.ipText = "192.168.100.100-and-more";
  char ip3[50] = {};
  char port3[50] = {};
  EXPECT_EQ(adapter.getIPandPort(ip3, port3), 0);
  // A 24-character address is cut to its first 15 characters.
  EXPECT_STREQ(ip3, "192.168.100.100");

  char ip4[50] = {};
  char port4[50] = {};
  kjw.results["KJWGetBLANDevicePortNumber"] = 4;
  // A port failure of 4 gives -4 and leaves both texts empty.
  EXPECT_EQ(adapter.getIPandPort(ip4, port4), -4);
  EXPECT_STREQ(ip4, "");
  EXPECT_STREQ(port4, "");
  kjw.missing = {"KJWGetBLANDevicePortNumber"};
  // A missing port entry or a missing address entry gives -93. In the second case the address text
  // stays empty.
  EXPECT_EQ(adapter.getIPandPort(ip4, port4), -93);
  kjw.missing = {"KJWGetBLANDeviceIPAddress"};
  EXPECT_EQ(adapter.getIPandPort(ip4, port4), -93);
  EXPECT_STREQ(ip4, "");
}

TEST_F(AdapterRules, ProductString) {
  startAndAcquire();
  char out[200] = "X";
  EXPECT_EQ(adapter.getDeviceDescriptor(out), 0);
  // The text is appended after "X". With the library leaving the preset alone, 99 spaces follow.
  EXPECT_EQ(std::string(out), "X" + std::string(99, ' '));

  const std::string longName(150, 'Q');
  kjw.productText = longName.c_str();
  char out2[200] = {};
  EXPECT_EQ(adapter.getDeviceDescriptor(out2), 0);
  // A 150-character name is cut to 99 characters.
  EXPECT_EQ(std::string(out2), std::string(99, 'Q'));

  kjw.results["KJWGetProductStringDescriptor"] = 6;
  char out3[200] = {};
  // A failure of 6 gives -6 and an empty text. A missing entry gives -93.
  EXPECT_EQ(adapter.getDeviceDescriptor(out3), -6);
  EXPECT_STREQ(out3, "");
  kjw.missing.insert("KJWGetProductStringDescriptor");
  EXPECT_EQ(adapter.getDeviceDescriptor(out3), -93);
}

}  // namespace
}  // namespace kjw
