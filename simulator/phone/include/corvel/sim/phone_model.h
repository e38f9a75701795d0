// The simulated phone itself, independent of any wire: SEEM element storage,
// software version, mode state, file system, diagnostic and AT responders.
// Every wire codec (serial line, USB control and bulk, USB LAN sockets) feeds
// the same model, so one phone answers every transport alike.
//
// Thread-safe: every public member may be called from any thread.
//
// Test commands (opcodes come from the ".tci" files; names below):
//   RDELEM   data: element id, record, offset, length (16-bit big-endian
//            each). Reply: phone status byte, then `length` element bytes.
//   STELEM   data: the 8-byte address, then exactly `length` bytes.
//            Reply: phone status byte.
//   VERSION  any data. Reply: the software version as ASCII text (no status
//            byte).
//   SUSPEND  data 00: suspend; 01: back to normal. Reply: no data.
//   RESUME   back to normal. Reply: no data.
//   PWR_OFF  Reply: no data; then the phone is off and answers nothing on any
//            wire until `powerOn()` (phone-sim: SIGUSR1).
//   RESTART  Reply: no data; then the phone answers nothing for
//            `restartTime`, then is back in normal mode with its elements.
//   FSAC     file-system requests, see below.
//   IMEI_RD  Reply: status byte and the 9 bytes of the IMEI element.
//   RSSI     Reply: status byte and one level byte. ESN_RD: status and the
//            4 ESN bytes. RAW_DATA: status and the data echoed. Any other
//            command of the tables: status byte 00.
//   An opcode that is in no table: status 01 (Not Allowed), failed.
//
// Phone status bytes (`status::`): 00 success, 01 not allowed (unknown
// command, write to a read-only element), 02 bad record number (record 0,
// past the element's records, or an element the phone does not have), 04 bad
// length (address shorter than 8 bytes, length 0, a read past the record's
// end, STELEM data not matching the length field), 05 other technical
// problem (state folder not writable), 08 write access out of bound (STELEM
// past the record's end). A reply whose status is not 00 is `failed`.
//
// Elements (GSM/3G ids; CDMA 1x phones use the same ids plus 10000, kept
// apart):
//   50, 294     SEEM global/local flex table, 1 record of 1250 bytes
//               (flex bits 1-9999 at offset (n-1) div 8)
//   74-77       feature state tables, 1 record of 10000 bytes
//   78-81       feature value tables, 1 record of 40000 bytes
//   4           IMEI, 1 record of 9 bytes, read-only: 08, then
//               (d1 << 4 | A), then digit pairs (d[2k+1] << 4 | d[2k])
//   383         flex version, 1 record of 40 bytes (10383: 80 bytes),
//               read-only, ASCII text padded with NUL
//   1           phone name, 1 record of 32 bytes
//   100         4 records of 64 bytes
//   plus every element named in the element lists ("3G_Formatted.txt",
//   "GSM_Formatted.txt", "CDMA_Formatted.txt") found in the tci folder, made
//   large enough for the address the list gives.
//   Unwritten bytes hold a fixed pattern: (id * 7 + record * 13 + offset) mod
//   256, readable through `readElement`.
//
// FSAC requests (the first four bytes, big-endian, select the operation):
//   0000000A          volumes. Reply: UTF-16BE words: "/a", FFFE, "/b", 0000
//                     (002F0061FFFE002F00620000).
//   00000007 ...      search: the volume's two characters, "/", FFFE, a
//                     pattern ("*.*" = everything), 0000, all 16-bit
//                     big-endian. Reply: the number of files of the volume
//                     (all folders deep) matching the pattern, 16-bit
//                     big-endian. Starts the entry walk.
//   0000000801        next entry. Reply: 00 01 00 00, then the 273-byte file
//                     record: path field (260 bytes, path then NUL bytes),
//                     attribute (2 bytes, 0020), file size (4 bytes
//                     big-endian), 7 zero bytes. After the last entry: 00 02
//                     00 00 (no record).
//   000000000000 AT P open: attribute (2 bytes) and the first 75 bytes of the
//                     path field. Reply: no data; an unknown path fails with
//                     status 02.
//   00000001 LLLLLLLL read up to L bytes (at most 4000) of the open file.
//                     Reply: the bytes; at the end of the file the single
//                     byte 08. The phone never ends a piece so that a lone
//                     08 byte would remain for the last read (it sends one
//                     byte less instead), so "08" always means the end. With
//                     no file open: 08, failed.
//   00000004          close. Reply: no data.
//   Other requests: status 04, failed.
//   The fault switches "hostile_names" and "many_files=N" add files to
//   volume /b (see FaultSettings).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/sim/datalog.h"
#include "corvel/sim/fault_plan.h"
#include "corvel/sim/file_system.h"
#include "corvel/sim/tci.h"
#include "corvel/sim/types.h"

