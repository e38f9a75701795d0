/*
 * Simulates a phone that answers test commands, diagnostic frames and AT lines. All mutable state
 * sits in Impl behind one mutex: the locking public entry points lock it, count the command, and
 * return silence while the phone is off or restarting; otherwise they dispatch by name to run,
 * diagnostic or the AT handler. Elements come from a built-in catalog widened by the
 * listed-element files. Writes and NV items are saved to a state file, rolled back if the save
 * fails, and reloaded at construction. The FSAC subcommands share a search walk and an open file
 * across calls.
 */
#include "corvel/sim/phone_model.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "corvel/sim/hex.h"
#include "corvel/text/ascii.h"

namespace corvel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// NV items are stored and returned at exactly this size: shorter writes are zero-padded, and state
// lines of any other size are ignored.
constexpr std::size_t kNvItemSize = 128;
// The item that holds the serial number, and the highest mode number a mode
// change knows (0 offline analog, 1 offline, 2 reset, 3 factory test,
// 4 online, 5 low power, 6 power off).
constexpr std::uint16_t kNvSerialNumberItem = 0;
constexpr int kLastDiagnosticMode = 6;
// Width of the zero-padded path field in a directory entry record; longer paths are cut.
constexpr std::size_t kPathFieldSize = 260;
// An open request contributes at most this many path bytes; a path that fills them with no NUL
// falls back to prefix matching.
constexpr std::size_t kOpenPathBytes = 75;
// Largest piece one file read returns, whatever size the request asks for.
constexpr std::size_t kMaxReadPiece = 4000;
constexpr const char* kStateFile = "phone-state.txt";

