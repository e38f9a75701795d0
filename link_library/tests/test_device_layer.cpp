// The device table over a double of the device seam: enumeration and
// classification, arrivals and removals, the slot counters, lookups, and
// working copies that outlive a removal.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/link_settings.h"
#include "corvel/devices/fake_backend.h"
#include "corvel/settings/settings.h"
#include "corvel/testing/scoped.h"
#include "device/sui.h"
#include "instance/link_instance.h"
#include "instance/zenlo_ini.h"
#include "results/link_errors.h"

namespace zenlo {
namespace {

using corvel::devices::testing::FakeBackend;
using corvel::devices::testing::FakeInterface;
using corvel::devices::testing::phonePath;
using corvel::testing::ScopedEnv;
using corvel::testing::TempFolder;

const std::string kPhone(kPhoneClass);
const std::string kNetwork(kNetworkClass);

// Each test gets a fresh FakeBackend and a temporary folder, with CORVEL_REGISTRY pointing at a
// "registry.ini" inside it. dir_ is declared before registry_ so the folder's path exists when the
// variable is built. Members are destroyed in reverse order, so the variable is restored before
// the folder goes.
class ZenloDeviceLayer : public ::testing::Test {
 protected:
  // Registers one phone-class interface on the fake backend and returns it, so a test can later
  // unplug it or read its path. A negative iface is sent to the backend as interface 0, because
  // the parameter is a uint8_t and -1 would otherwise wrap to 255.
  std::shared_ptr<FakeInterface> AddPhone(unsigned pid, int iface, const std::string& text,
                                          bool bulk = false, const std::string& instance = "") {
    // With no explicit instance the id is built from iface, so each interface gets its own path.
    // For example, iface 3 gives "6&1&0&0003".
    const std::string id = instance.empty() ? "6&1&0&000" + std::to_string(iface) : instance;
    return backend->add(kPhone, phonePath(pid, iface, id), bulk,
                        static_cast<uint8_t>(iface < 0 ? 0 : iface), text);
  }

  // Builds the record that HandleDeviceEvent consumes from a phone-class event on the given path.
  // Any kind other than kEventArrival becomes a removal.
  SUID Arrival(const std::string& path, int32_t kind = kEventArrival) {
    corvel::devices::DeviceEvent event;
    event.kind = kind == kEventArrival ? corvel::devices::DeviceEvent::Kind::Arrival
                                       : corvel::devices::DeviceEvent::Kind::Removal;
    event.classGuid = kPhone;
    event.path = path;
    SUID record;
    record.SetFromDevInterface(event);
    return record;
  }

