/*
 * Builds and parses the text and byte formats of a USB device exchange: identifier strings and
 * paths from vendor, product, bus and port numbers, a property table, length-prefixed replies, and
 * little-endian request bodies. planRequest is the entry point for an incoming request. It routes
 * by code to the matching parse function, checks the caller's output capacity, and returns a plan
 * whose kind says which of its fields are filled. The write functions then fill an output buffer
 * that starts with a little-endian 32-bit data length. toUtf16 and toUtf8 convert text between
 * encodings, replacing malformed input with U+FFFD.
 */
#include "corvel/devices/wire.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "corvel/text/ascii.h"

namespace corvel::devices {

namespace {

// Masks to 16 bits, so the result is always four lowercase hex digits; for example, 0x1234A gives
// "234a".
std::string hex4(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", value & 0xFFFFu);
  return buf;
}

// Masks to 8 bits and always yields two lowercase hex digits.
std::string hex2(unsigned value) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", value & 0xFFu);
  return buf;
}

// Writes the least significant byte first; the caller must keep at + 4 within out.
void putLe32(std::span<uint8_t> out, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(std::span<const uint8_t> in, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return v;
}

uint16_t getLe16(std::span<const uint8_t> in, std::size_t at) {
  // Low byte first: bytes 0x34, 0x12 give 0x1234.
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

}  // namespace

// Accepts one to four hex digits after trimming, with an optional 0x prefix, so every accepted
// value fits in 16 bits. A bare "0x" keeps its prefix, because the size must exceed 2, and then
// fails on 'x'.
std::optional<uint16_t> parseVendorId(std::string_view text) {
  text = text::trim(text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int digit = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : text::toLower(c) - 'a' + 10;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<uint16_t>(value);
}

// For bus 1, ports {2, 3} and interface 5, the result is "1&2.3&0&0005". An empty port list writes
// "0", and a missing interface writes "00".
std::string instanceId(unsigned bus, std::span<const uint8_t> ports,
                       std::optional<uint8_t> interfaceNumber) {
  std::string id = std::to_string(bus) + "&";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) id += '.';
    id += std::to_string(ports[i]);
  }
  if (ports.empty()) id += '0';
  id += "&0&00";
  id += interfaceNumber ? hex2(*interfaceNumber) : std::string("00");
  return id;
}

std::string interfacePath(uint16_t vendorId, uint16_t productId,
                          std::optional<uint8_t> interfaceNumber, std::string_view instance,
                          std::string_view classGuid) {
  std::string path = "\\\\?\\usb#vid_" + hex4(vendorId) + "&pid_" + hex4(productId);
  if (interfaceNumber) path += "&mi_" + hex2(*interfaceNumber);
  path += '#';
  path += instance;
  path += '#';
  path += classGuid;
  return text::lower(path);
}

// Fills the six slots in a fixed order. The location uses the last port, or 0 if there is none, so
// port 3 on bus 1 gives "Port_#0003.Hub_#0001".
DeviceProperties deviceProperties(const PropertySource& s) {
  DeviceProperties p;
  p[0] = s.manufacturer;
  char location[64];
  unsigned port = s.ports.empty() ? 0u : s.ports.back();
  std::snprintf(location, sizeof location, "Port_#%04u.Hub_#%04u", port, s.bus);
  p[1] = location;
  std::string hardware =
      "USB\\VID_" + hex4(s.vendorId) + "&PID_" + hex4(s.productId) + "&REV_" + hex4(s.revision);
  if (s.interfaceNumber) hardware += "&MI_" + hex2(*s.interfaceNumber);
  p[2] = text::upper(hardware);
  p[3] = s.description;
  char driver[16];
  // The modulo keeps the index to four digits, so the text always fits in driver.
  std::snprintf(driver, sizeof driver, "\\%04u", s.driverIndex % 10000u);
  p[4] = std::string(classes::Phone) + driver;
  p[5] = "";
  return p;
}

// Leaves out untouched and reports false when it cannot hold the header; dataLength is cut to 32
// bits.
bool writeReplyHeader(std::span<uint8_t> out, std::size_t dataLength) {
  if (out.size() < kReplyHeaderSize) return false;
  putLe32(out, 0, static_cast<uint32_t>(dataLength));
  return true;
}

// Writes the text as UTF-16 little-endian after the header and ends it with a NUL unit that the
// header length counts. With 10 bytes after the header, room is 5, so at most 4 units are kept and
// the header records 10. An odd trailing byte stays unused.
std::size_t writeTextReply(std::span<uint8_t> out, std::string_view utf8Text) {
  if (out.size() < kReplyHeaderSize) return 0;
  std::u16string text = toUtf16(utf8Text);
  std::size_t room = (out.size() - kReplyHeaderSize) / 2;  // UTF-16 units that fit
  // Fewer than two bytes after the header cannot hold even the NUL, so only an empty reply of
  // length 0 is written.
  if (room == 0) {
    writeReplyHeader(out, 0);
    return kReplyHeaderSize;
  }
  // Keep one unit for the NUL.
  if (text.size() > room - 1) text.resize(room - 1);
  std::size_t at = kReplyHeaderSize;
  for (char16_t c : text) {
    out[at++] = static_cast<uint8_t>(c & 0xFF);
    out[at++] = static_cast<uint8_t>(c >> 8);
  }
  out[at++] = 0;
  out[at++] = 0;
  writeReplyHeader(out, at - kReplyHeaderSize);
  return at;
}

// Builds a zero-filled, fixed-size reply. Its bytes follow the standard interface descriptor:
// length 9, type 4, interface number, alternate setting 0, one or two endpoints, class and
// subclass 0xFF, and a protocol byte equal to the interface number. If out is smaller, the copy is
// cut short while the header still states the full size.
std::size_t writeInterfaceReply(std::span<uint8_t> out, bool bulk, uint8_t interfaceNumber) {
  std::array<uint8_t, kInterfaceReplySize> reply{};
  putLe32(reply, 0, static_cast<uint32_t>(kInterfaceReplySize - kReplyHeaderSize));
  // The rest follows an interface descriptor's layout from byte 4.
  reply[4] = 9;
  reply[5] = 4;
  reply[6] = interfaceNumber;
  reply[7] = 0;
  reply[8] = bulk ? 2 : 1;
  reply[9] = 0xFF;
  reply[10] = 0xFF;
  reply[11] = interfaceNumber;
  std::size_t n = std::min(out.size(), reply.size());
  std::copy_n(reply.begin(), n, out.begin());
  return n;
}

// Uses only the first two bytes; any further bytes are ignored.
std::optional<DescriptorRequest> parseDescriptorRequest(std::span<const uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  return DescriptorRequest{in[0], in[1]};
}

// Decodes the 8-byte setup packet. For OUT transfers, out views the bytes that follow in, so in
// must outlive the result, and length shrinks to what is present: a declared 64 with 10 bytes
// following gives 10. IN lengths are left for planRequest to clamp.
std::optional<ControlRequest> parseControlRequest(std::span<const uint8_t> in) {
  if (in.size() < 8) return std::nullopt;
  ControlRequest r;
  r.setup.requestType = in[0];
  r.setup.request = in[1];
  r.setup.value = getLe16(in, 2);
  r.setup.index = getLe16(in, 4);
  r.setup.length = getLe16(in, 6);
  if (!r.setup.isIn()) {
    std::size_t available = in.size() - 8;
    std::size_t n = std::min<std::size_t>(available, r.setup.length);
    r.out = in.subspan(8, n);
    r.setup.length = static_cast<uint16_t>(n);
  }
  return r;
}

// Writes the same layout that parseControlRequest reads, low bytes first.
std::array<uint8_t, 8> encodeSetup(const SetupPacket& s) {
  return {s.requestType,
          s.request,
          static_cast<uint8_t>(s.value & 0xFF),
          static_cast<uint8_t>(s.value >> 8),
          static_cast<uint8_t>(s.index & 0xFF),
          static_cast<uint8_t>(s.index >> 8),
          static_cast<uint8_t>(s.length & 0xFF),
          static_cast<uint8_t>(s.length >> 8)};
}

// Expects the byte 0x02, a 32-bit little-endian length, then the payload. A length past the end is
// cut to the bytes available, and the span views in.
std::optional<std::span<const uint8_t>> parseBulkWrite(std::span<const uint8_t> in) {
  if (in.size() < 5 || in[0] != 0x02) return std::nullopt;
  std::size_t length = getLe32(in, 1);
  std::size_t available = in.size() - 5;
  return in.subspan(5, std::min(length, available));
}

// Same prefix as a bulk write, but only the requested length is returned; any trailing bytes are
// ignored.
std::optional<uint32_t> parseBulkRead(std::span<const uint8_t> in) {
  if (in.size() < 5 || in[0] != 0x02) return std::nullopt;
  return getLe32(in, 1);
}

PlannedRequest planRequest(uint32_t code, std::span<const uint8_t> in, std::size_t outCapacity) {
  using Kind = PlannedRequest::Kind;
  PlannedRequest plan;
  // Sets the rejection kind and error, then returns a copy of plan for the caller to return.
  auto reject = [&](uint32_t error) {
    plan.kind = Kind::Rejected;
    plan.error = error;
    return plan;
  };
  switch (code) {
    case requests::GetDescriptor: {
      auto d = parseDescriptorRequest(in);
      if (!d) return reject(syserr::InvalidParameter);
      if (outCapacity < kReplyHeaderSize) return reject(syserr::InsufficientBuffer);
      plan.kind = Kind::Descriptor;
      plan.descriptor = *d;
      return plan;
    }
    case requests::Control: {
      auto c = parseControlRequest(in);
      if (!c) return reject(syserr::InvalidParameter);
      if (c->setup.isIn()) {
        if (outCapacity < kReplyHeaderSize) return reject(syserr::InsufficientBuffer);
        // Keeps an IN transfer within the space after the header: a request for 255 with 64 bytes
        // of room becomes 64.
        c->setup.length = static_cast<uint16_t>(
            std::min<std::size_t>(c->setup.length, outCapacity - kReplyHeaderSize));
      }
      plan.kind = Kind::Control;
      plan.control = *c;
      return plan;
    }
    case requests::BulkWrite: {
      auto payload = parseBulkWrite(in);
      if (!payload) return reject(syserr::InvalidParameter);
      plan.kind = Kind::BulkWrite;
      plan.payload = *payload;
      return plan;
    }
    case requests::BulkRead: {
      auto wanted = parseBulkRead(in);
      if (!wanted) return reject(syserr::InvalidParameter);
      if (outCapacity < kReplyHeaderSize) return reject(syserr::InsufficientBuffer);
      plan.kind = Kind::BulkRead;
      // Reads the smallest of the requested length, the room after the header and
      // kBulkReadMaxData.
      plan.readLength = std::min<std::size_t>(
          {static_cast<std::size_t>(*wanted), outCapacity - kReplyHeaderSize, kBulkReadMaxData});
      return plan;
    }
    case requests::InterfaceDescriptor:
      // A 19-byte input is checked before the minimum size and is passed on whole as a
      // configuration switch.
      if (in.size() == 19) {
        plan.kind = Kind::ConfigurationSwitch;
        plan.payload = in;
        return plan;
      }
      if (in.size() < kInterfaceRequestSize) return reject(syserr::InvalidParameter);
      // Any nonzero capacity is enough, since writeInterfaceReply truncates to fit.
      if (outCapacity == 0) return reject(syserr::InsufficientBuffer);
      plan.kind = Kind::InterfaceInfo;
      return plan;
    default:
      return reject(syserr::InvalidFunction);
  }
}

// Decodes each sequence from its lead byte. A truncated sequence, a bad continuation byte, an
// overlong form, a value above 0x10FFFF or a surrogate yields U+FFFD and advances by one byte, so
// the next byte is examined afresh. Code points from U+10000 become a pair: U+1F600 gives D83D
// DE00.
std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned c = byte(i);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= s.size();
      // 0x7F >> len leaves 5, 4 or 3 payload bits in the lead byte for lengths 2, 3 and 4.
      char32_t v = c & (0x7Fu >> len);
      for (std::size_t k = 1; ok && k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (byte(i + k) & 0x3Fu);
      }
      static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= minimum[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Joins a valid high-low surrogate pair, so D83D DE00 gives 0x1F600, and turns any lone surrogate
// into U+FFFD before encoding the code point in one to four bytes.
std::string toUtf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace corvel::devices
