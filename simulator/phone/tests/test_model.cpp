// The phone model: element addressing and status bytes, writes and their
// persistence, the information commands and the mode state.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "sim_test_support.h"

using namespace corvel::sim;
using namespace simtest;

namespace {

// The address is element id, record, offset and length, each as a 16-bit big-endian word.
CommandReply rdelem(PhoneModel& p, std::uint16_t id, std::uint16_t rec, std::uint16_t off,
                    std::uint16_t len) {
  return p.execute(kRdelem, address(id, rec, off, len));
}

}  // namespace

TEST(Elements, AddressingGivesTheElementStatusBytes) {
  PhoneModel phone(config());
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
    std::size_t dataBytes;
  };
  // Bit 9999 of the flex table lies in byte 9999 / 8 = 1249, the last byte of the 1250-byte record
  // 1. The last feature value sits at 9999 * 4 = 39996. A CDMA id is its GSM id plus 10000 (294 to
  // 10294). Records count from 1, and element 100 has four. The short address is 7 bytes where a
  // full one is 8.
  const Case cases[] = {
      {"global flex table, bit 9999", address(50, 1, 1249, 1), status::Success, 1},
      {"local flex, CDMA id", address(10294, 1, 0, 1), status::Success, 1},
      {"feature state, last feature", address(77, 1, 9998, 1), status::Success, 1},
      {"feature value, last feature", address(81, 1, 39996, 4), status::Success, 4},
      {"whole IMEI", address(4, 1, 0, 9), status::Success, 9},
      {"CDMA flex version, 80 bytes", address(10383, 1, 0, 80), status::Success, 80},
      {"multi-record element, record 4", address(100, 4, 0, 64), status::Success, 64},
      {"record 0", address(50, 0, 0, 1), status::BadRecordNumber, 0},
      {"record past the last", address(100, 5, 0, 1), status::BadRecordNumber, 0},
      {"element the phone lacks", address(9999, 1, 0, 1), status::BadRecordNumber, 0},
      {"length 0", address(50, 1, 0, 0), status::BadLength, 0},
      {"read past the record", address(50, 1, 1249, 2), status::BadLength, 0},
      {"address too short", hex("00 32 00 01 00 00 00"), status::BadLength, 0},
  };
  // On success a reply is the status byte then the data; on failure it is the status alone. failed
  // is set exactly when the status is not Success.
  for (const auto& c : cases) {
    const auto reply = phone.execute(kRdelem, c.request);
    ASSERT_FALSE(reply.data.empty()) << c.what;
    EXPECT_EQ(reply.data[0], c.status) << c.what;
    EXPECT_EQ(reply.failed, c.status != status::Success) << c.what;
    EXPECT_EQ(reply.data.size(), 1 + c.dataBytes) << c.what;
  }
}

TEST(Elements, WritesGiveTheElementStatusBytes) {
  PhoneModel phone(config());
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
  };
  // Writes answer with the status byte alone. An unknown element or a missing record gives
  // BadRecordNumber, and a data length that differs from the stated length gives BadLength.
  // Running past the record's end gives WriteAccessOutOfBound, where the same range on a read
  // gives BadLength. IMEI and flex version refuse writes with NotAllowed.
  const Case cases[] = {
      {"one flex byte", concat(address(50, 1, 3, 1), hex("A5")), status::Success},
      {"IMEI is read-only", concat(address(4, 1, 0, 1), hex("00")), status::NotAllowed},
      {"flex version is read-only", concat(address(383, 1, 0, 1), hex("41")), status::NotAllowed},
      {"record 2 of a one-record element", concat(address(50, 2, 0, 1), hex("00")),
       status::BadRecordNumber},
      {"unknown element", concat(address(12345, 1, 0, 1), hex("00")), status::BadRecordNumber},
      {"data shorter than its length", concat(address(50, 1, 0, 2), hex("00")), status::BadLength},
      {"data longer than its length", concat(address(50, 1, 0, 1), hex("00 01")),
       status::BadLength},
      {"no data", address(50, 1, 0, 0), status::BadLength},
      {"write past the record's end", concat(address(50, 1, 1249, 2), hex("00 01")),
       status::WriteAccessOutOfBound},
  };
  for (const auto& c : cases) {
    const auto reply = phone.execute(kStelem, c.request);
    EXPECT_EQ(reply.data, Bytes{c.status}) << c.what;
  }
}