  TempFolder dir_{"zenlo-dev"};
  ScopedEnv registry_{"CORVEL_REGISTRY", (dir_.path() / "registry.ini").string()};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(ZenloDeviceLayer, EnumerationClassifiesByInterfaceText) {
  AddPhone(0xa0b1, 0, "Phone Test Command Interface");  // control, reclassified
  AddPhone(0xa0b1, 1, "lte mcu", true);
  AddPhone(0xa0b1, 2, "mcu log", true);  // keyword at position 0: not applied
  AddPhone(0xa0b1, 3, "data access test command", true);
  AddPhone(0xa0b1, 4, "unreadable", false, "6&1&0&0004");
  // Added straight to the backend with an extra phonePath argument. Although it is a bulk "test
  // command" interface, the checks below expect slot 5 to stay empty.
  backend->add(kPhone, phonePath(0xa0b1, 5, "9&9", 0x1234), true, 5, "test command");
  SUI sui(backend);
  // The interface with the wrong vendor is not stored.
  sui.EnumerateDevices(1);

  struct Expect {
    int32_t type;
    int32_t protocol;
    int32_t framing;
    int32_t interfaceNumber;
  };
  // One row per slot, in enumeration order. Slot 0 is control and gets the 8-byte header. The bulk
  // slots get the 12-byte header, except the MCU log slot, which gets MCU framing. Slots 2 and 4
  // keep a type equal to their interface number because no keyword is applied. Only slots 0 and 1
  // expect their interface number to be recorded.
  const Expect expected[] = {
      {SUID_TYPE_TEST_CMD, SUID_DATA_CTRL, SUID_FRAME_HDR8, 0},
      {SUID_TYPE_MCU_LOG, SUID_DATA_BULK, SUID_FRAME_MCU, 1},
      {2, SUID_DATA_BULK, SUID_FRAME_HDR12, -1},
      {SUID_TYPE_TEST_CMD, SUID_DATA_BULK, SUID_FRAME_HDR12, -1},
      {4, SUID_DATA_CTRL, SUID_FRAME_HDR8, -1},
  };
  // With type 0, the index names a slot directly, and the lookup returns 1 with a copy of that
  // slot.
  for (uint32_t i = 0; i < 5; ++i) {
    SUID copy;
    ASSERT_EQ(sui.GetSuidByType(&copy, 0, i), 1);
    EXPECT_EQ(copy.type, expected[i].type) << i;
    EXPECT_EQ(copy.dataProtocol, expected[i].protocol) << i;
    EXPECT_EQ(copy.framing, expected[i].framing) << i;
    EXPECT_EQ(copy.interfaceNumber, expected[i].interfaceNumber) << i;
    EXPECT_EQ(copy.index, static_cast<int32_t>(i));
    EXPECT_EQ(copy.pid, 0xa0b1);
    EXPECT_FALSE(copy.IsOpen()) << "only flash slots keep a handle";
  }
  EXPECT_EQ(sui.StoredCount(), 5);
  EXPECT_EQ(sui.TypeCount(SUID_TYPE_TEST_CMD), 2);
  EXPECT_EQ(sui.TypeCount(SUID_TYPE_MCU_LOG), 1);
  // An index inside the table but past the last stored slot still returns 1, with an empty copy.
  // Compare the out-of-range indexes in LookupsByTypeAndIndex, which return 0.
  SUID sixth;
  ASSERT_EQ(sui.GetSuidByType(&sixth, 0, 5), 1);
  EXPECT_TRUE(sixth.IsEmpty());
}

TEST_F(ZenloDeviceLayer, FlashInterfaceKeepsItsHandleAndWorkingCopiesShareIt) {
  // With iface -1 the slot is classified as flash, and it is the only kind the enumeration leaves
  // open.
  auto flash = AddPhone(0x4001, -1, "flash", true, "7&2&0&0000");
  SUI sui(backend);
  sui.EnumerateDevices(1);
  SUID copy;
  // kFirstOfType asks for the first slot of the given type rather than a slot index.
  ASSERT_EQ(sui.GetSuidByType(&copy, SUID_TYPE_FLASH, kFirstOfType), 1);
  EXPECT_EQ(copy.framing, SUID_FRAME_FLASH);
  EXPECT_EQ(copy.dataProtocol, SUID_DATA_BULK);
  ASSERT_TRUE(copy.IsOpen());

  // A working copy opens its own handle without closing the slot's.
  SUID other = copy;
  ASSERT_TRUE(sui.OpenSuid(&other, false));
  EXPECT_NE(other.handle, copy.handle);
  SUID again;
  sui.GetSuidByType(&again, SUID_TYPE_FLASH, kFirstOfType);
  EXPECT_EQ(again.handle, copy.handle);

  // The phone leaves while the copy still holds the handle: the slot goes,
  // the copy's handle stays valid and reports the device gone.
  backend->unplug(flash->path);
  SUID removal = Arrival(flash->path, kEventRemoval);
  EXPECT_EQ(sui.HandleDeviceEvent(&removal), 0);
  EXPECT_EQ(sui.StoredCount(), 0);
  uint32_t length = 64;
  std::vector<uint8_t> buffer(kBulkReadBufferSize);
  // The read on the copy's handle fails with BulkReadFailed instead of touching a freed slot, and
  // afterwards the copy reports itself closed.
  EXPECT_EQ(sui.SUIRecvBulk(copy.handle, buffer, &length, 100), rc::BulkReadFailed);
  EXPECT_FALSE(copy.IsOpen());
}

TEST_F(ZenloDeviceLayer, RemovalBelowTheTopKeepsLiveSlots) {
  auto a = AddPhone(0x1000, 0, "test command");
  auto b = AddPhone(0x1000, 1, "lte mcu", true);
  auto c = AddPhone(0x1000, 2, "lte dsp", true);
  SUI sui(backend);
  sui.EnumerateDevices(1);
  ASSERT_EQ(sui.StoredCount(), 3);

  // Removing slot 0, the lowest of three, must not shift slots 1 and 2 down. Both counters drop,
  // and the type count for test commands reaches 0.
  SUID removal = Arrival(a->path, kEventRemoval);
  ASSERT_EQ(sui.HandleDeviceEvent(&removal), 0);
  EXPECT_EQ(sui.StoredCount(), 2);
  EXPECT_EQ(sui.TypeCount(SUID_TYPE_TEST_CMD), 0);

  // The next arrival takes the freed slot 0; slots 1 and 2 stay as they were.
  auto d = AddPhone(0x1000, 3, "test command");
  SUID arrival = Arrival(d->path);
  ASSERT_EQ(sui.HandleDeviceEvent(&arrival), 0);
  SUID slot;
  sui.GetSuidByType(&slot, 0, 0);
  EXPECT_EQ(slot.path.Str(), d->path);
  EXPECT_EQ(slot.index, 0);
  sui.GetSuidByType(&slot, 0, 1);
  EXPECT_EQ(slot.path.Str(), b->path);
  sui.GetSuidByType(&slot, 0, 2);
  EXPECT_EQ(slot.path.Str(), c->path);
  EXPECT_EQ(sui.StoredCount(), 3);

  // The same path again is not stored twice.
  SUID repeat = Arrival(d->path);
  EXPECT_EQ(sui.HandleDeviceEvent(&repeat), rc::IrrelevantEvent);
  EXPECT_EQ(sui.StoredCount(), 3);

  // Removing everything blanks the table and the count.
  for (const auto& device : {b, c, d}) {
    SUID gone = Arrival(device->path, kEventRemoval);
    EXPECT_EQ(sui.HandleDeviceEvent(&gone), 0);
  }
  EXPECT_EQ(sui.StoredCount(), 0);
  // With nothing stored, a type lookup returns 0 without writing, even when the output pointer is
  // null.
  EXPECT_EQ(sui.GetSuidByType(nullptr, SUID_TYPE_MCU_LOG, kFirstOfType), 0);
  // Removing a path the table no longer holds is also IrrelevantEvent.
  SUID none = Arrival(b->path, kEventRemoval);
  EXPECT_EQ(sui.HandleDeviceEvent(&none), rc::IrrelevantEvent);
}

// A thread that takes the same slot again gets what the table holds now:
// after its handle is opened and kept, after the handle is let go, after the
// phone leaves, and after it comes back with a new record in the slot.
TEST_F(ZenloDeviceLayer, TakingASlotAgainFollowsEveryChangeOfTheTable) {
  auto phone = AddPhone(0x2000, 8, "Phone Test Command Interface", true);
  SUI sui(backend);
  sui.EnumerateDevices(1);

  // The first take on this thread is not kept. It names the path and the bulk transport, and
  // OpenCommandSlot then opens a handle that this thread remembers.
  CommandSlot first;
  ASSERT_TRUE(sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, kFirstOfType, &first));
  EXPECT_EQ(first.dataProtocol, SUID_DATA_BULK);
  EXPECT_FALSE(first.kept);
  EXPECT_EQ(first.path, phone->path);
  ASSERT_TRUE(sui.OpenCommandSlot(&first));
  const auto* opened = first.handle.get();

