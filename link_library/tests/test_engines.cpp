// The link library's pure engines: the text buffer, the error table,
// "Zenlo.ini", device paths, the test-command log lines and the activity
// rule. The hex text and reply counting are in test_hex_text.cpp.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/sui.h"
#include "device/suid.h"
#include "exports/activity.h"
#include "zenlo.h"
#include "instance/zenlo_ini.h"
#include "results/link_errors.h"
#include "instance/testcmd_log.h"
#include "text/text_buf.h"

namespace zenlo {
namespace {

// ----- TextBuf -----

TEST(ZenloTextBuf, FindAndCursorWalk) {
  // Find returns the offset of the first match: "mi_" starts at 22. An empty or null needle, a
  // needle longer than the text, and an empty buffer all give -1.
  TextBuf path("usb#vid_0001&pid_0002&mi_03#x");
  EXPECT_EQ(path.Find("mi_"), 22);
  EXPECT_EQ(path.Find(""), -1);
  EXPECT_EQ(path.Find(nullptr), -1);
  EXPECT_EQ(TextBuf("ab").Find("abc"), -1);
  EXPECT_EQ(TextBuf().Find("a"), -1);

  // FindFirst starts a cursor walk and FindNext moves it forward: 1, 3, 5, then -1.
  TextBuf hashes("1#2#3#4");
  EXPECT_EQ(hashes.FindFirst('#'), 1);
  EXPECT_EQ(hashes.FindNext('#'), 3);
  EXPECT_EQ(hashes.FindNext('#'), 5);
  EXPECT_EQ(hashes.FindNext('#'), -1);
  EXPECT_EQ(hashes.Cursor(), -1);
  // A miss resets the cursor, so the walk starts again from the front.
  EXPECT_EQ(hashes.FindNext('#'), 1);
  // FindLast returns the last match without moving the cursor, which stays at 1.
  EXPECT_EQ(hashes.FindLast('#'), 5);
  EXPECT_EQ(hashes.Cursor(), 1);
}

TEST(ZenloTextBuf, TruncateDropFrontReverse) {
  // Truncate(n) cuts n characters from the end: the 17-character id becomes 14 characters. Asking
  // for 0 returns 0 and changes nothing. Asking for more than the length empties the text and
  // returns 1.
  TextBuf id("6&2a5e6b5f&0&0008");
  EXPECT_EQ(id.Truncate(3), 1);
  EXPECT_STREQ(id.c_str(), "6&2a5e6b5f&0&0");
  EXPECT_EQ(id.Truncate(0), 0);
  EXPECT_EQ(id.Truncate(20), 1);
  EXPECT_EQ(id.Length(), 0);

  TextBuf ip("IP=10.0.0.1");
  // DropFront shifts the text left but keeps the buffer length of 11, zero-filling the freed tail,
  // as the three NUL bytes at 8 to 10 show. Dropping more than the length only blanks the first
  // byte.
  ip.DropFront(3);
  EXPECT_STREQ(ip.c_str(), "10.0.0.1");
  EXPECT_EQ(ip.Length(), 11);
  EXPECT_EQ(std::memcmp(ip.Storage() + 8, "\0\0\0", 3), 0);
  ip.DropFront(50);
  EXPECT_EQ(ip.Storage()[0], '\0');
  EXPECT_EQ(ip.Length(), 11);

  TextBuf one("a");
  // Reverse returns 0 when there is nothing to swap (one character or none) and 1 when it
  // reversed.
  EXPECT_EQ(one.Reverse(), 0);
  EXPECT_STREQ(one.c_str(), "a");
  TextBuf abc("abc");
  EXPECT_EQ(abc.Reverse(), 1);
  EXPECT_STREQ(abc.c_str(), "cba");
  EXPECT_EQ(TextBuf().Reverse(), 0);
}

TEST(ZenloTextBuf, StorageEqualityAndCopies) {
  TextBuf none;
  TextBuf empty("");
  // A default buffer has no storage, while one built from "" has storage. They still compare
  // equal, and a null text equals the storage-less buffer.
  EXPECT_EQ(none.Storage(), nullptr);
  ASSERT_NE(empty.Storage(), nullptr);
  EXPECT_TRUE(none.Equals(empty));
  EXPECT_TRUE(none.EqualsText(nullptr));
  EXPECT_TRUE(empty.EqualsText(""));
  EXPECT_TRUE(empty.DiffersFrom("x"));

  TextBuf text("VID_AB&Mi_0F");
  text.ToLower();
  EXPECT_STREQ(text.c_str(), "vid_ab&mi_0f");

  // The copy is deep: appending to it leaves text unchanged, and appending a buffer to itself
  // doubles it.
  TextBuf copy(text);
  copy.AppendChar('!');
  EXPECT_STREQ(text.c_str(), "vid_ab&mi_0f");
  copy.Append(copy);
  EXPECT_STREQ(copy.c_str(), "vid_ab&mi_0f!vid_ab&mi_0f!");
  // Assign(nullptr) frees the storage, and copying from the storage-less buffer keeps it null.
  // Appending text to a null buffer works, while appending an empty buffer adds nothing.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Storage(), nullptr);
  copy.CopyFrom(none);
  EXPECT_EQ(copy.Storage(), nullptr);
  copy.AppendText("x");
  copy.Append(none);
  EXPECT_STREQ(copy.c_str(), "x");

  // Allocate(0) returns 0 and keeps the contents. Allocate(3, 'z') replaces them with three 'z'
  // characters.
  EXPECT_EQ(copy.Allocate(0, 'z'), 0);
  EXPECT_STREQ(copy.c_str(), "x");
  EXPECT_EQ(copy.Allocate(3, 'z'), 1);
  EXPECT_STREQ(copy.c_str(), "zzz");
  copy.Fill('q');
  EXPECT_STREQ(copy.c_str(), "qqq");
  EXPECT_EQ(*copy.At(1), 'q');
  // An out-of-range At returns the start of storage rather than null. Only a buffer with no
  // storage gives null.
  EXPECT_EQ(copy.At(9), copy.Storage());
  EXPECT_EQ(none.At(0), nullptr);
}

// ----- the error table -----

TEST(ZenloLinkErrors, TableLayoutAndTextBoundaries) {
  const auto table = LinkErrorTable();
  ASSERT_EQ(table.size(), 104u);
  for (size_t i = 0; i < table.size(); ++i) {
    // The first 54 entries have codes 0 to 53, and the rest are offset by 203. Index 54 is code
    // 257 and index 103 is code 306, so code 288 sits at index 85.
    const int32_t expected = i < 54 ? static_cast<int32_t>(i) : static_cast<int32_t>(i) + 203;
    EXPECT_EQ(table[i].code, expected);
    ASSERT_NE(table[i].text, nullptr);
    // Every text fits the 257-byte buffer that ZenloGetErrorStr fills.
    EXPECT_LE(std::strlen(table[i].text), 256u);
  }
  EXPECT_STREQ(table[0].text, "No error. USB Communication/Enumeration successful.");
  EXPECT_STREQ(table[288 - 203].text, "Rx response was larger than 4K buffer allows.");
  EXPECT_NE(std::string(table[17].text).find("vendor ID found in device path"), std::string::npos);
  EXPECT_EQ(std::string(table[103].text).rfind("Undefined error occured. Please contact ", 0), 0u);

  struct Case {
    int32_t code;
    int32_t result;
    int32_t textOf;
  };
  // Each case gives the code, the return value and the code whose text must be copied. Codes 0 to
  // 52 and 257 to 305 return 1 with their own text. Code 53, the gap between 54 and 256, and
  // negative codes return 0 with code 53's text. Code 306 and anything above it return 0 with code
  // 306's text.
  const Case cases[] = {
      {0, 1, 0},     {52, 1, 52},   {53, 0, 53},    {256, 0, 53}, {257, 1, 257},
      {305, 1, 305}, {306, 0, 306}, {1000, 0, 306}, {-1, 0, 53},  {(13 << 16) | 33, 0, 306}};
  for (const Case& c : cases) {
    char text[257];
    // The buffer is pre-filled with 'x' so that the string comparison also proves a terminator was
    // written.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(ZenloGetErrorStr(c.code, text), c.result) << c.code;
    EXPECT_STREQ(text, LinkErrorText(c.textOf)) << c.code;
  }
  // A null buffer returns 0.
  EXPECT_EQ(ZenloGetErrorStr(0, nullptr), 0);
}

// ----- "Zenlo.ini" -----

TEST(ZenloIniFile, KeysLineEndsAndLastLine) {
  struct Case {
    const char* content;
    int32_t loggerMode;
    bool tcLogger;
    int32_t ringSize;
  };
  // CRLF, LF and a last line without a line end all parse. The mode word is case-sensitive: "drly"
  // sets mode 0 rather than leaving it unset. The ring size takes the leading number after spaces
  // ("4096kb" gives 4096), reads text as 0, and clamps overflow to 2147483647.
  const Case cases[] = {
      {"DL_LOG_STATE=DRLY\r\n", 8, false, -1},
      {"DL_LOG_STATE=DRLY\n", 8, false, -1},
      {"DL_LOG_STATE=DRLY", 8, false, -1},
      {"DL_LOG_STATE=drly\n", 0, false, -1},
      {"TC_LOGGER=ENABLED\n", -1, true, -1},
      {"TC_LOGGER=ENABLED\r\n", -1, true, -1},
      {"TC_LOGGER=ENABLED", -1, true, -1},
      {"TC_LOGGER=DISABLED\n", -1, false, -1},
      {"x\nDL_RBUF_SIZE=1048576", -1, false, 1048576},
      {"DL_RBUF_SIZE= 4096kb\r\n", -1, false, 4096},
      {"DL_RBUF_SIZE=none\n", -1, false, 0},
      {"DL_RBUF_SIZE=99999999999\n", -1, false, 2147483647},
  };
  for (const Case& c : cases) {
    const ZenloIni ini = ParseZenloIni(c.content);
    EXPECT_EQ(ini.loggerMode.value_or(-1), c.loggerMode) << c.content;
    EXPECT_EQ(ini.tcLogger, c.tcLogger) << c.content;
    EXPECT_EQ(ini.ringSize.value_or(-1), c.ringSize) << c.content;
  }

  // The ';' line is skipped, spaces around '=' are allowed, and "USB_MODEM_SWITCH ENABLED" with no
  // '=' still sets the switch to 0. The backend value is trimmed of its surrounding spaces.
  const ZenloIni all = ParseZenloIni(
      "; start-up\r\nAUTO_START = ENABLED\r\nUSB_MODEM_SWITCH ENABLED\r\n"
      "DL_LOG_FILE_SZ=16384\r\nDEVICE_BACKEND = simulated \r\n");
  EXPECT_TRUE(all.autoStart);
  EXPECT_EQ(all.modemSwitch.value_or(-1), 0);
  EXPECT_EQ(all.datalogFileSize.value_or(-1), 16384);
  EXPECT_EQ(all.deviceBackend.value_or(""), "simulated");

  // DISABLED clears auto start, and "off" leaves the modem switch unset.
  const ZenloIni none = ParseZenloIni("AUTO_START=DISABLED\nUSB_MODEM_SWITCH=off\n");
  EXPECT_FALSE(none.autoStart);
  EXPECT_FALSE(none.modemSwitch.has_value());

  const char* words[] = {"MCNT", "DCNT", "BCNT", "MFL", "DFL", "BFL", "MRLY", "DRLY", "BRLY"};
  // The nine words map to modes 1 to 9 in order, and only an exact match counts: a trailing space
  // gives 0.
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(LoggerModeFromWord(words[i]), i + 1);
  EXPECT_EQ(LoggerModeFromWord("MCNT "), 0);
}

// ----- device paths -----

TEST(ZenloDevicePath, ParsingAndClassVectors) {
  struct Case {
    std::string path;
    std::string mfg;
    int32_t type;
    uint16_t pid;
    std::string instance;
    int32_t framing;
    int32_t protocol;
  };
  const std::string phone(kPhoneClass);
  const std::string net(kNetworkClass);
  // The pid is read as hex after "pid_" and the instance id sits between the third and fourth '#'.
  // A "mi_" with two hex digits sets the type (08 gives 8, 0f gives 15) and leaves framing unset.
  // With no usable "mi_", the type is flash with bulk transfer. A path that ends before its '#'
  // fields gives an empty type and instance. Network-class paths are socket transports, and their
  // framing depends on the manufacturer text.
  const Case cases[] = {
      {"\\\\?\\usb#vid_2e5a&pid_a0b1&mi_08#6&2a5e6b5f&0&0008#" + phone, "", 8, 0xA0B1,
       "6&2a5e6b5f&0&0008", SUID_FRAME_NONE, SUID_DATA_NONE},
      {"\\\\?\\usb#vid_2e5a&pid_a0b1#7&1&0&0000#" + phone, "", SUID_TYPE_FLASH, 0xA0B1,
       "7&1&0&0000", SUID_FRAME_FLASH, SUID_DATA_BULK},
      {"\\\\?\\usb#vid_2e5a&pid_0001&mi_0f#1&2#" + phone, "", 15, 0x0001, "1&2", SUID_FRAME_NONE,
       SUID_DATA_NONE},
      // "mi_" without two hex digits names no interface.
      {"\\\\?\\usb#vid_2e5a&pid_0001&mi_x1#1&2#" + phone, "", SUID_TYPE_FLASH, 1, "1&2",
       SUID_FRAME_FLASH, SUID_DATA_BULK},
      {"\\\\?\\usb#vid_2e5a&pid_0001&mi_0", "", SUID_TYPE_EMPTY, 1, "", SUID_FRAME_NONE,
       SUID_DATA_NONE},
      {"\\\\?\\usb#vid_2e5a&pid_7001#5&3&0#" + net + "\\{abc}", "Quorvane Inc", SUID_TYPE_EMPTY,
       0x7001, "5&3&0", SUID_FRAME_HDR8, SUID_DATA_SOCK},
      {"\\\\?\\usb#vid_2e5a&pid_7001#5&3&0#" + net, "Other", SUID_TYPE_EMPTY, 0x7001, "5&3&0",
       SUID_FRAME_HDR12, SUID_DATA_SOCK},
  };
  for (const Case& c : cases) {
    SUID record;
    record.path.Assign(c.path.c_str());
    record.properties[kPropMfg].Assign(c.mfg.c_str());
    record.ParseDevicePath();
    EXPECT_EQ(record.type, c.type) << c.path;
    EXPECT_EQ(record.pid, c.pid) << c.path;
    EXPECT_EQ(record.instanceId.Str(), c.instance) << c.path;
    EXPECT_EQ(record.framing, c.framing) << c.path;
    EXPECT_EQ(record.dataProtocol, c.protocol) << c.path;
  }
  SUID adapter;
  adapter.path.Assign(("\\\\?\\usb#vid_2e5a&pid_7001#5&3&0#" + net + "\\{abc}").c_str());
  adapter.ParseDevicePath();
  // The adapter GUID is the text after the class backslash.
  EXPECT_EQ(adapter.adapterGuid.Str(), "{abc}");
  SUID first;
  first.path.Assign(cases[0].path.c_str());
  first.ParseDevicePath();
  EXPECT_EQ(first.instanceDigit, 8);
}

TEST(ZenloRequestShapes, BulkRequestLengthsAndAtCommands) {
  // The worked lengths are 10 to 16, 20 to 36 and 4090 to 4096. Every payload from 4083 to 4089
  // gives a request longer than 4096.
  EXPECT_EQ(BulkRequestLength(10), 16u);
  EXPECT_EQ(BulkRequestLength(20), 36u);
  EXPECT_EQ(BulkRequestLength(4090), 4096u);
  for (size_t n = 4083; n <= 4089; ++n) EXPECT_GT(BulkRequestLength(n), 4096u) << n;

  auto at = [](const char* text) {
    return IsAtCommand({reinterpret_cast<const uint8_t*>(text), std::strlen(text)});
  };
  EXPECT_TRUE(at("at+cgmr\r"));
  EXPECT_TRUE(at("AT\r"));
  // "AT" counts only at the very start, in either case. Embedded after other bytes it does not
  // count, and a lone "A" is too short.
  EXPECT_FALSE(at("\x4b\x41T"));  // "AT" inside a frame does not make it text
  EXPECT_FALSE(at("A"));
}

// ----- the test-command log and the activity rule -----

TEST(ZenloTestCmdLog, LinesCutByTransport) {
  const std::string hex40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    std::string text;
    int32_t transport;
    int direction;
    std::string body;
  };
  // For control replies (direction 0), the first 16 hex digits (8 bytes) are cut and a space
  // follows the next 16. Direction 1 cuts 20 digits, and text too short to cut gives an empty
  // body. For bulk, nothing is cut and a space follows each 24 digits. Transport 6 passes the text
  // through unchanged.
  const Case cases[] = {
      {hex40, SUID_DATA_CTRL, 0, hex40.substr(16, 16) + " " + hex40.substr(32)},
      {hex40.substr(0, 32), SUID_DATA_CTRL, 0, hex40.substr(16, 16)},
      {hex40.substr(0, 32), SUID_DATA_CTRL, 1, hex40.substr(20, 12)},
      {"0102", SUID_DATA_CTRL, 0, ""},
      {hex40.substr(0, 32), SUID_DATA_BULK, 1, hex40.substr(0, 24) + " " + hex40.substr(24, 8)},
      {hex40.substr(0, 24), SUID_DATA_BULK, 0, hex40.substr(0, 24) + " "},
      {"0123456789", SUID_DATA_BULK, 0, "0123456789"},
      {"Arrival Event: \r\n", 6, 0, "Arrival Event: \r\n"},
  };
  for (const Case& c : cases) {
    // The time is printed with seven integer digits and three decimals, and each line ends with
    // CRLF.
    EXPECT_EQ(TestCmdLogLine(0.123, c.text, c.transport, c.direction),
              "0000000.123 ms: " + c.body + "\r\n")
        << c.text;
  }
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, so the name ends with a two-digit year, the
  // month plus one, then day and time, separated by underscores.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  const std::string name = DefaultTcLogName(t);
  EXPECT_EQ(name.substr(name.size() - 21), "24_03_05_09_07_03.log");
}

TEST(ZenloActivity, OnePostPerSecond) {
  std::atomic<int64_t> last{0};
  // The first call posts and records 5000. Calls at 5400 and 6000 are within 1000 ms of it, so
  // they are not due.
  EXPECT_TRUE(ActivityDue(last, 5000));
  EXPECT_FALSE(ActivityDue(last, 5400));
  EXPECT_FALSE(ActivityDue(last, 6000));
  EXPECT_TRUE(ActivityDue(last, 6001));  // clears the record...
  EXPECT_TRUE(ActivityDue(last, 6002));  // ...so the next one posts too
  EXPECT_FALSE(ActivityDue(last, 6003));
}

// ----- exports that need no started link -----

TEST(ZenloExports, VersionAndNullArguments) {
  // The version text is 23 characters, so the 24-byte buffer below holds it with its terminator.
  EXPECT_STREQ(ZenloGetVers(), "Zenlo.dll_Version_2.3.1");
  int32_t first = 0;
  int32_t second = 0;
  EXPECT_EQ(ZenloGetVersNum(&first, &second), 0);
  EXPECT_EQ(first, 515);
  EXPECT_EQ(second, 256);
  // A null output argument returns 260.
  EXPECT_EQ(ZenloGetVersNum(nullptr, &second), 260);
  char version[24];
  EXPECT_EQ(ZenloGetVersParm(version), 0);
  EXPECT_STREQ(version, "Zenlo.dll_Version_2.3.1");
  EXPECT_EQ(ZenloGetVersParm(nullptr), 260);
  int32_t a = 7;
  int32_t b = 7;
  // With a null framing pointer the call returns 260 before writing anything, so `a` keeps its 7.
  EXPECT_EQ(ZenloGetUSBTransport(&a, &b, 8, 1, nullptr), 260);
  EXPECT_EQ(a, 7);
}

}  // namespace
}  // namespace zenlo