// Big-endian readers; callers must make sure at+1, or at+3, lies inside b.
std::uint16_t be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}
// Big-endian writers: put16 keeps only the low 16 bits, and put32 writes 0x12345678 as 12 34 56
// 78.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
// Little-endian, as the diagnostic replies use: 0x1234 becomes 34 12.
void put16le(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putText(Bytes& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

// Strips spaces and tabs at the front and spaces, tabs and CR at the back, then requires
// from_chars to consume everything left; trailing text or a value too large for T fails.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// ok leaves both reply flags clear; failure sets the second flag and puts the status code first,
// followed by any extra bytes.
CommandReply ok(Bytes data = {}) { return CommandReply{false, false, std::move(data)}; }
CommandReply failure(std::uint8_t code, Bytes extra = {}) {
  Bytes data{code};
  data.insert(data.end(), extra.begin(), extra.end());
  return CommandReply{false, true, std::move(data)};
}

// Glob with '*' and '?', case-insensitive; "*.*" matches every name, as on
// the phone's file system.
bool globMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") return true;
  // Backtracking match: star remembers the last '*' and mark the name position it began at. On a
  // mismatch the star swallows one more name character and matching retries, so "a*c" against
  // "abbc" retries past each 'b' until 'c' lines up.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char a, char b) { return corvel::text::toLower(a) == corvel::text::toLower(b); };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Records are numbered 1..records, each size bytes long; a written record overrides its initial
// bytes, and a record found in neither map reads as the pattern.
struct Element {
  std::uint16_t records = 1;
  std::uint32_t size = 0;
  bool readOnly = false;
  std::map<std::uint16_t, Bytes> initial;  // full records
  std::map<std::uint16_t, Bytes> written;  // full records
};

// Deterministic filler for records never set: element 2, record 1, offset 0 gives (14 + 13 + 0) &
// 0xFF = 27.
std::uint8_t patternByte(std::uint16_t id, std::uint16_t record, std::uint32_t offset) {
  return static_cast<std::uint8_t>((id * 7u + record * 13u + offset) & 0xFFu);
}

}  // namespace

const char* toString(PhoneMode mode) {
  switch (mode) {
    case PhoneMode::Normal:
      return "normal";
    case PhoneMode::Suspended:
      return "suspended";
    case PhoneMode::Restarting:
      return "restarting";
    case PhoneMode::Off:
      return "off";
  }
  return "?";
}

// Holds all mutable phone state. The locking PhoneModel entry points take mutex before calling in,
// and Impl's own methods take no lock.
struct PhoneModel::Impl {
  PhoneConfig config;
  CommandTables tables;
  PhoneFileSystem fs = PhoneFileSystem::standard();
  // The file system with the additions the file-system switches ask for,
  // made again only when they change.
  PhoneFileSystem switchedFs;
  // The (hostile names, many files) pair switchedFs was built for; {false, 0} means the standard
  // set is in use.
  std::pair<bool, std::size_t> switchedFor{false, 0};
  FaultPlan faults;
  DatalogStream mcu{DatalogChannel::Mcu};
  DatalogStream dsp{DatalogChannel::Dsp};

  // Mutable so const readers such as mode() and readElement can lock it.
  mutable std::mutex mutex;
  std::map<std::uint16_t, Element> elements;
  std::map<std::uint16_t, Bytes> nvItems;
  PhoneMode mode = PhoneMode::Normal;
  Clock::time_point restartUntil{};
  std::chrono::milliseconds restartTime{1000};
  // Files matched by the last search, handed out in order by next-entry. These are pointers into
  // fs or switchedFs, so they are dropped whenever the set changes or the phone restarts.
  std::vector<const PhoneFile*> walk;
  std::size_t walkPosition = 0;
  // The file open for reading and the next byte offset to send; null means no file is open.
  const PhoneFile* openFile = nullptr;
  std::size_t openPosition = 0;
  // Counts commands that reach a locking execute entry point, including those answered with
  // silence.
  std::uint64_t commands = 0;

  // --- mode -------------------------------------------------------------
  PhoneMode currentMode() {
    // A restart ends lazily: the first look after restartUntil turns the mode back to Normal.
    if (mode == PhoneMode::Restarting && Clock::now() >= restartUntil) mode = PhoneMode::Normal;
    return mode;
  }
  bool answeringLocked() {
    const auto m = currentMode();
    // Only Off and Restarting stay silent; a Suspended phone still answers.
    return m != PhoneMode::Off && m != PhoneMode::Restarting;
  }
  void startRestart() {
    mode = PhoneMode::Restarting;
    restartUntil = Clock::now() + restartTime;
    // A restarted phone forgets its search walk and open file.
    walk.clear();
    walkPosition = 0;
    openFile = nullptr;
  }

  // --- elements ---------------------------------------------------------
  void addElement(std::uint16_t id, std::uint16_t records, std::uint32_t size, bool readOnly) {
    Element el;
    el.records = records;
    el.size = size;
    el.readOnly = readOnly;
    // Assignment replaces any earlier element with this id, together with its contents.
    elements[id] = std::move(el);
  }

  // Each built-in element is made twice, at its id and at id plus CdmaOffset. The two copies
  // differ only in the flex-version text and its size: 40 bytes, or 80 in the CDMA copy.
  void buildCatalog() {
    using namespace elements;
    for (std::uint16_t base : {std::uint16_t{0}, CdmaOffset}) {
      addElement(static_cast<std::uint16_t>(base + GlobalFlexTable), 1, 1250, false);
      addElement(static_cast<std::uint16_t>(base + LocalFlexTable), 1, 1250, false);
      for (std::uint16_t id = GlobalFeatureStateNvm; id <= LocalFeatureStateDefaultNvm; ++id)
        addElement(static_cast<std::uint16_t>(base + id), 1, 10000, false);
      for (std::uint16_t id = GlobalFeatureValueNvm; id <= LocalFeatureValueDefaultNvm; ++id)
        addElement(static_cast<std::uint16_t>(base + id), 1, 40000, false);
      addElement(static_cast<std::uint16_t>(base + Imei), 1, 9, true);
      elements[static_cast<std::uint16_t>(base + Imei)].initial[1] = imeiBytes();
      const bool cdma = base != 0;
      const std::uint32_t flexSize = cdma ? 80 : 40;
      addElement(static_cast<std::uint16_t>(base + FlexVersion), 1, flexSize, true);
      Bytes flex(flexSize, 0);
      const auto& text = cdma ? config.cdmaFlexVersion : config.flexVersion;
      // The version text is cut to the element size, and the rest of the record stays zero.
      std::copy_n(text.begin(), std::min<std::size_t>(text.size(), flexSize), flex.begin());
      elements[static_cast<std::uint16_t>(base + FlexVersion)].initial[1] = flex;
      addElement(static_cast<std::uint16_t>(base + PhoneName), 1, 32, false);
      Bytes name(32, 0);
      const std::string phoneName = "CORVEL SIMULATED PHONE";
      // The 22-character name fits the 32-byte record; the remaining bytes stay zero.
      std::copy(phoneName.begin(), phoneName.end(), name.begin());
      elements[static_cast<std::uint16_t>(base + PhoneName)].initial[1] = name;
      // The only built-in element with several records: four records of 64 bytes.
      addElement(static_cast<std::uint16_t>(base + MultiRecord), 4, 64, false);
    }
  }

  Bytes imeiBytes() const {
    // 08, then the first digit in the high half beside A, then the other
    // digits two by two, the later digit in the high half.
    std::string digits;
    for (char c : config.imei)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Non-digits are dropped and the rest is padded or cut to 15 digits, giving 08, a lead byte
    // and seven pairs, 9 bytes in all. For digits 490154…, the second byte is 4A and the third 09.
    digits.resize(15, '0');
    Bytes out{0x08, static_cast<std::uint8_t>(((digits[0] - '0') << 4) | 0x0A)};
    for (std::size_t i = 1; i + 1 < digits.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(((digits[i + 1] - '0') << 4) | (digits[i] - '0')));
    }
    return out;
  }

  // Elements named by the element lists beside the tables are made to exist.
  void addListedElements() {
    // Each line's text after its first comma must give id, record, offset and length as decimals.
    // The elements at id and at id plus CdmaOffset are created if new (writable, one record, size
    // 0) and grow to hold that record and byte range. A file stops being read after 20000 accepted
    // lines.
    for (const char* file : {"3G_Formatted.txt", "GSM_Formatted.txt", "CDMA_Formatted.txt"}) {
      std::ifstream in(config.tciDir / file, std::ios::binary);
      if (!in) continue;
      std::string line;
      std::size_t added = 0;
      while (std::getline(in, line) && added < 20000) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        rest.remove_prefix(comma + 1);
        while (fields.size() < 4) {
          const auto next = rest.find(',');
          fields.push_back(rest.substr(0, next));
          if (next == std::string_view::npos) break;
          rest.remove_prefix(next + 1);
        }
        if (fields.size() < 4) continue;
        std::uint32_t id = 0, record = 0, offset = 0, length = 0;
        if (!parseDecimal(fields[0], id) || !parseDecimal(fields[1], record) ||
            !parseDecimal(fields[2], offset) || !parseDecimal(fields[3], length))
          continue;
        // These bounds keep id plus CdmaOffset inside 16 bits; offset 100 with length 28 makes the
        // size at least 128.
        if (id > 0xFFFFu - elements::CdmaOffset || record == 0 || record > 4096 ||
            offset > 0xFFFF || length == 0 || length > 0xFFFF)
          continue;
        for (std::uint32_t eid : {id, id + elements::CdmaOffset}) {
          auto& el = elements[static_cast<std::uint16_t>(eid)];
          el.records = std::max<std::uint16_t>(el.records, static_cast<std::uint16_t>(record));
          el.size = std::max(el.size, offset + length);
        }
        ++added;
      }
    }
  }

  // Returns the whole record: the written copy if there is one, else the initial bytes zero-padded
  // or cut to size, else the pattern.
  Bytes recordContent(std::uint16_t id, const Element& el, std::uint16_t record) const {
    if (auto it = el.written.find(record); it != el.written.end()) return it->second;
    Bytes out(el.size);
    if (auto it = el.initial.find(record); it != el.initial.end()) {
      std::copy_n(it->second.begin(), std::min<std::size_t>(it->second.size(), el.size),
                  out.begin());
      return out;
    }
    for (std::uint32_t i = 0; i < el.size; ++i) out[i] = patternByte(id, record, i);
    return out;
  }

  std::uint8_t read(std::uint16_t id, std::uint16_t record, std::uint16_t offset,
                    std::uint16_t length, Bytes& out) const {
    out.clear();
    auto it = elements.find(id);
    if (it == elements.end()) return status::BadRecordNumber;
    const Element& el = it->second;
    if (record == 0 || record > el.records) return status::BadRecordNumber;
    // Widened to 32 bits so that offset 0xFFFF plus length cannot wrap; the range must end within
    // size.
    if (length == 0 || std::uint32_t{offset} + length > el.size) return status::BadLength;
    // Written records always hold exactly size bytes, because write builds them from recordContent
    // and applyStateLine checks their size, so the range check above also covers this copy.
    if (auto w = el.written.find(record); w != el.written.end()) {
      out.assign(w->second.begin() + offset, w->second.begin() + offset + length);
      return status::Success;
    }
    const Bytes whole = recordContent(id, el, record);
    out.assign(whole.begin() + offset, whole.begin() + offset + length);
    return status::Success;
  }

  std::uint8_t write(std::uint16_t id, std::uint16_t record, std::uint16_t offset, ByteView data,
                     std::optional<std::uint16_t> declaredLength) {
    auto it = elements.find(id);
    if (it == elements.end()) return status::BadRecordNumber;
    Element& el = it->second;
    if (el.readOnly) return status::NotAllowed;
    if (record == 0 || record > el.records) return status::BadRecordNumber;
    // declaredLength comes from the STELEM header and must equal the number of bytes actually
    // sent; writeElement passes none.
    if (data.empty() || (declaredLength && *declaredLength != data.size()))
      return status::BadLength;
    if (std::uint32_t{offset} + data.size() > el.size) return status::WriteAccessOutOfBound;
    std::optional<Bytes> previous;
    // The old written copy is kept so that a failed save restores exactly the prior state,
    // including "never written".
    if (auto w = el.written.find(record); w != el.written.end()) previous = w->second;
    Bytes content = recordContent(id, el, record);
    std::copy(data.begin(), data.end(), content.begin() + offset);
    el.written[record] = std::move(content);
    if (!saveState()) {
      if (previous)
        el.written[record] = std::move(*previous);
      else
        el.written.erase(record);
      return status::OtherTechnicalProblem;
    }
    return status::Success;
  }

  // --- state folder -----------------------------------------------------
  bool saveState() const {
    // Without a state folder nothing is persisted and every save counts as successful.
    if (config.stateDir.empty()) return true;
    std::error_code ec;
    // An error here is not checked; it shows up when the temporary file cannot be opened.
    std::filesystem::create_directories(config.stateDir, ec);
    const auto path = config.stateDir / kStateFile;
    const auto temp = config.stateDir / (std::string(kStateFile) + ".tmp");
    {
      // The whole store goes to a temporary file, which is then renamed over the state file, so a
      // failed write leaves the previous file in place.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out << "# simulated phone state\n";
      for (const auto& [id, el] : elements) {
        for (const auto& [record, content] : el.written)
          out << "E " << id << ' ' << record << ' ' << toHex(content) << '\n';
      }
      for (const auto& [item, data] : nvItems) out << "N " << item << ' ' << toHex(data) << '\n';
      out.flush();
      if (!out) return false;
    }
    std::filesystem::rename(temp, path, ec);
    return !ec;
  }

  void loadState() {
    if (config.stateDir.empty()) return;
    std::ifstream in(config.stateDir / kStateFile, std::ios::binary);
    // A missing state file simply means a fresh phone.
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) applyStateLine(line);
  }

  // One line of the state file; lines that do not fit the phone are passed
  // over, so a damaged file cannot put bytes past an element's end.
  void applyStateLine(std::string_view line) {
    // Tolerates CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line needs a kind letter followed by a space; anything else, the "#" header included, is
    // skipped.
    if (line.size() < 2 || line[1] != ' ') return;
    const char kind = line[0];
    std::string_view rest = line.substr(2);
    // Takes the next space-separated field; when no space is left, the field is the whole rest and
    // rest becomes empty.
    auto field = [&rest]() {
      const auto space = rest.find(' ');
      std::string_view f = rest.substr(0, space);
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
      return f;
    };
    if (kind == 'E') {
      std::uint16_t id = 0, record = 0;
      if (!parseDecimal(field(), id) || !parseDecimal(field(), record)) return;
      auto it = elements.find(id);
      // Unknown ids and read-only elements cannot take saved contents.
      if (it == elements.end() || it->second.readOnly) return;
      if (record == 0 || record > it->second.records) return;
      auto bytes = hexToBytes(rest);
      // Only a record of exactly the element's size is accepted.
      if (!bytes || bytes->size() != it->second.size) return;
      it->second.written[record] = std::move(*bytes);
    } else if (kind == 'N') {
      std::uint16_t item = 0;
      if (!parseDecimal(field(), item)) return;
      auto bytes = hexToBytes(rest);
      if (!bytes || bytes->size() != kNvItemSize) return;
      nvItems[item] = std::move(*bytes);
    }
  }

  // --- commands ---------------------------------------------------------
  CommandReply run(std::string_view name, ByteView data) {
    if (name == "RDELEM") {
      // The RDELEM header is id, record, offset and length, each a big-endian 16-bit word.
      if (data.size() < 8) return failure(status::BadLength);
      Bytes out;
      const auto code = read(be16(data, 0), be16(data, 2), be16(data, 4), be16(data, 6), out);
      if (code != status::Success) return failure(code);
      Bytes reply{status::Success};
      reply.insert(reply.end(), out.begin(), out.end());
      return ok(std::move(reply));
    }
    if (name == "STELEM") {
      if (data.size() < 8) return failure(status::BadLength);
      // STELEM uses the same header, with the fourth word giving the declared length of the bytes
      // after it.
      const auto code =
          write(be16(data, 0), be16(data, 2), be16(data, 4), data.subspan(8), be16(data, 6));
      if (code != status::Success) return failure(code);
      return ok(Bytes{status::Success});
    }
    if (name == "VERSION") {
      Bytes text;
      putText(text, config.softwareVersion);
      return ok(std::move(text));
    }
    if (name == "SUSPEND") {
      // Takes one byte: 0 suspends and 1 returns to Normal; no data or any other value fails with
      // BadLength.
      if (data.empty() || data[0] > 1) return failure(status::BadLength);
      mode = data[0] == 0 ? PhoneMode::Suspended : PhoneMode::Normal;
      return ok();
    }
    if (name == "RESUME") {
      mode = PhoneMode::Normal;
      return ok();
    }
    if (name == "PWR_OFF") {
      mode = PhoneMode::Off;
      // Powering off drops the open file but keeps the search walk.
      openFile = nullptr;
      return ok();
    }
    if (name == "RESTART") {
      startRestart();
      return ok();
    }
    if (name == "FSAC") return fsac(data);
    if (name == "IMEI_RD") {
      Bytes out;
      // The reply is read's status followed by the IMEI bytes; on failure out is empty, so only
      // the status is sent, still as an ok reply.
      const auto code = read(elements::Imei, 1, 0, 9, out);
      Bytes reply{code};
      reply.insert(reply.end(), out.begin(), out.end());
      return ok(std::move(reply));
    }
    if (name == "RSSI") return ok(Bytes{status::Success, 0x3C});
    if (name == "ESN_RD") {
      Bytes reply{status::Success};
      // The ESN goes out big-endian here, unlike the little-endian halves of the diagnostic ESN
      // reply.
      put32(reply, config.esn);
      return ok(std::move(reply));
    }
    if (name == "RAW_DATA") {
      Bytes reply{status::Success};
      // RAW_DATA echoes its data after the Success byte.
      reply.insert(reply.end(), data.begin(), data.end());
      return ok(std::move(reply));
    }
    return ok(Bytes{status::Success});
  }

  Bytes entryRecord(const PhoneFile& file) const {
    // The layout is 00 01 00 00, the path in 260 zero-padded bytes, a 16-bit attribute, a 32-bit
    // length and seven zero bytes: 277 bytes in all.
    Bytes out{0x00, 0x01, 0x00, 0x00};
    Bytes path(kPathFieldSize, 0);
    std::copy_n(file.path.begin(), std::min(file.path.size(), kPathFieldSize), path.begin());
    out.insert(out.end(), path.begin(), path.end());
    put16(out, file.attribute);
    put32(out, static_cast<std::uint32_t>(file.content.size()));
    out.insert(out.end(), 7, 0x00);
    return out;
  }

  // Returns fs unless the current faults ask for hostile names or extra files. In that case it
  // returns an extended set built for that exact pair, rebuilt only when the pair changes.
  const PhoneFileSystem& activeFiles() {
    const FaultSettings now = faults.current();
    const std::pair<bool, std::size_t> wanted{now.hostileNames, now.manyFiles};
    if (!wanted.first && wanted.second == 0) {
      if (switchedFor != wanted) {
        // The walk and the open file may point into the switched set.
        walk.clear();
        walkPosition = 0;
        openFile = nullptr;
        switchedFor = wanted;
      }
      return fs;
    }
    if (switchedFor != wanted) {
      walk.clear();
      walkPosition = 0;
      openFile = nullptr;
      // Rebuilding invalidates pointers into the old switched set, which is why the walk and open
      // file are dropped first.
      switchedFs = PhoneFileSystem::extended(wanted.first, wanted.second);
      switchedFor = wanted;
    }
    return switchedFs;
  }

  CommandReply fsac(ByteView d) {
    if (d.size() < 4) return failure(status::BadLength);
    const PhoneFileSystem& files = activeFiles();
    // The subcommand is the first big-endian 32-bit word.
    switch (be32(d, 0)) {
      case 0x0000000A: {  // volumes
        Bytes out;
        bool first = true;
        // Each volume name is sent as 16-bit characters, with names separated by FFFE and the list
        // ended by 0000; a lone volume "AB" gives 00 41 00 42 00 00.
        for (const auto& volume : files.volumes()) {
          if (!first) put16(out, 0xFFFE);
          first = false;
          for (char c : volume) put16(out, static_cast<std::uint8_t>(c));
        }
        put16(out, 0x0000);
        return ok(std::move(out));
      }
      case 0x00000007: {  // search
        ByteView words = d.subspan(4);
        // The words are big-endian 16-bit values: the low bytes of the first two form the volume
        // name, then characters after an FFFE mark form the pattern until a 0000 word.
        if (words.size() < 8 || words.size() % 2 != 0) return failure(status::BadLength);
        std::string volume;
        volume.push_back(static_cast<char>(be16(words, 0) & 0xFF));
        volume.push_back(static_cast<char>(be16(words, 2) & 0xFF));
        std::string pattern;
        bool afterMark = false;
        for (std::size_t i = 4; i + 1 < words.size(); i += 2) {
          const auto w = be16(words, i);
          if (w == 0x0000) break;
          if (w == 0xFFFE) {
            afterMark = true;
            continue;
          }
          if (afterMark && w < 0x100) pattern.push_back(static_cast<char>(w));
        }
        // An empty pattern means every file.
        if (pattern.empty()) pattern = "*.*";
        walk.clear();
        walkPosition = 0;
        for (const auto* file : files.filesOf(volume)) {
          // Only the name after the last '/' is matched; with no slash, npos + 1 wraps to 0 and
          // the whole path is matched.
          const auto slash = file->path.rfind('/');
          if (globMatch(pattern, std::string_view(file->path).substr(slash + 1)))
            walk.push_back(file);
        }
        Bytes out;
        // The reported count is capped at 0x7FFF, although the walk keeps every match.
        put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(walk.size(), 0x7FFF)));
        return ok(std::move(out));
      }
      case 0x00000008: {  // next entry
        // 00 02 00 00 marks the end of the walk.
        if (walkPosition >= walk.size()) return ok(Bytes{0x00, 0x02, 0x00, 0x00});
        return ok(entryRecord(*walk[walkPosition++]));
      }
      case 0x00000000: {  // open
        if (d.size() < 9) return failure(status::BadLength);
        // Path bytes start at offset 8 and run to the first NUL within 75 bytes.
        ByteView field = d.subspan(8, std::min(d.size() - 8, kOpenPathBytes));
        const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
        const std::string path(field.begin(), nul);
        const PhoneFile* found = files.find(path);
        if (!found && nul == field.end()) {
          // A path cut at 75 bytes: the one file that begins so.
          for (const auto& file : files.files()) {
            if (file.path.starts_with(path)) {
              // A second file with the same prefix makes the match ambiguous, so none is opened.
              if (found) {
                found = nullptr;
                break;
              }
              found = &file;
            }
          }
        }
        // A failed open leaves any previously open file open.
        if (!found) return failure(status::BadRecordNumber);
        openFile = found;
        openPosition = 0;
        return ok();
      }
      case 0x00000001: {  // read
        if (d.size() < 8) return failure(status::BadLength);
        // The request size is capped at 4000 bytes; a zero-size read or one at end of file returns
        // the single 08 byte.
        const std::size_t wanted = std::min<std::size_t>(be32(d, 4), kMaxReadPiece);
        // With no file open, the 08 byte comes back flagged as a failure.
        if (!openFile) return CommandReply{false, true, Bytes{0x08}};
        const auto& content = openFile->content;
        const std::size_t left = content.size() - openPosition;
        if (left == 0 || wanted == 0) return ok(Bytes{0x08});
        // With 5 bytes left, 4 wanted and a final byte of 08, the piece shrinks to 3, so the next
        // read gets the last 2.
        std::size_t piece = std::min(wanted, left);
        // A lone 08 byte left for the next read would read as the end of the
        // file: send one byte less now so the last piece has two.
        if (left - piece == 1 && content.back() == 0x08 && piece > 1) --piece;
        Bytes out(content.begin() + static_cast<std::ptrdiff_t>(openPosition),
                  content.begin() + static_cast<std::ptrdiff_t>(openPosition + piece));
        openPosition += piece;
        return ok(std::move(out));
      }
      case 0x00000004:  // close
        openFile = nullptr;
        return ok();
      default:
        // Unknown subcommands fail with BadLength.
        return failure(status::BadLength);
    }
  }

  // --- diagnostic -------------------------------------------------------
  Bytes diagnostic(ByteView body) {
    const auto match = tables.matchDiagnostic(body);
    auto error = [&](std::uint8_t code) {
      Bytes out{code};
      out.insert(out.end(), body.begin(), body.end());
      return out;
    };
    if (!match) return error(0x13);
    const std::size_t opLen = match->opcodeLength;
    Bytes out(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(opLen));
    ByteView args = body.subspan(opLen);
    const std::string& name = match->name;
    if (name == "VERNO") {
      putText(out, "Jan 01 2026");
      putText(out, "12:00:00");
      putText(out, "Jan 01 2026");
      putText(out, "12:00:00");
      putText(out, "CORVSIM ");
      out.insert(out.end(), {0x0A, 0x06, 0x40, 0x05, 0x00, 0x02, 0x01, 0x00});
    } else if (name == "ESN") {
      // Two little-endian halves, low half first, so ESN 0x12345678 gives 78 56 34 12.
      put16le(out, config.esn & 0xFFFF);
      put16le(out, config.esn >> 16);
    } else if (name == "STATUS") {
      put16le(out, config.esn & 0xFFFF);
      put16le(out, config.esn >> 16);
      // Reports 4 when Normal and 1 in any other answering mode, the numbers MODE_CHANGE uses for
      // online and offline.
      put16le(out, mode == PhoneMode::Normal ? 4 : 1);
      out.insert(out.end(), 8, 0x00);
    } else if (name == "DIAG_VERSION") {
      put16le(out, 0x0008);
    } else if (name == "NV_READ" || name == "NV_WRITE") {
      if (args.size() < 2) return error(0x15);
      // The item number is little-endian in the first two argument bytes.
      const auto item = static_cast<std::uint16_t>(args[0] | (args[1] << 8));
      // The serial-number item is written only while the phone is offline.
      if (name == "NV_WRITE" && item == kNvSerialNumberItem && mode != PhoneMode::Suspended) {
        return error(0x18);
      }
      std::uint16_t nvStatus = 0;
      Bytes data(kNvItemSize, 0);
      if (name == "NV_WRITE") {
        // Up to 128 bytes after the item number are stored; shorter data is zero-padded and any
        // excess is dropped.
        ByteView given = args.subspan(2, std::min(args.size() - 2, kNvItemSize));
        std::copy(given.begin(), given.end(), data.begin());
        std::optional<Bytes> previous;
        if (auto it = nvItems.find(item); it != nvItems.end()) previous = it->second;
        nvItems[item] = data;
        if (!saveState()) {
          if (previous)
            nvItems[item] = *previous;
          else
            nvItems.erase(item);
          nvStatus = 1;  // internal failure
        }
      } else if (auto it = nvItems.find(item); it != nvItems.end()) {
        data = it->second;
      } else {
        nvStatus = 5;  // never written
      }
      // The reply holds the item, 128 data bytes and a status, with both numbers little-endian.
      put16le(out, item);
      out.insert(out.end(), data.begin(), data.end());
      put16le(out, nvStatus);
    } else if (name == "MODE_CHANGE") {
      if (args.size() < 2) return error(0x15);
      const auto newMode = args[0] | (args[1] << 8);
      if (newMode > kLastDiagnosticMode) return error(0x14);
      out.insert(out.end(), args.begin(), args.begin() + 2);
      // Modes 0, 3 and 5 are accepted and echoed but leave the phone's mode unchanged.
      if (newMode == 1) mode = PhoneMode::Suspended;
      if (newMode == 4) mode = PhoneMode::Normal;
      // Mode 2 restarts the phone, which then stays silent until restartTime passes.
      if (newMode == 2) startRestart();
      if (newMode == 6) mode = PhoneMode::Off;
    } else {
      // Any other matched command echoes its arguments.
      out.insert(out.end(), args.begin(), args.end());
    }
    return out;
  }
};