namespace corvel::sim {

namespace status {
inline constexpr std::uint8_t Success = 0x00;
inline constexpr std::uint8_t NotAllowed = 0x01;
inline constexpr std::uint8_t BadRecordNumber = 0x02;
inline constexpr std::uint8_t BadPin = 0x03;
inline constexpr std::uint8_t BadLength = 0x04;
inline constexpr std::uint8_t OtherTechnicalProblem = 0x05;
inline constexpr std::uint8_t SpecialProcessingUnsupported = 0x06;
inline constexpr std::uint8_t SpecialProcessingFailure = 0x07;
inline constexpr std::uint8_t WriteAccessOutOfBound = 0x08;
}  // namespace status

namespace elements {
inline constexpr std::uint16_t GlobalFlexTable = 50;
inline constexpr std::uint16_t LocalFlexTable = 294;
inline constexpr std::uint16_t GlobalFeatureStateNvm = 74;
inline constexpr std::uint16_t GlobalFeatureStateDefaultNvm = 75;
inline constexpr std::uint16_t LocalFeatureStateNvm = 76;
inline constexpr std::uint16_t LocalFeatureStateDefaultNvm = 77;
inline constexpr std::uint16_t GlobalFeatureValueNvm = 78;
inline constexpr std::uint16_t GlobalFeatureValueDefaultNvm = 79;
inline constexpr std::uint16_t LocalFeatureValueNvm = 80;
inline constexpr std::uint16_t LocalFeatureValueDefaultNvm = 81;
inline constexpr std::uint16_t Imei = 4;
inline constexpr std::uint16_t FlexVersion = 383;
inline constexpr std::uint16_t PhoneName = 1;
inline constexpr std::uint16_t MultiRecord = 100;
inline constexpr std::uint16_t CdmaOffset = 10000;
}  // namespace elements

enum class PhoneMode { Normal, Suspended, Restarting, Off };
const char* toString(PhoneMode mode);

struct PhoneConfig {
  std::filesystem::path tciDir;    // where the ".tci" (and element-list) files are
  std::filesystem::path stateDir;  // empty: state lives in memory only
  std::string softwareVersion = "CORVEL_SIM_R05.00.12";
  std::string imei = "490154203237518";  // 15 digits
  std::string flexVersion = "FLEX_SIM_GSM_0512";
  std::string cdmaFlexVersion = "FLEX_SIM_CDMA_1X_0512";
  std::uint32_t esn = 0x9F3A5C21;
  std::chrono::milliseconds restartTime{1000};
};

// What the phone answers to one test command.
struct CommandReply {
  bool silent = false;  // the phone says nothing (off, restarting)
  bool failed = false;  // the command failed (Z3R05 replies raise their fail flag)
  Bytes data;           // reply data (the phone status byte first where the command has one)
};

class PhoneModel {
 public:
  // Reads the command tables from config.tciDir and the saved state from
  // config.stateDir. Throws std::runtime_error when no Z3R ".tci" file can be
  // read there (the phone would know no command at all).
  explicit PhoneModel(PhoneConfig config);
  ~PhoneModel();
  PhoneModel(const PhoneModel&) = delete;
  PhoneModel& operator=(const PhoneModel&) = delete;

  // One test command by opcode (as carried in the frame: 16-bit, or 12-bit
  // with the top bits cleared) or by command name.
  CommandReply execute(std::uint16_t opcode, ByteView data);
  CommandReply execute(std::string_view name, ByteView data);

  // One diagnostic request (unframed, unescaped, without FCS). The reply
  // body begins with the request's opcode; errors begin with 13 (unknown
  // command) or 15 (bad length). nullopt: silent (phone off or restarting).
  std::optional<Bytes> executeDiagnostic(ByteView body);

  // One AT command line (without its CR). Replies "OK" (or an information
  // line and "OK"); nullopt when silent. The text returned is what follows
  // the echo: "\r\nOK\r\n".
  std::optional<std::string> executeAt(std::string_view line);

  // Mode.
  PhoneMode mode() const;
  bool answering() const;  // not off and not restarting
  void powerOn();          // an off phone starts again (restarting for restartTime)
  void setRestartTime(std::chrono::milliseconds time);

  // Direct element access (what RDELEM/STELEM do), for tests.
  std::uint8_t readElement(std::uint16_t id, std::uint16_t record, std::uint16_t offset,
                           std::uint16_t length, Bytes& out) const;
  std::uint8_t writeElement(std::uint16_t id, std::uint16_t record, std::uint16_t offset,
                            ByteView data);
  // Number of records and record size of an element; nullopt when unknown.
  struct ElementShape {
    std::uint16_t records = 0;
    std::uint32_t recordSize = 0;
    bool readOnly = false;
  };
  std::optional<ElementShape> elementShape(std::uint16_t id) const;

  // The standard file system (PhoneFileSystem::standard()); the
  // file-system switches "hostile_names" and "many_files=N" add to what the
  // FSAC requests see (PhoneFileSystem::extended()).
  const PhoneFileSystem& files() const;
  const CommandTables& tables() const;
  FaultPlan& faults();
  DatalogStream& datalog(DatalogChannel channel);
  std::string softwareVersion() const;
  const PhoneConfig& config() const;

  // Counters for tests.
  std::uint64_t commandsExecuted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::sim