  // A second take on the same thread returns the remembered handle and the same reply track. Kept
  // is set and the path is left empty, so the caller does not open the interface again.
  CommandSlot again;
  ASSERT_TRUE(sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, kFirstOfType, &again));
  EXPECT_TRUE(again.kept);
  EXPECT_EQ(again.handle.get(), opened);
  EXPECT_TRUE(again.path.empty());
  EXPECT_EQ(again.replies, first.replies);

  // After ForgetKeptHandle, resetting both slots drops the test's last references to the opened
  // handle. The next take therefore starts without one, as on the first take.
  sui.ForgetKeptHandle(again, opened);
  first = {};
  again = {};
  CommandSlot forgotten;
  ASSERT_TRUE(
      sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, kFirstOfType, &forgotten));
  EXPECT_FALSE(forgotten.kept);
  EXPECT_EQ(forgotten.handle, nullptr);
  EXPECT_EQ(forgotten.path, phone->path);
  // The record's reply track, marked so that it can be told from a new one.
  ASSERT_NE(forgotten.replies, nullptr);
  // Marks the record's own reply track so that the replugged record's track can be shown to be a
  // different one.
  forgotten.replies->NoteSent(uint8_t{0x42});

  backend->unplug(phone->path);
  SUID removal = Arrival(phone->path, kEventRemoval);
  ASSERT_EQ(sui.HandleDeviceEvent(&removal), 0);
  CommandSlot gone;
  // After the removal, a take by type finds nothing and reports no transport.
  EXPECT_FALSE(sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, kFirstOfType, &gone));
  EXPECT_EQ(gone.dataProtocol, SUID_DATA_NONE);
  // By index the emptied slot is still taken, naming no interface.
  ASSERT_TRUE(sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, forgotten.index, &gone));
  EXPECT_EQ(gone.dataProtocol, SUID_DATA_NONE);
  EXPECT_EQ(gone.replies, nullptr);

  // Comes back as a control interface with a new instance id, so the arrival is stored as a new
  // record in the freed slot. Its transport is control, and its reply track has no sequence noted.
  auto back = AddPhone(0x2000, 8, "Phone Test Command Interface", false, "6&1&0&0009");
  SUID arrival = Arrival(back->path);
  ASSERT_EQ(sui.HandleDeviceEvent(&arrival), 0);
  CommandSlot replugged;
  ASSERT_TRUE(
      sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, forgotten.index, &replugged));
  EXPECT_EQ(replugged.dataProtocol, SUID_DATA_CTRL);
  EXPECT_EQ(replugged.path, back->path);
  ASSERT_NE(replugged.replies, nullptr);
  EXPECT_EQ(replugged.replies->Sequence(), std::nullopt) << "the new record has a track of its own";
}