TEST(Elements, StelemThenRdelemRoundTripsAndLeavesNeighboursAlone) {
  PhoneModel phone(config());
  // Twelve bytes from offset 0 cover the four written bytes and their neighbours on both sides.
  const auto before = rdelem(phone, 78, 1, 0, 12).data;
  ASSERT_EQ(phone.execute(kStelem, concat(address(78, 1, 4, 4), hex("11 22 33 44"))).data,
            Bytes{0x00});
  const auto after = rdelem(phone, 78, 1, 0, 12).data;
  Bytes expected = before;
  // The expected bytes start at 1 + 4 because index 0 of the reply is the status byte.
  std::copy_n(hex("11 22 33 44").begin(), 4, expected.begin() + 1 + 4);
  EXPECT_EQ(after, expected);
  // GSM and CDMA elements are kept apart.
  EXPECT_NE(rdelem(phone, 10078, 1, 4, 4).data, hex("00 11 22 33 44"));
}

TEST(Elements, UnwrittenBytesFollowTheFillPattern) {
  PhoneModel phone(config());
  Bytes out;
  // Bytes never written come from (id * 7 + 13 + offset + i) & 0xFF. For element 294 at offset 10:
  // 2058 + 13 + 10 = 2081, and 2081 & 0xFF = 33, so the bytes read 0x21, 0x22, 0x23.
  ASSERT_EQ(phone.readElement(294, 1, 10, 3, out), status::Success);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], (294 * 7 + 13 + 10 + i) & 0xFF);
}

TEST(Information, ImeiDecodesTheWayTheToolShowsIt) {
  PhoneConfig c = config();
  c.imei = "123456789012345";
  PhoneModel phone(c);
  // The IMEI element is 9 bytes after the status byte.
  const auto reply = rdelem(phone, 4, 1, 0, 9);
  ASSERT_EQ(reply.data[0], status::Success);
  // The tool swaps the two digits of each byte and shows characters 4-17.
  std::string swapped;
  for (std::size_t i = 1; i < reply.data.size(); ++i) {
    const std::string pair = toHex(ByteView(&reply.data[i], 1));
    swapped += pair[1];
    swapped += pair[0];
  }
  // After swapping each byte's digits, the first three characters are always "80A". The next 14
  // are the first 14 of the 15 configured digits.
  EXPECT_EQ(swapped.substr(0, 3), "80A");
  EXPECT_EQ(swapped.substr(3, 14), "12345678901234");
  // IMEI_RD returns byte for byte what rdelem of element 4 gives, status included.
  EXPECT_EQ(phone.execute("IMEI_RD", {}).data, reply.data);
}

TEST(Information, VersionAndFlexVersionAreText) {
  PhoneConfig c = config();
  c.softwareVersion = "R1.2.3";
  PhoneModel phone(c);
  // The version command answers the bare text, with no status byte in front.
  EXPECT_EQ(phone.execute(kVersion, hex("FFFF")).data, text("R1.2.3"));
  const auto flex = rdelem(phone, 383, 1, 0, 40).data;
  // Element 383 is read as 40 bytes, so the reply is 41 with its status: the flex version text
  // followed by zero padding.
  ASSERT_EQ(flex.size(), 41u);
  EXPECT_EQ(std::string(flex.begin() + 1, flex.begin() + 1 + c.flexVersion.size()), c.flexVersion);
  EXPECT_EQ(flex.back(), 0x00);
}

TEST(Commands, UnknownOpcodesAreNotAllowedAndTwelveBitOpcodesAreFound) {
  PhoneModel phone(config());
  // An unknown opcode answers NotAllowed and is marked failed.
  EXPECT_EQ(phone.execute(std::uint16_t{0x0123}, {}).data, Bytes{status::NotAllowed});
  EXPECT_TRUE(phone.execute(std::uint16_t{0x0123}, {}).failed);
  // An opcode with its top four bits set finds the command of its low 12.
  EXPECT_EQ(phone.execute(std::uint16_t{0xF001}, {}).data, text(phone.softwareVersion()));
  // Every command of the tables is answered.
  EXPECT_EQ(phone.execute("RSSI", {}).data.at(0), status::Success);
  EXPECT_EQ(phone.execute("GSM_BAND", {}).data, Bytes{status::Success});
  EXPECT_EQ(phone.execute("NO_SUCH_COMMAND", {}).data, Bytes{status::NotAllowed});
}

