/*
 * Checks the device wire helpers through their results alone. It covers how instance ids and
 * interface paths are built from bus, port chain, vendor and product ids and interface number, and
 * how a device summary turns into one described interface per listed interface with its property
 * texts. It also covers how text and interface replies are written into a caller's buffer and how
 * incoming requests are checked and split into a plan. The UTF-8/UTF-16 and vendor-id helpers come
 * last. Each test builds its own input and compares exact strings or bytes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "corvel/devices/usb_backend.h"
#include "corvel/devices/wire.h"

using namespace corvel::devices;
using Bytes = std::vector<uint8_t>;

TEST(Paths, TakeTheWindowsFormInLowerCase) {
  const uint8_t ports[] = {2, 4};
  // The fields are the bus, the ports joined by dots, a fixed 0, and the interface number as four
  // lower-case hex digits: 8 gives "0008" and 0x1A gives "001a".
  EXPECT_EQ(instanceId(3, ports, uint8_t{8}), "3&2.4&0&0008");
  // With no ports the chain reads "0", and with no interface number the last field is "0000".
  EXPECT_EQ(instanceId(3, {}, std::nullopt), "3&0&0&0000");
  EXPECT_EQ(instanceId(1, ports, uint8_t{0x1A}), "1&2.4&0&001a");

  // Vendor and product ids come out as four lower-case hex digits, and "&mi_" with two hex digits
  // is added only when an interface number is given. The instance id and the default class GUID
  // follow.
  EXPECT_EQ(
      interfacePath(0x2E5A, 0xA0B1, uint8_t{8}, "3&2.4&0&0008"),
      "\\\\?\\usb#vid_2e5a&pid_a0b1&mi_08#3&2.4&0&0008#{4e1e1e15-52d7-11d4-852d-00105aa6f80b}");
  // Without an interface number the "mi_" part is left out, and passing classes::Modem puts a
  // different GUID at the end.
  EXPECT_EQ(interfacePath(0x2E5A, 0x00FF, std::nullopt, "3&1&0&0000", classes::Modem),
            "\\\\?\\usb#vid_2e5a&pid_00ff#3&1&0&0000#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}");
}

TEST(Paths, UsbDeviceShowsOneInterfacePerInterfaceWithItsTexts) {
  UsbDeviceSummary d;
  d.vendorId = 0x2E5A;
  d.productId = 0x4D01;
  d.revision = 0x0102;
  d.bus = 1;
  d.ports = {3};
  d.manufacturer = "Quorvane";
  d.product = "Quorvane Phone";
  // Two interfaces, numbered 0 and 8: the first carries its own text and the second an empty one.
  d.interfaces = {{0, true, "Quorvane MCU Data Logger"}, {8, false, ""}};
  // The 7 is the sequence number of the first interface and counts up per interface, so the second
  // interface gets 0008 in its property 4.
  auto infos = describeUsbDevice(d, 7);
  ASSERT_EQ(infos.size(), 2u);
  // The interface number appears twice in each path, as mi_ and as the last instance-id field; bus
  // 1 and port 3 give the "1&3" part.
  EXPECT_EQ(infos[0].path,
            "\\\\?\\usb#vid_2e5a&pid_4d01&mi_00#1&3&0&0000#{4e1e1e15-52d7-11d4-852d-00105aa6f80b}");
  EXPECT_EQ(infos[1].path,
            "\\\\?\\usb#vid_2e5a&pid_4d01&mi_08#1&3&0&0008#{4e1e1e15-52d7-11d4-852d-00105aa6f80b}");
  const DeviceProperties& p = infos[0].properties;
  EXPECT_EQ(p[0], "Quorvane");
  // The location text is built from the last port (3) and the bus (1), each as four decimal
  // digits.
  EXPECT_EQ(p[1], "Port_#0003.Hub_#0001");
  // The hardware id is upper-case and carries the revision 0x0102 as REV_0102 and the interface as
  // MI_00.
  EXPECT_EQ(p[2], "USB\\VID_2E5A&PID_4D01&REV_0102&MI_00");
  EXPECT_EQ(p[3], "Quorvane MCU Data Logger");
  // Property 4 is the class GUID, a backslash, and the sequence number as four digits.
  EXPECT_EQ(p[4], "{4e1e1e15-52d7-11d4-852d-00105aa6f80b}\\0007");
  EXPECT_EQ(infos[1].properties[3], "Quorvane Phone");  // no interface text: the product's
  EXPECT_EQ(infos[1].properties[4], "{4e1e1e15-52d7-11d4-852d-00105aa6f80b}\\0008");

  // A device with one interface is not composite: no "mi_".
  d.interfaces.resize(1);
  infos = describeUsbDevice(d, 0);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].path,
            "\\\\?\\usb#vid_2e5a&pid_4d01#1&3&0&0000#{4e1e1e15-52d7-11d4-852d-00105aa6f80b}");
  // The hardware id drops its MI_ part in the same way the path does.
  EXPECT_EQ(infos[0].properties[2], "USB\\VID_2E5A&PID_4D01&REV_0102");

  // One phone interface of a device that has others too (its modem, its
  // network link) keeps its "mi_" number: it is not the phone in flash mode.
  d.interfaceCount = 3;
  // Only listed interfaces produce entries, so there is still one result even though
  // interfaceCount says 3.
  infos = describeUsbDevice(d, 0);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].path,
            "\\\\?\\usb#vid_2e5a&pid_4d01&mi_00#1&3&0&0000#{4e1e1e15-52d7-11d4-852d-00105aa6f80b}");
}

TEST(Replies, TextReplyIsHeaderUtf16AndNulCutToTheBuffer) {
  // The buffer is filled with 0xCC so that any byte the writer leaves alone stays visible.
  std::vector<uint8_t> out(261, 0xCC);
  std::size_t n = writeTextReply(out, "Ab\xC3\xA9");  // "Abé"
  // The reply is a 4-byte little-endian length and then UTF-16LE units with a NUL. For "Abé" that
  // is 3 units plus the NUL, 8 bytes, so 4 + 8 = 12 are returned.
  ASSERT_EQ(n, 4u + 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
            (Bytes{8, 0, 0, 0, 'A', 0, 'b', 0, 0xE9, 0, 0, 0}));

  // 261 bytes hold 128 UTF-16 units: 127 characters and the NUL.
  std::string longText(300, 'x');
  n = writeTextReply(out, longText);
  // After the header, 261 - 4 = 257 bytes remain, which take 128 whole units (256 bytes); the
  // return counts the header and those 256 bytes.
  EXPECT_EQ(n, 4u + 256u);
  // The 127th unit sits at 4 + 2*126 = 256, with its zero high byte at 257, and the NUL takes 258
  // and 259.
  EXPECT_EQ(out[256], 'x');  // the 127th character
  EXPECT_EQ(out[257], 0);
  EXPECT_EQ(out[258], 0);
  EXPECT_EQ(out[259], 0);
  EXPECT_EQ(out[260], 0xCC);  // the odd last byte is left alone

  std::vector<uint8_t> tiny(3);
  // A buffer smaller than the 4-byte header gets nothing, and 0 is returned.
  EXPECT_EQ(writeTextReply(tiny, "x"), 0u);
  std::vector<uint8_t> headerOnly(5);
  // Five bytes hold the header but not even one UTF-16 unit, so only the header's 4 bytes are
  // counted.
  EXPECT_EQ(writeTextReply(headerOnly, "x"), 4u);
}

TEST(Replies, InterfaceReplyMarksBulkAndNumber) {
  std::vector<uint8_t> out(261);
  // The whole buffer size is returned. Byte 8 is 2 when the first flag is true and 1 when it is
  // false, and byte 11 holds the number.
  EXPECT_EQ(writeInterfaceReply(out, true, 3), 261u);
  EXPECT_EQ(out[8], 2);
  EXPECT_EQ(out[11], 3);
  EXPECT_EQ(writeInterfaceReply(out, false, 8), 261u);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[11], 8);
  std::vector<uint8_t> small(10);
  // A buffer shorter than 261 still reports its full size.
  EXPECT_EQ(writeInterfaceReply(small, true, 3), 10u);
}

TEST(Requests, AreCheckedAndTakenApart) {
  using Kind = PlannedRequest::Kind;
  struct Case {
    const char* what;
    uint32_t code;
    Bytes in;
    std::size_t capacity;
    Kind kind;
    // These defaults are expected values too: a case that omits them asserts no error, a zero read
    // length and an empty payload.
    uint32_t error = 0;
    std::size_t readLength = 0;
    std::size_t payload = 0;
  };
  // Descriptor requests need two input bytes and enough room. Bulk reads need five bytes, pipe
  // 0x02 and a little-endian length, capped at 4096 and at capacity minus 4 (12 gives 8). Bulk
  // writes take pipe, 32-bit length and data, with a length past the input cut to what follows (50
  // becomes 2). Sixteen bytes ask for interface info, and the 19-byte input is a configuration
  // switch that carries all 19. Hub and SCSI codes are refused.
  const Case cases[] = {
      {"descriptor", requests::GetDescriptor, {0x02, 0x00}, 261, Kind::Descriptor},
      {"descriptor short input",
       requests::GetDescriptor,
       {0x02},
       261,
       Kind::Rejected,
       syserr::InvalidParameter},
      {"descriptor no room",
       requests::GetDescriptor,
       {0x03, 0x02},
       3,
       Kind::Rejected,
       syserr::InsufficientBuffer},
      {"bulk read wants 4096",
       requests::BulkRead,
       {0x02, 0x00, 0x10, 0, 0},
       4101,
       Kind::BulkRead,
       0,
       4096},
      {"bulk read cut to 4096",
       requests::BulkRead,
       {0x02, 0xFF, 0xFF, 0, 0},
       70000,
       Kind::BulkRead,
       0,
       4096},
      {"bulk read cut to output",
       requests::BulkRead,
       {0x02, 0x00, 0x10, 0, 0},
       12,
       Kind::BulkRead,
       0,
       8},
      {"bulk read short",
       requests::BulkRead,
       {0x02, 0x00},
       4101,
       Kind::Rejected,
       syserr::InvalidParameter},
      {"bulk read other pipe",
       requests::BulkRead,
       {0x03, 0x00, 0x10, 0, 0},
       4101,
       Kind::Rejected,
       syserr::InvalidParameter},
      {"bulk write",
       requests::BulkWrite,
       {0x02, 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       Kind::BulkWrite,
       0,
       0,
       3},
      {"bulk write length past the request",
       requests::BulkWrite,
       {0x02, 50, 0, 0, 0, 'a', 'b'},
       0,
       Kind::BulkWrite,
       0,
       0,
       2},
      {"interface info", requests::InterfaceDescriptor, Bytes(16), 261, Kind::InterfaceInfo},
      {"interface info short", requests::InterfaceDescriptor, Bytes(15), 261, Kind::Rejected,
       syserr::InvalidParameter},
      {"configuration switch",
       requests::InterfaceDescriptor,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0},
       0,
       Kind::ConfigurationSwitch,
       0,
       0,
       19},
      {"hub request", requests::HubNodeInformation, Bytes(76), 76, Kind::Rejected,
       syserr::InvalidFunction},
      {"scsi", requests::ScsiPassThrough, Bytes(44), 0, Kind::Rejected, syserr::InvalidFunction},
  };
  for (const auto& c : cases) {
    auto plan = planRequest(c.code, c.in, c.capacity);
    EXPECT_EQ(plan.kind, c.kind) << c.what;
    EXPECT_EQ(plan.error, c.error) << c.what;
    EXPECT_EQ(plan.readLength, c.readLength) << c.what;
    EXPECT_EQ(plan.payload.size(), c.payload) << c.what;
  }
  // The payload is exactly the three declared bytes after the 5-byte head; the trailing 0 is not
  // part of it.
  Bytes write = {0x02, 3, 0, 0, 0, 'a', 'b', 'c', 0};
  auto plan = planRequest(requests::BulkWrite, write, 0);
  EXPECT_EQ(Bytes(plan.payload.begin(), plan.payload.end()), (Bytes{'a', 'b', 'c'}));
}

TEST(Requests, ControlTakesTheSetupPacketAndItsDataStage) {
  // A "Z3R" frame as sent: 41 02 0000 0800 wLength 000A, then ten bytes.
  Bytes frame = {0x41, 0x02, 0x00, 0x00, 0x08, 0x00, 0x0A, 0x00, 0x00,
                 0x00, 0x01, 0x23, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02};
  // The first eight bytes form the setup packet with little-endian 16-bit fields, and whatever
  // follows is the data stage. 0x41 has the direction bit clear, so it is an OUT request, and its
  // recipient is an interface.
  auto plan = planRequest(requests::Control, frame, 128);
  ASSERT_EQ(plan.kind, PlannedRequest::Kind::Control);
  EXPECT_FALSE(plan.control.setup.isIn());
  EXPECT_TRUE(plan.control.setup.toInterface());
  EXPECT_EQ(plan.control.setup.index, 8);
  EXPECT_EQ(plan.control.setup.length, 10);
  EXPECT_EQ(Bytes(plan.control.out.begin(), plan.control.out.end()),
            Bytes(frame.begin() + 8, frame.end()));

  // wLength larger than what follows: the data stage is what there is.
  frame[6] = 0x40;
  // wLength now reads 0x40 but only ten bytes follow, so both the setup length and the data stage
  // become 10.
  plan = planRequest(requests::Control, frame, 128);
  EXPECT_EQ(plan.control.setup.length, 10);
  EXPECT_EQ(plan.control.out.size(), 10u);

  // Status request C1 00, wIndex 8, wLength 8 and the 00 byte; the fetch
  // with wLength past the output is cut to fit.
  Bytes status = {0xC1, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00};
  // 0xC1 marks an IN request, so the trailing byte is not taken as data to send, and its length of
  // 8 fits in 12 - 4.
  plan = planRequest(requests::Control, status, 12);
  EXPECT_TRUE(plan.control.setup.isIn());
  EXPECT_EQ(plan.control.setup.length, 8);
  EXPECT_TRUE(plan.control.out.empty());
  Bytes fetch = {0xC1, 0x01, 0x01, 0x00, 0x08, 0x00, 0x18, 0x00, 0x00};
  // An IN length is capped at capacity minus the 4-byte header: 28 leaves 24 (0x18), 20 leaves 16,
  // and 3 leaves no room at all.
  EXPECT_EQ(planRequest(requests::Control, fetch, 28).control.setup.length, 0x18);
  EXPECT_EQ(planRequest(requests::Control, fetch, 20).control.setup.length, 16);
  EXPECT_EQ(planRequest(requests::Control, fetch, 3).error, syserr::InsufficientBuffer);
  // Seven bytes cannot hold the 8-byte setup packet.
  EXPECT_EQ(planRequest(requests::Control, Bytes(7), 12).error, syserr::InvalidParameter);

  SetupPacket s{0xC1, 0x01, 0x0001, 0x0008, 0x0018};
  // The fields are written in packet order, each 16-bit field low byte first, so wValue 0x0001
  // becomes 01 00.
  EXPECT_EQ(encodeSetup(s),
            (std::array<uint8_t, 8>{0xC1, 0x01, 0x01, 0x00, 0x08, 0x00, 0x18, 0x00}));
}

TEST(Text, Utf8AndUtf16) {
  const std::string samples[] = {"", "Quorvane Test Command", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC",
                                 "\xF0\x9F\x93\xB1"};
  for (const auto& s : samples) EXPECT_EQ(toUtf8(toUtf16(s)), s);
  EXPECT_EQ(toUtf16("\xF0\x9F\x93\xB1").size(), 2u);  // a surrogate pair
  // Broken sequences become U+FFFD, one per bad byte, and never read past the end.
  EXPECT_EQ(toUtf16("a\xC3"), (std::u16string{u'a', u'\uFFFD'}));
  // The two bytes of this sequence are rejected one at a time, which gives two replacement units.
  EXPECT_EQ(toUtf16("\xC0\x80"), (std::u16string{u'\uFFFD', u'\uFFFD'}));
  EXPECT_EQ(toUtf16("\xED\xA0\x80").size(), 3u);  // an encoded surrogate
  // A lone high surrogate becomes the UTF-8 form of U+FFFD, and the following character is kept.
  EXPECT_EQ(toUtf8(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBDx");
}

TEST(VendorId, ParsesHexText) {
  // Hex digits are taken with or without a 0x prefix and with surrounding spaces. More than four
  // digits, an empty string, non-hex text or a bare prefix give nullopt.
  EXPECT_EQ(parseVendorId("2E5A"), 0x2E5A);
  EXPECT_EQ(parseVendorId("0x22b8"), 0x22B8);
  EXPECT_EQ(parseVendorId(" 1 "), 0x1);
  EXPECT_EQ(parseVendorId(""), std::nullopt);
  EXPECT_EQ(parseVendorId("12345"), std::nullopt);
  EXPECT_EQ(parseVendorId("xyz"), std::nullopt);
  EXPECT_EQ(parseVendorId("0x"), std::nullopt);
}