// Order matters: the tables must load first (it throws when none are found), and listed elements
// must widen the shapes before loadState checks saved records against them.
PhoneModel::PhoneModel(PhoneConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->restartTime = impl_->config.restartTime;
  impl_->tables = CommandTables::load(impl_->config.tciDir);
  if (!impl_->tables.hasTestCommands()) {
    throw std::runtime_error(
        "no test-command table (\"CDMA.tci\", \"3GSM.tci\", \"umts.tci\", "
        "\"GSM.tci\") could be read in " +
        impl_->config.tciDir.string());
  }
  impl_->buildCatalog();
  impl_->addListedElements();
  impl_->loadState();
}

PhoneModel::~PhoneModel() = default;

CommandReply PhoneModel::execute(std::uint16_t opcode, ByteView data) {
  std::lock_guard lock(impl_->mutex);
  ++impl_->commands;
  // A silent phone returns the first flag set with no data; the command still counts.
  if (!impl_->answeringLocked()) return CommandReply{true, false, {}};
  const auto name = impl_->tables.nameOf(opcode);
  // Opcodes with no name in the tables are refused with NotAllowed.
  if (!name) return failure(status::NotAllowed);
  return impl_->run(*name, data);
}

// Unknown names are counted and refused here. Known names are counted once, by the opcode
// overload, which runs after this lock is released, since the mutex cannot be taken twice.
CommandReply PhoneModel::execute(std::string_view name, ByteView data) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->tables.opcodeOf(name)) {
      ++impl_->commands;
      if (!impl_->answeringLocked()) return CommandReply{true, false, {}};
      return failure(status::NotAllowed);
    }
  }
  return execute(*impl_->tables.opcodeOf(name), data);
}