TEST(Modes, SuspendNormalPowerOffAndRestart) {
  PhoneConfig c = config();
  c.restartTime = std::chrono::milliseconds(200);
  PhoneModel phone(c);
  auto run = [&](std::uint16_t op, Bytes data) { return phone.execute(op, data); };

  // Suspend takes one byte: 00 suspends and 01 returns to Normal. With no byte the command fails.
  EXPECT_TRUE(run(kSuspend, hex("00")).data.empty());
  EXPECT_EQ(phone.mode(), PhoneMode::Suspended);
  EXPECT_TRUE(run(kSuspend, hex("01")).data.empty());
  EXPECT_EQ(phone.mode(), PhoneMode::Normal);
  EXPECT_TRUE(run(kSuspend, {}).failed);

  // Off: silent on every kind of request until switched on.
  EXPECT_FALSE(run(kPwrOff, {}).silent);
  EXPECT_EQ(phone.mode(), PhoneMode::Off);
  EXPECT_TRUE(run(kVersion, {}).silent);
  EXPECT_FALSE(phone.executeAt("AT"));
  EXPECT_FALSE(phone.executeDiagnostic(hex("00")));
  // powerOn goes through Restarting, not straight to Normal.
  phone.powerOn();
  EXPECT_EQ(phone.mode(), PhoneMode::Restarting);

  // Restarting: silent for the restart time, then normal with its elements.
  while (phone.mode() == PhoneMode::Restarting)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Element 1 is written before the restart, so reading it afterwards shows the written bytes
  // survive a restart.
  ASSERT_EQ(run(kStelem, concat(address(1, 1, 0, 2), hex("C0 DE"))).data, Bytes{0x00});
  EXPECT_TRUE(run(kRestart, {}).data.empty());
  EXPECT_EQ(phone.mode(), PhoneMode::Restarting);
  // While restarting, even an element read gets no reply.
  EXPECT_TRUE(run(kRdelem, address(1, 1, 0, 2)).silent);
  while (phone.mode() == PhoneMode::Restarting)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run(kRdelem, address(1, 1, 0, 2)).data, hex("00 C0 DE"));
}

TEST(StateFolder, WrittenElementsSurviveANewPhoneAndDamageIsPassedOver) {
  // Each phone keeps its state in this folder. The inner scope destroys the first phone before the
  // file is appended to and a second phone loads it.
  TempFolder dir{"simphone"};
  {
    PhoneModel phone(config(dir.path()));
    ASSERT_EQ(phone.execute(kStelem, concat(address(50, 1, 0, 2), hex("12 34"))).data, Bytes{0x00});
    ASSERT_EQ(phone.execute(kStelem, concat(address(10100, 3, 63, 1), hex("EE"))).data,
              Bytes{0x00});
    // Diagnostic 0x27 writes item 5 with AA BB, which later comes back through 0x26.
    ASSERT_TRUE(phone.executeDiagnostic(hex("27 05 00 AA BB")));
  }
  // Damaged and foreign lines in the file are skipped, good ones kept.
  {
    // Appended lines come after the good ones. Each damaged line is skipped on its own, and the
    // good ones are still loaded.
    std::ofstream extra(dir.path() / "phone-state.txt", std::ios::app);
    extra << "E 50 1 00\n"                 // wrong size
          << "E 4 1 000000000000000000\n"  // read-only element
          << "E 100 9 00\n"                // record past the element
          << "N 1 ZZ\n"
          << "garbage line\n";
  }
  PhoneModel again(config(dir.path()));
  EXPECT_EQ(again.execute(kRdelem, address(50, 1, 0, 2)).data, hex("00 12 34"));
  EXPECT_EQ(again.execute(kRdelem, address(10100, 3, 63, 1)).data, hex("00 EE"));
  // The nine zero bytes aimed at the read-only IMEI are not applied, so its first byte stays 0x08.
  EXPECT_EQ(again.execute(kRdelem, address(4, 1, 0, 1)).data.at(1), 0x08);
  const auto nv = again.executeDiagnostic(hex("26 05 00"));
  ASSERT_TRUE(nv);
  // The item read back is laid out as opcode, two item bytes, then data, so AA BB sit at indexes 3
  // and 4.
  EXPECT_EQ(nv->at(3), 0xAA);
  EXPECT_EQ(nv->at(4), 0xBB);
}

TEST(StateFolder, AnUnwritableFolderFailsTheWriteAndKeepsTheOldBytes) {
  TempFolder dir{"simphone"};
  // A plain file where the folder should be makes the state folder impossible to create.
  const auto blocked = dir.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  PhoneModel phone(config(blocked));
  const auto before = phone.execute(kRdelem, address(50, 1, 0, 1)).data;
  // A write that cannot be saved fails with OtherTechnicalProblem. The read after it shows the old
  // byte, so memory is left unchanged too.
  EXPECT_EQ(phone.execute(kStelem, concat(address(50, 1, 0, 1), hex("77"))).data,
            Bytes{status::OtherTechnicalProblem});
  EXPECT_EQ(phone.execute(kRdelem, address(50, 1, 0, 1)).data, before);
}