// What one thread remembers of a layer never answers for another layer,
// even one made where the first lay.
TEST_F(ZenloDeviceLayer, ANewLayerIsLookedUpAfresh) {
  // `before` is filled from a layer that is destroyed at the end of the block. The next layer,
  // over an empty backend, may be built at the same address.
  AddPhone(0x2100, 8, "Phone Test Command Interface", true);
  CommandSlot before;
  {
    SUI sui(backend);
    sui.EnumerateDevices(1);
    ASSERT_TRUE(sui.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, 0, &before));
    EXPECT_EQ(before.dataProtocol, SUID_DATA_BULK);
  }
  SUI empty(std::make_shared<FakeBackend>());
  CommandSlot after;
  // Slot 0 of the new layer is taken without any of the earlier layer's transport, reply track or
  // path.
  ASSERT_TRUE(empty.TakeCommandSlot(SUID_TYPE_TEST_CMD, SUID_TYPE_FLASH, 0, &after));
  EXPECT_EQ(after.dataProtocol, SUID_DATA_NONE);
  EXPECT_EQ(after.replies, nullptr);
  EXPECT_TRUE(after.path.empty());
}

// A phone plugged in while the start walks the devices is seen by both the
// arrival and the walk: it takes one slot.
TEST_F(ZenloDeviceLayer, AnInterfaceSeenByAnArrivalAndTheWalkIsStoredOnce) {
  SUI sui(backend);
  auto phone = AddPhone(0x1000, 8, "test command");
  // The arrival is handled before the enumeration walk, so the walk meets a path already stored.
  // The counters taken after the arrival must not move.
  SUID arrival = Arrival(phone->path);
  ASSERT_EQ(sui.HandleDeviceEvent(&arrival), 0);
  const int32_t typed = sui.TypeCount(arrival.type);
  sui.EnumerateDevices(1);
  EXPECT_EQ(sui.StoredCount(), 1);
  EXPECT_EQ(sui.TypeCount(arrival.type), typed);
}

TEST_F(ZenloDeviceLayer, FullTableRefusesAndCountsOnlyStoredInterfaces) {
  SUI sui(backend);
  // 128 records fill the table. Each has a distinct path, so none of them is treated as a repeat.
  for (int i = 0; i < 128; ++i) {
    SUID record;
    record.type = SUID_TYPE_MCU_LOG;
    record.path.Assign(("path" + std::to_string(i)).c_str());
    ASSERT_EQ(sui.StoreRecord(record), 0) << i;
  }
  SUID extra;
  extra.type = SUID_TYPE_MCU_LOG;
  extra.path.Assign("one too many");
  // The 129th record is refused with rc::MissingArgument and is left out of both counters.
  EXPECT_EQ(sui.StoreRecord(extra), rc::MissingArgument);
  EXPECT_EQ(sui.TypeCount(SUID_TYPE_MCU_LOG), 128);
  EXPECT_EQ(sui.StoredCount(), 128);

  // An interface whose text cannot be read is neither stored nor counted.
  SUI fresh(backend);
  SUID unreadable;
  // The path parses to type 8. The fake interface on that path is then removed, so ClassifySuid
  // fails while reading its text.
  unreadable.path.Assign(phonePath(0x1, 8, "1&1").c_str());
  unreadable.ParseDevicePath();
  auto device = backend->add(kPhone, unreadable.path.Str(), false, 8, "x");
  device->remove();  // opens, then every request fails
  unreadable.dataProtocol = SUID_DATA_CTRL;
  EXPECT_NE(fresh.ClassifySuid(&unreadable), 0);
  EXPECT_EQ(fresh.TypeCount(8), 0);
  EXPECT_EQ(fresh.StoredCount(), 0);
}