std::optional<Bytes> PhoneModel::executeDiagnostic(ByteView body) {
  std::lock_guard lock(impl_->mutex);
  ++impl_->commands;
  if (!impl_->answeringLocked()) return std::nullopt;
  return impl_->diagnostic(body);
}

std::optional<std::string> PhoneModel::executeAt(std::string_view line) {
  std::lock_guard lock(impl_->mutex);
  ++impl_->commands;
  if (!impl_->answeringLocked()) return std::nullopt;
  // Only whole upper-cased lines are recognized; any other command, unknown ones included, just
  // gets OK.
  const std::string command = corvel::text::upper(line);
  std::string info;
  if (command == "ATI") info = "CORVEL SIMULATED PHONE";
  if (command == "AT+CGMR") info = impl_->config.softwareVersion;
  if (command == "AT+CGSN") info = impl_->config.imei;
  if (info.empty()) return std::string("\r\nOK\r\n");
  return "\r\n" + info + "\r\n\r\nOK\r\n";
}

PhoneMode PhoneModel::mode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->currentMode();
}

bool PhoneModel::answering() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->answeringLocked();
}

void PhoneModel::powerOn() {
  std::lock_guard lock(impl_->mutex);
  // Power-on acts only from Off, going through a restart; in other modes it does nothing.
  if (impl_->mode == PhoneMode::Off) impl_->startRestart();
}