TEST(ElementLists, ListedElementsExistInBothNumberings) {
  TempFolder dir{"simphone"};
  for (const char* f : {"3GSM.tci", "GSM.tci", "CDMA.tci", "umts.tci", "qc.tci"})
    std::filesystem::copy_file(std::filesystem::path(SIM_TCI_DIR) / f, dir.path() / f);
  // Lines are name, id and then numbers. A line with no commas, one with a non-numeric id, and one
  // whose id does not fit 16 bits are dropped. ELEMENT_B keeps only the id in front of "(old)".
  std::ofstream(dir.path() / "GSM_Formatted.txt") << "ELEMENT_A,2000,3,10,6\r\n"
                                                  << "ELEMENT_B (old),12,1,4,2\r\n"
                                                  << "NO SEPARATOR LINE\r\n"
                                                  << "BROKEN,x,1,1,1\r\n"
                                                  << "HUGE,70000,1,0,1\r\n";
  PhoneConfig c = config();
  c.tciDir = dir.path();
  PhoneModel phone(c);
  EXPECT_EQ(phone.execute(kRdelem, address(2000, 3, 10, 6)).data.at(0), status::Success);
  // Element 2000 from the list is also found as 12000 in the CDMA numbering.
  EXPECT_EQ(phone.execute(kRdelem, address(12000, 3, 10, 6)).data.at(0), status::Success);
  EXPECT_EQ(phone.execute(kRdelem, address(12, 1, 4, 2)).data.at(0), status::Success);
  // 70000 & 0xFFFF is 4464. No shape exists there, so the oversized id was dropped rather than
  // wrapped.
  EXPECT_FALSE(phone.elementShape(70000 & 0xFFFF));
}

TEST(Tables, AMissingTableFolderIsRefused) {
  TempFolder dir{"simphone"};
  PhoneConfig c = config();
  c.tciDir = dir.path();
  // A folder without the table files makes the model throw std::runtime_error.
  EXPECT_THROW(PhoneModel{c}, std::runtime_error);
}

TEST(Tables, ReaderFollowsTheFileRules) {
  const auto rows = parseTci(
      "SEQ\tCOMMAND\tOPCODE\r\n"
      "1\trdelem - Read element\t\"0x0020\"\r\n"
      "2\t  VERSION  \t\"0x0001\"\r\n"
      "3\tNOCODE\r\n"
      "4\tSHORT\t\"0x\"\r\n"
      "5\r\n"
      "6\tAFTER SEQ line SEQ\t\"0x0099\"\r\n"
      "8\tBARE\t0x0020\r\n"
      "9\tHALFQUOTED\t\"0x0021\r\n"
      "EOF\r\n"
      "7\tLATE\t\"0x0050\"\r\n");
  // Six rows survive. The header, the row with only a number, the row whose name holds SEQ, and
  // everything after EOF leave no row.
  ASSERT_EQ(rows.size(), 6u);
  // The name is cut at " - ", upper-cased and trimmed. Only the digits after "0x" are kept as the
  // opcode.
  EXPECT_EQ(rows[0].name, "RDELEM");
  EXPECT_EQ(rows[0].opcode, "0020");
  EXPECT_EQ(rows[1].name, "VERSION");
  // A row with no opcode column, and one with "0x" and no digits, both keep an empty opcode.
  EXPECT_EQ(rows[2].opcode, "");
  EXPECT_EQ(rows[3].opcode, "");
  // A bare opcode reads whole; a column whose quotes do not pair gives none.
  EXPECT_EQ(rows[4].opcode, "0020");
  EXPECT_EQ(rows[5].opcode, "");

  PhoneModel phone(config());
  // "RF_PWR" differs between the CDMA and GSM tables: the first file wins
  // the name, and both opcodes are answered.
  EXPECT_EQ(phone.tables().opcodeOf("RF_PWR"), 0x0050);
  EXPECT_EQ(phone.tables().nameOf(0x0052), "RF_PWR");
  // An AT-type command's opcode is the AT text itself, carriage return included.
  EXPECT_EQ(phone.tables().textOpcodeOf("AT_MODE"), text("AT+MODE=8\r"));
  // Diagnostic requests are matched against the table by their leading bytes: "00 29 02 00" gives
  // MODE_CHANGE and a lone "00" gives VERNO.
  EXPECT_EQ(phone.tables().matchDiagnostic(hex("00 29 02 00"))->name, "MODE_CHANGE");
  EXPECT_EQ(phone.tables().matchDiagnostic(hex("00"))->name, "VERNO");
}