TEST_F(ZenloDeviceLayer, LookupsByTypeAndIndex) {
  SUI sui(backend);
  SUID record;
  record.type = SUID_TYPE_MODEM;
  record.path.Assign("modem");
  // The modem record is stored in slot 0.
  ASSERT_EQ(sui.StoreRecord(record), 0);
  SUID copy;
  EXPECT_EQ(sui.GetSuidByType(&copy, SUID_TYPE_TEST_CMD, kFirstOfType), 0);
  EXPECT_EQ(sui.GetSuidByType(&copy, SUID_TYPE_MODEM, kFirstOfType), 1);
  EXPECT_EQ(copy.path.Str(), "modem");
  // An index lookup ignores the requested type: slot 5 is returned as an empty copy even though
  // TEST_CMD was asked for.
  EXPECT_EQ(sui.GetSuidByType(&copy, SUID_TYPE_TEST_CMD, 5), 1);
  EXPECT_TRUE(copy.IsEmpty());
  copy.path.Assign("kept");
  // Indexes past the table, including 0xFFFFFFFF, return 0 and leave the output untouched, as the
  // "kept" path checked below shows.
  EXPECT_EQ(sui.GetSuidByType(&copy, SUID_TYPE_TEST_CMD, 200), 0);
  EXPECT_EQ(sui.GetSuidByType(&copy, SUID_TYPE_TEST_CMD, 0xFFFFFFFFu), 0);
  EXPECT_EQ(copy.path.Str(), "kept");
}

TEST_F(ZenloDeviceLayer, DescriptorsOfSocketSlotsAndEndpointTable) {
  SUI sui(backend);
  SUID socket;
  socket.dataProtocol = SUID_DATA_SOCK;
  socket.properties[kPropDeviceDesc].Assign("USB LAN phone");
  char text[256] = "unchanged";
  // For a socket slot, descriptor 3 is answered from the kPropDeviceDesc property. The 0x300
  // request returns 0 but writes nothing.
  EXPECT_EQ(sui.ReadDevDescriptor(&socket, text, 3), 0);
  EXPECT_STREQ(text, "USB LAN phone");
  std::strcpy(text, "unchanged");
  EXPECT_EQ(sui.ReadDevDescriptor(&socket, text, 0x300), 0);
  EXPECT_STREQ(text, "unchanged");

  // Adding the same address twice still succeeds and fills a place, but that place holds no
  // address. A null address is refused and not counted, so the fill count is 3.
  ASSERT_TRUE(sui.AddSocketEndpoint("10.0.0.1", nullptr, 11000, 0, kNetwork));
  ASSERT_TRUE(sui.AddSocketEndpoint("10.0.0.1", nullptr, 11000, 0, kNetwork));
  ASSERT_TRUE(sui.AddSocketEndpoint("10.0.0.2", nullptr, 11008, 0, kNetwork));
  EXPECT_FALSE(sui.AddSocketEndpoint(nullptr, nullptr, 11000, 0, kNetwork));
  EXPECT_EQ(sui.EndpointFillCount(), 3);
  SocketEndpoint e;
  ASSERT_TRUE(sui.GetEndpoint(1, &e));
  EXPECT_TRUE(e.ip.Empty()) << "a repeated address leaves its place empty";
  ASSERT_TRUE(sui.GetEndpoint(2, &e));
  EXPECT_EQ(e.ip.Str(), "10.0.0.2");
  // Thirty more adds are offered, but the fill count stops at 32.
  for (int i = 3; i < 33; ++i) {
    sui.AddSocketEndpoint(("10.1.0." + std::to_string(i)).c_str(), nullptr, 1, 0, kNetwork);
  }
  EXPECT_EQ(sui.EndpointFillCount(), 32);
  ASSERT_TRUE(sui.GetEndpoint(31, &e));
  EXPECT_EQ(e.ip.Str(), "10.1.0.32");
}