void PhoneModel::setRestartTime(std::chrono::milliseconds time) {
  std::lock_guard lock(impl_->mutex);
  impl_->restartTime = time;
  // A restart already in progress is re-timed from now with the new length.
  if (impl_->mode == PhoneMode::Restarting) impl_->restartUntil = Clock::now() + time;
}

std::uint8_t PhoneModel::readElement(std::uint16_t id, std::uint16_t record, std::uint16_t offset,
                                     std::uint16_t length, Bytes& out) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->read(id, record, offset, length, out);
}

std::uint8_t PhoneModel::writeElement(std::uint16_t id, std::uint16_t record, std::uint16_t offset,
                                      ByteView data) {
  std::lock_guard lock(impl_->mutex);
  // Host-side writes skip the declared-length check but still persist the state.
  return impl_->write(id, record, offset, data, std::nullopt);
}

std::optional<PhoneModel::ElementShape> PhoneModel::elementShape(std::uint16_t id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->elements.find(id);
  if (it == impl_->elements.end()) return std::nullopt;
  return ElementShape{it->second.records, it->second.size, it->second.readOnly};
}

// Returns the standard file set, even while a fault has switched FSAC to an extended one.
const PhoneFileSystem& PhoneModel::files() const { return impl_->fs; }
const CommandTables& PhoneModel::tables() const { return impl_->tables; }
FaultPlan& PhoneModel::faults() { return impl_->faults; }
DatalogStream& PhoneModel::datalog(DatalogChannel channel) {
  // Any channel other than Mcu gets the DSP stream.
  return channel == DatalogChannel::Mcu ? impl_->mcu : impl_->dsp;
}
std::string PhoneModel::softwareVersion() const { return impl_->config.softwareVersion; }
const PhoneConfig& PhoneModel::config() const { return impl_->config; }
std::uint64_t PhoneModel::commandsExecuted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

}  // namespace corvel::sim