TEST(Diagnostic, RepliesBeginWithTheOpcodeAndErrorsWithTheirCode) {
  PhoneModel phone(config());
  const auto ver = phone.executeDiagnostic(hex("1C"));
  ASSERT_TRUE(ver);
  // A diagnostic reply leads with its opcode, here 0x1C followed by 08 00.
  EXPECT_EQ(*ver, hex("1C 08 00"));
  EXPECT_EQ(phone.executeDiagnostic(hex("FA 01"))->at(0), 0x13);  // unknown command
  EXPECT_EQ(phone.executeDiagnostic(hex("26 05"))->at(0), 0x15);  // too short for NV_READ
  const auto unread = phone.executeDiagnostic(hex("26 44 00"));
  // 133 bytes: opcode, two item bytes, 128 data bytes and two trailing bytes. The first trailing
  // byte, index 131, is 5 for an item never written.
  ASSERT_EQ(unread->size(), 1 + 2 + 128 + 2u);
  EXPECT_EQ(unread->at(131), 5);  // never written
  // executeAt returns the answer without the echoed command, which the front ends put in front of
  // it.
  EXPECT_EQ(phone.executeAt("at+cgmr"), "\r\n" + phone.softwareVersion() + "\r\n\r\nOK\r\n");
  EXPECT_EQ(phone.executeAt("AT+MODE=8"), "\r\nOK\r\n");
}

// Each error answer leads with its code and then repeats the request.
TEST(Diagnostic, ErrorAnswersByCause) {
  struct Case {
    const char* name;
    const char* request;
    std::uint8_t code;
  } cases[] = {
      {"unknown opcode", "FA 01", 0x13},
      {"mode number unknown", "00 29 07 00", 0x14},
      {"item number cut short", "27 05", 0x15},
      {"mode change cut short", "00 29 01", 0x15},
      {"serial-number item while online", "27 00 00 12 34", 0x18},
  };
  for (const auto& c : cases) {
    // A new phone for each case keeps one case's mode changes from reaching the next.
    PhoneModel phone(config());
    const auto reply = phone.executeDiagnostic(hex(c.request));
    ASSERT_TRUE(reply) << c.name;
    Bytes expected{c.code};
    const Bytes request = hex(c.request);
    expected.insert(expected.end(), request.begin(), request.end());
    EXPECT_EQ(*reply, expected) << c.name;
  }
}

TEST(Diagnostic, ModeChangesAndTheOfflineOnlyItem) {
  PhoneModel phone(config());
  // A mode change echoes its request. Mode 01 gives Suspended.
  EXPECT_EQ(*phone.executeDiagnostic(hex("00 29 01 00")), hex("00 29 01 00"));
  EXPECT_EQ(phone.mode(), PhoneMode::Suspended);
  // Item 0 is refused with 0x18 while online. Once suspended, the write is accepted and answered
  // with opcode 0x27.
  const auto written = phone.executeDiagnostic(hex("27 00 00 12 34"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at(0), 0x27);
  EXPECT_EQ(*phone.executeDiagnostic(hex("00 29 04 00")), hex("00 29 04 00"));
  EXPECT_EQ(phone.mode(), PhoneMode::Normal);
  const auto read = phone.executeDiagnostic(hex("26 00 00"));
  ASSERT_TRUE(read);
  // After returning to Normal, item 0 still reads back 12 34, so only the write is limited to
  // offline mode.
  EXPECT_EQ(Bytes(read->begin() + 3, read->begin() + 5), hex("12 34"));
}

TEST(Datalog, StreamsAreContinuousAndCheckable) {
  DatalogStream mcu(DatalogChannel::Mcu);
  // Two next() calls continue one stream, so 20 bytes then 30 bytes equal offsets 0 to 19 and 20
  // to 49 of expected().
  const Bytes first = mcu.next(20);
  const Bytes second = mcu.next(30);
  EXPECT_EQ(first, DatalogStream::expected(DatalogChannel::Mcu, 0, 20));
  EXPECT_EQ(second, DatalogStream::expected(DatalogChannel::Mcu, 20, 30));
  EXPECT_EQ(first[0], 'M');
  // Second index 12 is stream offset 20 + 12 = 32, where record 2 begins with 'M'. Indexes 14 and
  // 17 are offsets 34 and 37.
  EXPECT_EQ(second[12], 'M');  // record 2 starts at offset 32
  EXPECT_EQ(second[14], 0x00);
  EXPECT_EQ(second[17], 0x02);
  // expected() computes any slice of any channel without a stream; offset 16 of the DSP stream is
  // 'D'.
  EXPECT_EQ(DatalogStream::expected(DatalogChannel::Dsp, 16, 1), Bytes{'D'});
}