TEST_F(ZenloDeviceLayer, SettingsStoreStringValues) {
  TextBuf value("C:/flash/file.bin|1|2");
  // The key is written with a trailing backslash and read without one, and both name the same
  // value. A key that was never written reads as false.
  ASSERT_TRUE(SUI::RegStringValue("HKEY_LOCAL_MACHINE", "Software\\Quorvane\\Zenlo\\", "ZenloFlash",
                                  &value, 1));
  TextBuf read;
  ASSERT_TRUE(SUI::RegStringValue("HKEY_LOCAL_MACHINE", "Software\\Quorvane\\Zenlo", "ZenloFlash",
                                  &read, 0));
  EXPECT_EQ(read.Str(), "C:/flash/file.bin|1|2");
  EXPECT_FALSE(SUI::RegStringValue("HKEY_LOCAL_MACHINE", "Software\\None", "X", &read, 0));
}

// Arrivals and removals on one thread while others look slots up and count
// them: every copy is whole, and the counters end where the table is.
TEST_F(ZenloDeviceLayer, ConcurrentEventsAndLookups) {
  std::vector<std::shared_ptr<FakeInterface>> devices;
  for (int i = 0; i < 8; ++i) devices.push_back(AddPhone(0x2000, i, "lte mcu", true));
  // No enumeration is run, so the table starts empty and fills only through the events below.
  SUI sui(backend);
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        SUID copy;
        if (sui.GetSuidByType(&copy, SUID_TYPE_MCU_LOG, kFirstOfType) == 1) {
          EXPECT_EQ(copy.type, SUID_TYPE_MCU_LOG);
          EXPECT_FALSE(copy.path.Empty());
        }
        sui.TypeCounts();
        int32_t waiting = 0;
        // Counts the slots that are not empty in one scan. With 8 devices, a torn table would be
        // the only way to see more than 8.
        sui.ScanSlots([&](size_t, const SUID& s) {
          waiting += s.IsEmpty() ? 0 : 1;
          return false;
        });
        EXPECT_LE(waiting, 8);
      }
    });
  }
  // Each round, all eight devices arrive (those still stored come back as repeats), then the
  // even-indexed four leave. The odd-indexed four remain at the end.
  for (int round = 0; round < 20; ++round) {
    for (auto& device : devices) {
      SUID arrival = Arrival(device->path);
      sui.HandleDeviceEvent(&arrival);
    }
    for (size_t i = 0; i < devices.size(); i += 2) {
      SUID removal = Arrival(devices[i]->path, kEventRemoval);
      sui.HandleDeviceEvent(&removal);
    }
  }
  // The reader loops ignore the jthread stop token, so done must be set before clear() joins them,
  // or the join would never return.
  done.store(true);
  readers.clear();
  EXPECT_EQ(sui.StoredCount(), 4);
  EXPECT_EQ(sui.TypeCount(SUID_TYPE_MCU_LOG), 4);
}

// The link reads the vendor id and the backend's name itself and hands them
// to the device seam.
TEST_F(ZenloDeviceLayer, VendorIdComesFromTheSettings) {
  EXPECT_EQ(PhoneVendorIdValue(), corvel::devices::kDefaultPhoneVendorId);
  EXPECT_EQ(PhoneVendorId(), "2e5a");
  // The setting is written to the fixture's registry file. A "0x" prefix and mixed case are
  // accepted, and the text form comes back in lower case.
  corvel::settings::registry().set("Zenlo", "PhoneVendorId", "0x1A2b");
  EXPECT_EQ(PhoneVendorIdValue(), 0x1A2Bu);
  EXPECT_EQ(PhoneVendorId(), "1a2b");
  // Text that does not parse as hex falls back to the default vendor id.
  corvel::settings::registry().set("Zenlo", "PhoneVendorId", "not hex");
  EXPECT_EQ(PhoneVendorIdValue(), corvel::devices::kDefaultPhoneVendorId);
}

TEST_F(ZenloDeviceLayer, BackendNameFromTheEnvironmentThenTheIniFile) {
  LinkInstance instance;
  {
    // With the variable unset, the name defaults to "usb" until an ini file names a backend. The
    // inner scope restores the variable before the next check.
    ScopedEnv unset("ZENLO_DEVICE_BACKEND", std::nullopt);
    EXPECT_EQ(instance.DeviceBackendName(), "usb");
    ZenloIni ini;
    ini.deviceBackend = "simulated";
    instance.ApplyIni(ini);
    EXPECT_EQ(instance.DeviceBackendName(), "simulated");
  }
  ScopedEnv chosen("ZENLO_DEVICE_BACKEND", std::string("bogus"));
  // The environment value wins even when it names no known backend.
  EXPECT_EQ(instance.DeviceBackendName(), "bogus");  // the environment overrides the file
}

}  // namespace
}  // namespace zenlo
